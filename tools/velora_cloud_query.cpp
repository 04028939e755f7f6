// velora-cloud: the parts' fields of the extra-data and battery answers, read out of the spans the
// box's component queries fill. A field the part never answered (still all 0xFF) prints as null.
#include <optional>
#include <span>
#include <string>

#include "cloud/zirko_records.h"
#include "velora_cloud.h"

namespace velora_cloud {
namespace {

using json = nlohmann::ordered_json;

// An empty string that was answered stays "" and is distinct from null.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The four bytes are passed to hex in the order they are stored and are not combined into a
// number.
json bytes_or_null(const std::optional<std::array<uint8_t, 4>>& v) {
    return v ? json(hex(v->data(), v->size())) : json(nullptr);
}

// A template so that each field keeps its own number type. A zero prints as 0; only a missing
// value becomes null.
template <typename T>
json number_or_null(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

}  // namespace

// Replaces the "motor" and "display" objects of `j` and leaves its other keys alone.
void add_component_fields(const extra_response_t& r, json& j) {
    const component_fields_t c = unpack_component_fields(r);
    j["motor"] = {{"serial_number", text_or_null(c.motor_serial_number)},
                  {"software_version", bytes_or_null(c.motor_software_version)},
                  {"boot_version", bytes_or_null(c.motor_boot_version)},
                  {"model", text_or_null(c.motor_model)},
                  {"branch", text_or_null(c.motor_branch)}};
    j["display"] = {{"software_version", bytes_or_null(c.display_software_version)},
                    {"model", text_or_null(c.display_model)},
                    {"branch", text_or_null(c.display_branch)}};
}

// Writes straight into `j`, not into a nested object, so keys of the same name are overwritten.
// ordered_json keeps insertion order, so the order of these lines is the order of the output.
void add_battery_fields(const battery_response_t& r, json& j) {
    // The span is a view of r.info with its length fixed in the type; no bytes are copied to make
    // it.
    const battery_fields_t b = unpack_battery_fields(std::span<const uint8_t, kBatteryResponseSize>(r.info));
    j["manufacturer"] = text_or_null(b.manufacturer);
    j["model"] = text_or_null(b.model);
    j["manufacture_date"] = bytes_or_null(b.manufacture_date);
    j["serial_number"] = text_or_null(b.serial_number);
    j["protocol"] = bytes_or_null(b.protocol);
    j["software_version"] = bytes_or_null(b.software_version);
    j["hardware_version"] = bytes_or_null(b.hardware_version);
    j["health"] = number_or_null(b.health);
    j["full_capacity"] = number_or_null(b.full_capacity);
    j["remaining_capacity"] = number_or_null(b.remaining_capacity);
    j["cycle_count"] = number_or_null(b.cycle_count);
    j["last_charged"] = number_or_null(b.last_charged);
    j["state_of_charge"] = number_or_null(b.state_of_charge);
    j["voltage"] = number_or_null(b.voltage);
    j["current"] = number_or_null(b.current);
    j["temperature"] = number_or_null(b.temperature);
}

}  // namespace velora_cloud
