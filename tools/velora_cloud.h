// velora-cloud: the cloud side of the box's MQTT link, for people and tests. Decodes device records
// to JSON lines and builds request records with the service's own record codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct extra_response_t;
struct battery_response_t;

namespace velora_cloud {

// One MQTT message as a JSON object: topic, device and request id, the record kind and its fields,
// or "record": "undecodable" with the reason.
nlohmann::ordered_json decode_message(std::string_view topic, std::string_view payload);

// The decoded record as a person reads it: units in the names (odometer_m, range_km, pack_voltage_mv,
// ...), the bike status bits by name, a field the box sends as "never received" (all 0xFF) as null.
// decode_message keeps the raw values, for scripts that rely on them (--raw).
nlohmann::ordered_json readable(const nlohmann::ordered_json& raw);

// One JSON line; bytes that are not UTF-8 are replaced, never thrown on.
std::string json_line(const nlohmann::ordered_json& j);

// Hex text of the bytes ("" for none), upper case.
std::string hex(const uint8_t* data, size_t n);
// Bytes of hex text (either case); nullopt for an odd length or a non-hex character.
std::optional<std::string> unhex(std::string_view text);

// OTA targets by name or number: motor 1, display 3, box 6, ble 7, gd32 8.
std::optional<uint8_t> parse_ota_target(std::string_view text);

// The parts' fields of an extra-data answer ("motor", "display") and of one battery answer, added
// to its JSON object; a field the part did not answer is null.
void add_component_fields(const extra_response_t& r, nlohmann::ordered_json& j);
void add_battery_fields(const battery_response_t& r, nlohmann::ordered_json& j);

}  // namespace velora_cloud
