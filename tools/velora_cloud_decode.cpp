/*
 * Turns an MQTT topic and its hex payload into one JSON object with the record's fields in a fixed
 * order. decode_message parses the topic, converts the hex to bytes and lets the topic's kind
 * choose one decoder. Each decoder unpacks the whole record first and writes to the JSON only when
 * that succeeded, so a rejected record leaves no partial fields behind. The helpers put names
 * beside numbers but keep the numbers, and the hex and OTA target functions also serve the request
 * side. No state is kept between calls.
 */
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <vector>

#include "cloud/zirko_records.h"
#include "support/byte_codec.h"
#include "update/zirko_trial.h"
#include "velora_cloud.h"
#include "velora_cloud_cmd.h"

namespace velora_cloud {
namespace {

using json = nlohmann::ordered_json;

// UTC text such as "1970-01-01T00:00:00Z" for 0. gmtime_r fills the local struct instead of a
// shared one; a failed conversion gives an empty string.
std::string iso_time(uint32_t utc) {
    const time_t t = static_cast<time_t>(utc);
    tm parts{};
    std::array<char, 32> out{};
    if (!gmtime_r(&t, &parts) || strftime(out.data(), out.size(), "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return {};
    return out.data();
}

std::string hex_of(std::span<const uint8_t> b) { return hex_encode(b); }

// A NUL-padded text field up to its first NUL.
template <size_t N>
std::string text_of(const std::array<char, N>& field) {
    // A field filled to its last character has no NUL, so the bound N is what ends the scan.
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string(field.data(), n);
}

// The rollback type is compared as a raw byte before the cast to EventType. A type that matches
// nothing becomes "unknown", and decode_event still writes its number.
const char* event_name(uint8_t type) {
    if (type == kEventUpdateRolledBack) return "update_rolled_back";
    switch (static_cast<EventType>(type)) {
        case EventType::FALL_ALARM: return "fall_alarm";
        case EventType::MOVEMENT_ALARM: return "movement_alarm";
        case EventType::LOW_POWER_THRESHOLD: return "low_power_threshold";
        case EventType::POWER_STATE: return "bike_power_state";
        case EventType::LIGHT_STATE: return "light_state";
        case EventType::AUTO_LOCK_SETTING: return "auto_lock_setting";
        case EventType::MOTOR_LOCK_STATE: return "motor_lock_state";
    }
    return "unknown";
}

// The same pairs stand in parse_ota_target, so a new target has to be added in both places.
const char* ota_target_name(uint8_t target) {
    switch (target) {
        case 1: return "motor";
        case 3: return "display";
        case 6: return "box";
        case 7: return "ble";
        case 8: return "gd32";
        default: return "unknown";
    }
}

// "27.210673 S, 153.052002 E": the degrees as a person reads them off a map.
std::string position_text(int32_t lat, int32_t lon) {
    // Dividing before abs keeps the work in double, so even the lowest int32_t has a magnitude.
    // -27210673 prints as "27.210673 S"; zero counts as N or E.
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f %c, %.6f %c", std::abs(lat / 1e6), lat < 0 ? 'S' : 'N', std::abs(lon / 1e6),
             lon < 0 ? 'W' : 'E');
    return buf;
}

// has_fix chooses between a satellite position and the serving cell. The fields from csq on are
// written for both layouts.
bool decode_tidy(std::span<const uint8_t> b, json& j) {
    tidy_record_t r;
    if (!unpack_tidy_record(b, r)) return false;
    j["record"] = "tidy_data";
    j["utc"] = r.utc;
    j["time"] = iso_time(r.utc);
    if (r.has_fix) {
        j["layout"] = "gnss";
        // Millionths of a degree: -27210673 becomes -27.210673, with the sign kept for scripts.
        j["latitude"] = r.position.latitude / 1e6;
        j["longitude"] = r.position.longitude / 1e6;
        // The low 16 bits of a signed altitude: below sea level reads negative.
        j["altitude_m"] = static_cast<int16_t>(r.position.altitude);
        j["position"] = position_text(r.position.latitude, r.position.longitude);
        j["snr_sum"] = r.position.snr_sum;
    } else {
        j["layout"] = "cell";
        // Pairs that start with a string make a JSON object here, whereas the plain numbers of
        // fault_codes and battery_soc below make arrays.
        j["cell"] = {{"mcc", r.cell.mcc}, {"cell_id", r.cell.cell_id}, {"tac", r.cell.tac}, {"mnc", r.cell.mnc}};
    }
    j["csq"] = r.csq;
    j["odometer"] = r.odo;
    j["range"] = r.odorange;
    j["pack_voltage"] = r.iot_battery_pack_voltage;
    j["bike_status1"] = r.status1;
    j["bike_status2"] = r.status2;
    j["fault_codes"] = {r.fault_code1, r.fault_code2};
    j["report_interval_s"] = r.tidy_interval;
    j["network_standard"] = r.network_standard;
    j["mcc"] = r.mcc;
    j["mnc"] = r.mnc;
    j["battery_soc"] = {r.soc[0], r.soc[1], r.soc[2]};
    return true;
}

bool decode_event(std::span<const uint8_t> b, json& j) {
    iot_event_record_t r{};
    if (!unpack_event_record(b, r)) return false;
    j["record"] = "event";
    j["utc"] = r.utc;
    j["time"] = iso_time(r.utc);
    j["event_type"] = r.type;
    j["event"] = event_name(r.type);
    // An event with a value of another length has no "value" key, which keeps it apart from a
    // value of 0.
    if (r.value_len == 2) j["value"] = r.value;
    // The reason is read only from a full two-byte value; a number outside the two known reasons
    // gives "unknown".
    if (r.type == kEventUpdateRolledBack && r.value_len == 2)
        j["rollback_reason"] = r.value == static_cast<uint16_t>(RollbackReason::BAD_STARTS)    ? "bad_starts"
                               : r.value == static_cast<uint16_t>(RollbackReason::NOT_HEALTHY) ? "not_healthy"
                                                                                                 : "unknown";
    return true;
}

bool decode_battery_data(std::span<const uint8_t> b, json& j) {
    battery_data_record_t r;
    if (!unpack_battery_data_record(b, r)) return false;
    j["record"] = "battery_data";
    j["utc"] = r.utc;
    j["time"] = iso_time(r.utc);
    // FleetTable files each pack under this address.
    j["battery_address"] = r.address;
    j["capacity"] = r.capacity;
    j["soc"] = r.soc;
    j["voltage"] = r.voltage;
    j["current"] = r.current;
    j["temperature"] = r.temperature;
    j["report_interval_s"] = r.report_interval;
    return true;
}

bool decode_cmd_request(std::span<const uint8_t> b, json& j) {
    cmd_request_t r;
    if (!unpack_cmd_request(b, r)) return false;
    j["record"] = "cmd_request";
    j["iot_version"] = r.IoTVersion;
    j["request_serial"] = r.RequestSerial;
    j["target"] = r.TargetAddress;
    j["cmd_id"] = r.CmdId;
    // The body stays hex because its meaning depends on cmd_id.
    j["body"] = hex_of(r.body);
    return true;
}

// The raw body is always given, and a number is added only for commands whose answer is known to
// be a result.
bool decode_cmd_response(std::span<const uint8_t> b, json& j) {
    cmd_response_t r;
    if (!unpack_cmd_response(b, r)) return false;
    j["record"] = "cmd_response";
    j["request_serial"] = r.RequestSerial;
    j["target"] = r.TargetAddress;
    j["cmd_id"] = r.CmdId;
    j["body"] = hex_of(r.body);
    if (cmd_answers_result(r.CmdId)) {
        // One byte is the result itself. From two bytes on, the first two are read low byte first,
        // so 01 00 gives 1 and later bytes show only in "body". An empty body adds no "result"
        // key.
        if (r.body.size() == 1) j["result"] = r.body[0];
        if (r.body.size() >= 2) j["result"] = get_le16(r.body, 0);
    }
    return true;
}

bool decode_ota_request(std::span<const uint8_t> b, json& j) {
    ota_request_t r;
    if (!unpack_ota_request(b, r)) return false;
    j["record"] = "ota_request";
    j["iot_version"] = r.IoTVersion;
    // The OTA records hold the serial as raw bytes, so it is read here low byte first: 01 00 00 00
    // gives 1.
    j["request_serial"] = get_le32(r.request_bytes, 0);
    j["target"] = r.TargetAddress;
    j["target_name"] = ota_target_name(r.TargetAddress);
    j["url"] = r.url;
    // The key is left out when the record has no model, rather than written as null.
    if (r.model) j["model"] = *r.model;
    return true;
}

bool decode_ota_response(std::span<const uint8_t> b, json& j) {
    ota_response_t r;
    if (!unpack_ota_response(b, r)) return false;
    j["record"] = "ota_response";
    j["request_serial"] = get_le32(r.request_bytes, 0);
    j["target"] = r.TargetAddress;
    j["target_name"] = ota_target_name(r.TargetAddress);
    j["result"] = r.result;
    // Only 1 counts as success; any other code reads false and stays visible in "result".
    j["success"] = r.result == 1;
    return true;
}

// Serves the extra-data and battery requests, of which only the header is decoded. The caller
// passes the record name because the header fields alone do not tell the two apart.
bool decode_header_request(std::span<const uint8_t> b, json& j, const char* kind) {
    request_header_t r;
    if (!unpack_request_header(b, r)) return false;
    j["record"] = kind;
    j["iot_version"] = r.IoTVersion;
    j["request_serial"] = r.RequestSerial;
    return true;
}

bool decode_extra_response(std::span<const uint8_t> b, json& j) {
    extra_response_t r;
    if (!unpack_extra_response(b, r)) return false;
    j["record"] = "extra_data_response";
    j["request_serial"] = r.RequestSerial;
    j["iccid"] = unpack_iccid(r.iccid);
    j["box_model"] = text_of(r.box_model);
    j["gd32_version"] = hex_of(r.gd32_version);
    j["ble_version"] = hex_of(r.ble_version);
    j["order_number"] = text_of(r.order_number);
    j["backup_battery_model"] = text_of(r.backup_battery_model);
    j["backup_battery_capacity"] = r.backup_battery_capacity;
    j["lte_variant"] = r.lte_variant;
    j["mcc"] = r.mcc;
    j["mnc"] = r.mnc;
    // Leaves out the first 23 bytes, as the key says. subspan requires the field to be at least
    // that long, which its fixed layout must guarantee.
    j["motor_controller_info_23_104"] = hex_of(std::span<const uint8_t>(r.mc_info).subspan(23));
    j["display_info"] = hex_of(r.display_info);
    // Adds "motor" and "display", which FleetTable reads for the firmware versions.
    add_component_fields(r, j);
    return true;
}

bool decode_battery_response(std::span<const uint8_t> b, json& j) {
    battery_response_t r;
    if (!unpack_battery_response(b, r)) return false;
    j["record"] = "battery_response";
    j["request_serial"] = r.RequestSerial;
    j["battery_address"] = r.address;
    // The key starts at 7 because the first seven bytes are skipped; change the offset and the key
    // together.
    j["battery_info_7_83"] = hex_of(std::span<const uint8_t>(r.info).subspan(7));
    add_battery_fields(r, j);
    return true;
}

}  // namespace

std::string hex(const uint8_t* data, size_t n) {
    return record_to_hex(std::span<const uint8_t>(data, n));
}

// hex_to_record reports failure as 0, so empty text, which is valid, is answered before the call.
// The string serves as a byte container and may hold NULs.
std::optional<std::string> unhex(std::string_view text) {
    if (text.empty()) return std::string();
    // Two digits make a byte; the extra one keeps the buffer from being empty for a single
    // character.
    std::vector<uint8_t> bytes(text.size() / 2 + 1);
    const int n = hex_to_record(text.data(), static_cast<int>(text.size()), bytes);
    if (n == 0) return std::nullopt;
    return std::string(bytes.begin(), bytes.begin() + n);
}

// The match is exact: "box" and "6" both give 6, while "BOX" and "06" give nullopt.
std::optional<uint8_t> parse_ota_target(std::string_view text) {
    constexpr std::array<std::pair<std::string_view, uint8_t>, 5> kTargets{
        {{"motor", 1}, {"display", 3}, {"box", 6}, {"ble", 7}, {"gd32", 8}}};
    for (const auto& [name, number] : kTargets)
        if (text == name || text == std::to_string(number)) return number;
    return std::nullopt;
}

// -1 keeps the output on one line and false leaves UTF-8 characters unescaped. The replace handler
// matters because text fields come straight from the record, and the default handler would throw
// on invalid UTF-8.
std::string json_line(const json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Topic, device and id are written before any decoding, so an undecodable message still shows
// where it came from.
json decode_message(std::string_view topic, std::string_view payload) {
    json j;
    j["topic"] = std::string(topic);
    const auto parsed = parse_topic(topic);
    if (parsed) {
        j["device"] = std::string(parsed->imei);
        if (!parsed->id.empty()) j["id"] = std::string(parsed->id);
    }
    std::vector<uint8_t> bytes(payload.size() / 2 + 1);
    const int n = hex_to_record(payload.data(), static_cast<int>(payload.size()), bytes);
    const std::span<const uint8_t> b(bytes.data(), static_cast<size_t>(n));
    // Adds to the object built so far and returns a copy of it, with the payload kept as received.
    auto undecodable = [&](const char* reason) {
        j["record"] = "undecodable";
        j["reason"] = reason;
        j["payload"] = std::string(payload);
        return j;
    };
    // Tested before the hex result, so an unknown topic is the reported reason even when the
    // payload is bad too. It must also come before the switch, which reads parsed.
    if (!parsed) return undecodable("unknown topic");
    if (n == 0) return undecodable("payload is not hex");

    // Starting from false makes TopicKind::NONE end as undecodable.
    bool ok = false;
    switch (parsed->kind) {
        case TopicKind::TIDY_DATA: ok = decode_tidy(b, j); break;
        case TopicKind::EVT_DATA: ok = decode_event(b, j); break;
        case TopicKind::BATTERY_DATA: ok = decode_battery_data(b, j); break;
        case TopicKind::CMD_REQUEST: ok = decode_cmd_request(b, j); break;
        case TopicKind::CMD_RESPONSE: ok = decode_cmd_response(b, j); break;
        case TopicKind::OTA_REQUEST: ok = decode_ota_request(b, j); break;
        case TopicKind::OTA_RESPONSE: ok = decode_ota_response(b, j); break;
        case TopicKind::EXTRA_DATA_REQUEST: ok = decode_header_request(b, j, "extra_data_request"); break;
        case TopicKind::EXTRA_DATA_RESPONSE: ok = decode_extra_response(b, j); break;
        case TopicKind::BATTERY_REQUEST: ok = decode_header_request(b, j, "battery_request"); break;
        case TopicKind::BATTERY_RESPONSE: ok = decode_battery_response(b, j); break;
        case TopicKind::NONE: break;
    }
    if (!ok) return undecodable("record does not match its topic's layout");
    // The length after hex conversion: 24 digits count as 12.
    j["bytes"] = n;
    return j;
}

}  // namespace velora_cloud
