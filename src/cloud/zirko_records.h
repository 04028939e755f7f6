// Records of the cloud link: fixed-layout little-endian byte records carried as upper-case hex text
// on per-device topics under "zq/ebike/devices/". Pure codec (no I/O, no clock, no state), shared by
// the service and velora-cloud.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bikebus/bike_blocks.h"

// ---- topics -------------------------------------------------------------------------------------
enum class TopicKind : uint8_t {
    NONE,
    TIDY_DATA,
    EVT_DATA,
    BATTERY_DATA,
    CMD_REQUEST,
    CMD_RESPONSE,
    OTA_REQUEST,
    OTA_RESPONSE,
    EXTRA_DATA_REQUEST,
    EXTRA_DATA_RESPONSE,
    BATTERY_REQUEST,
    BATTERY_RESPONSE,
};

inline constexpr const char* kTopicRoot = "zq/ebike/devices/";
inline constexpr const char* kIotRespTopic = "/iotresp";  // raw-data topic "%s/%s" with the IMEI
inline constexpr int kRequestIdMax = 31;                  // a request id is shorter than 32 characters

// The topic of `kind` for device `imei`; `id` is the request id of request and response topics
// ("+" gives the subscription filter) and is ignored by the data topics. Returns the text length,
// or -1 when the kind is NONE or the text does not fit `outsize` (with its NUL).
int make_topic(TopicKind kind, const char* imei, const char* id, char* out, int outsize);
std::string make_topic(TopicKind kind, std::string_view imei, std::string_view id = {});
// "zq/ebike/devices/<imei>/evt/data/"; returns the text length, or -1 when it does not fit.
int make_evt_data_topic(const char* imei, char* out, int outsize);

struct ParsedTopic {
    TopicKind kind = TopicKind::NONE;
    std::string_view imei;
    std::string_view id;  // request and response topics only
};
// Splits a topic of the scheme above; nullopt for any other topic.
std::optional<ParsedTopic> parse_topic(std::string_view topic);

// The receive worker's routing rule: the first of "extra_data", "battery", "cmd", "ota" that the
// topic contains, else NONE.
TopicKind route_request_topic(std::string_view topic);

// The request id: the text after the last "/". Returns its length (copied with NUL into `out`),
// or -1 when the topic has no "/" or the id has 32 characters or more.
int get_request_id(const char* topic, char* out, int outsize);

// ---- payload encoding -----------------------------------------------------------------------------
// Upper-case hex text with a NUL after it; returns 2 * record size, or 0 when `outsize` cannot hold it.
int record_to_hex(std::span<const uint8_t> record, char* out, int outsize);
std::string record_to_hex(std::span<const uint8_t> record);
// Decodes `len` characters (either case); returns the byte count, or 0 for an odd length, a non-hex
// character or a record longer than `out`. `out` is left all zero when 0 is returned.
int hex_to_record(const char* text, int len, std::span<uint8_t> out);

// ---- event record (11 bytes) ----------------------------------------------------------------------
struct iot_event_record_t {
    uint16_t head;
    uint32_t utc;
    uint8_t type;
    uint16_t value_len;
    uint16_t value;
};

enum class EventType : uint8_t {
    FALL_ALARM = 1,
    MOVEMENT_ALARM = 2,
    LOW_POWER_THRESHOLD = 3,
    POWER_STATE = 4,
    LIGHT_STATE = 5,
    AUTO_LOCK_SETTING = 7,
    MOTOR_LOCK_STATE = 8,
};

inline constexpr int kEventRecordSize = 11;
inline constexpr uint16_t kRecordHead = 1;  // first field of event and battery-data records

int pack_event_record(const iot_event_record_t& r, uint8_t out[11]);  // returns 11
bool unpack_event_record(std::span<const uint8_t> in, iot_event_record_t& r);

// ---- tidy-data record (42 bytes) --------------------------------------------------------------------
inline constexpr int kTidyRecordSize = 42;
inline constexpr uint8_t kTidyHead = 0x04;
inline constexpr uint8_t kTidyWithFix = 0x06;
inline constexpr uint8_t kTidyWithCell = 0x07;

struct tidy_position_t {  // bytes 6 to 17 with a GNSS fix
    int32_t latitude;     // degrees x 1 000 000, south negative
    int32_t longitude;    // degrees x 1 000 000, west negative
    uint16_t altitude;    // whole metres, low 16 bits
    uint16_t snr_sum;
};
struct tidy_cell_t {  // bytes 6 to 17 without a fix
    uint32_t mcc;
    uint32_t cell_id;
    uint16_t tac;
    uint16_t mnc;
};
struct tidy_record_t {
    bool has_fix = false;  // selects position or cell
    uint32_t utc = 0;
    tidy_position_t position{};
    tidy_cell_t cell{};
    uint8_t csq = 0;
    uint32_t odo = 0;
    uint16_t odorange = 0;
    int16_t iot_battery_pack_voltage = 0;
    uint8_t status1 = 0;
    uint16_t fault_code1 = 0;
    uint16_t fault_code2 = 0;
    uint16_t tidy_interval = 0;
    uint8_t network_standard = 0;
    uint16_t mcc = 0;
    uint8_t mnc = 0;
    std::array<uint8_t, 3> soc{};
    uint8_t status2 = 0;
};
int pack_tidy_record(const tidy_record_t& r, std::span<uint8_t> out);  // 42, or 0 when out is short
bool unpack_tidy_record(std::span<const uint8_t> in, tidy_record_t& r);

// ---- battery-data record (19 bytes) -----------------------------------------------------------------
inline constexpr int kBatteryDataSize = 19;
struct battery_data_record_t {
    uint32_t utc = 0;
    uint8_t address = 0;
    uint16_t capacity = 0;
    uint16_t soc = 0;
    uint16_t voltage = 0;
    int16_t current = 0;
    uint16_t temperature = 0;
    uint16_t report_interval = 0;
};
int pack_battery_data_record(const battery_data_record_t& r, std::span<uint8_t> out);
bool unpack_battery_data_record(std::span<const uint8_t> in, battery_data_record_t& r);

// ---- requests ---------------------------------------------------------------------------------------
inline constexpr int kRequestHeaderSize = 8;   // IoTVersion, RequestSerial
inline constexpr int kCmdRequestHeaderSize = 13;

// Extra-data and battery requests carry only the first 8 bytes.
struct request_header_t {
    uint32_t IoTVersion = 0;
    uint32_t RequestSerial = 0;
};
int pack_request_header(const request_header_t& r, std::span<uint8_t> out);  // 8
bool unpack_request_header(std::span<const uint8_t> in, request_header_t& r);

struct cmd_request_t {
    uint32_t IoTVersion = 0;
    uint32_t RequestSerial = 0;
    uint8_t TargetAddress = 0;
    uint16_t CmdId = 0;
    uint16_t dataValidLength = 0;  // as declared; unpack bounds `body` by the bytes present
    std::span<const uint8_t> body;
};
// Packs with dataValidLength = body size; returns 13 + N, or 0 when out is short.
int pack_cmd_request(const cmd_request_t& r, std::span<uint8_t> out);
bool unpack_cmd_request(std::span<const uint8_t> in, cmd_request_t& r);

// The OTA request: the URL travels reversed, and targets 1 and 3 take a model byte behind it.
inline constexpr int kOtaRequestHeaderSize = 11;
inline constexpr int kOtaUrlMax = 255;
struct ota_request_t {
    uint32_t IoTVersion = 0;
    std::array<uint8_t, 4> request_bytes{};  // bytes 4 to 7, echoed in the response
    uint8_t TargetAddress = 0;
    std::string url;  // in reading order
    std::optional<uint8_t> model;
};
int pack_ota_request(const ota_request_t& r, std::span<uint8_t> out);
bool unpack_ota_request(std::span<const uint8_t> in, ota_request_t& r);
// Whether a target takes the model byte (motor controller and display).
bool ota_target_has_model(uint8_t target);

// ---- responses --------------------------------------------------------------------------------------
inline constexpr std::array<uint8_t, 4> kResponseHead{0x01, 0x03, 0x05, 0x03};
inline constexpr int kCmdResponseHeaderSize = 13;

struct cmd_response_t {
    uint32_t RequestSerial = 0;
    uint8_t TargetAddress = 0;
    uint16_t CmdId = 0;
    std::span<const uint8_t> body;
};
int pack_cmd_response(const cmd_response_t& r, std::span<uint8_t> out);  // 13 + M, or 0
bool unpack_cmd_response(std::span<const uint8_t> in, cmd_response_t& r);

inline constexpr int kOtaResponseSize = 11;
struct ota_response_t {
    std::array<uint8_t, 4> request_bytes{};
    uint8_t TargetAddress = 0;
    uint8_t result = 0;
};
int pack_ota_response(const ota_response_t& r, std::span<uint8_t> out);  // 11, or 0
bool unpack_ota_response(std::span<const uint8_t> in, ota_response_t& r);

inline constexpr int kExtraResponseSize = 207;
inline constexpr int kExtraFollowing = 197;
inline constexpr std::string_view kBoxModel = "Nubo30";
struct extra_response_t {
    uint32_t RequestSerial = 0;
    std::array<uint8_t, kMcInfoSize> mc_info{};  // bytes 23 to 104 are carried; 0 to 22 are not
    std::array<uint8_t, 10> iccid{};             // packed, see pack_iccid
    std::array<uint8_t, kDisplayInfoSize> display_info{};
    std::array<uint8_t, 4> gd32_version{};
    std::array<uint8_t, 4> ble_version{};
    std::array<char, 21> order_number{};  // NUL padded
    std::array<char, 10> backup_battery_model{};
    uint16_t backup_battery_capacity = 0;
    uint8_t lte_variant = 0;
    uint16_t mcc = 0;
    uint8_t mnc = 0;
    std::array<char, 6> box_model{};  // filled by unpack; pack always writes "Nubo30"
};
int pack_extra_response(const extra_response_t& r, std::span<uint8_t> out);  // 207, or 0
bool unpack_extra_response(std::span<const uint8_t> in, extra_response_t& r);

// ICCID text packed two characters per byte, the first in the high nibble; non-hex characters and
// the characters missing after the end count as 0.
void pack_iccid(std::string_view iccid, std::span<uint8_t, 10> out);
std::string unpack_iccid(std::span<const uint8_t, 10> packed);  // 20 hex digits

struct battery_response_t {
    uint32_t RequestSerial = 0;
    uint8_t address = 0;
    std::array<uint8_t, kBatteryResponseSize> info{};  // the battery block; bytes 7 to 83 are carried
};
int pack_battery_response(const battery_response_t& r, std::span<uint8_t> out);  // 84, or 0
bool unpack_battery_response(std::span<const uint8_t> in, battery_response_t& r);

// A battery block read back: texts cut at their first NUL or 0xFF, versions and dates as bytes,
// 16-bit fields little-endian; a field left all 0xFF (the pack never answered it) is absent.
struct battery_fields_t {
    std::optional<std::string> manufacturer, model, serial_number;
    std::optional<std::array<uint8_t, 4>> manufacture_date, protocol, software_version, hardware_version;
    std::optional<uint8_t> health;
    std::optional<uint16_t> full_capacity, remaining_capacity, cycle_count, last_charged, state_of_charge, voltage,
        temperature;
    std::optional<int16_t> current;  // negative while discharging
};
battery_fields_t unpack_battery_fields(std::span<const uint8_t, kBatteryResponseSize> block);

// The motor and display fields of an extra-data answer read back the same way.
struct component_fields_t {
    std::optional<std::string> motor_serial_number, motor_model, motor_branch, display_model, display_branch;
    std::optional<std::array<uint8_t, 4>> motor_software_version, motor_boot_version, display_software_version;
};
component_fields_t unpack_component_fields(const extra_response_t& r);
