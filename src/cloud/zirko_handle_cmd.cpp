// Remote command handlers: one table entry per command number, each running the common frame
// (body copy, action, response record, publish) with its own action and response-length rule.
#include "cloud/zirko_handle_cmd.h"

#include <algorithm>
#include <charconv>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "bikebus/usart_lock_handle_ctrl.h"
#include "cellular/lte_handle.h"
#include "cloud/mqtt_handle.h"
#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_ota.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "platform/system_actions.h"
#include "support/byte_codec.h"
#include "support/device_api.h"
#include "support/nuvix_common.h"
#include "support/nuvix_string.h"

namespace {

constexpr int kImeiMin = 10;
constexpr int kImeiBuf = 64;
constexpr int kTopicBuf = 128;
constexpr int kBodyDumpMax = 64;
// The text buffer holds the hex of a whole response record.
constexpr int kTextBufSize = 2 * kCmdResponseBufSize + 1;
// The longest wait for a response to leave for the broker before the box restarts under it.
constexpr unsigned kAnswerHandOverMs = 2000;

// Broker change: a separator at this index or later is too far.
constexpr size_t kBrokerFieldLimit = 63;

struct CmdState {
    std::array<uint8_t, kCmdBodyBufSize> body_buf{};  // shared with the OTA handlers
    std::array<uint8_t, kCmdResponseBufSize> response_buf{};
    std::array<char, kTextBufSize> text_buf{};
    std::atomic<cmd_imei_reader_t> imei_reader{get_modem_imei};
};
CmdState cmd;

// ---- actions ------------------------------------------------------------------------------------

// The action works on the N body bytes in the shared body buffer (zero beyond N) and gives the
// 16-bit result.
using Action = uint16_t (*)(std::span<uint8_t> body);

uint16_t u16_of(std::span<const uint8_t> body) {
    // The buffer is zero beyond N, so a 1-byte body reads as its low byte.
    return get_le16({body.data(), 2}, 0);
}

// The commands on the bike bus or the key line answer 0 while an update holds that link.
uint16_t bike_control(std::span<uint8_t> body) {
    if (update_holds_link(UpdateLink::BIKE_BUS, "bike power") || update_holds_link(UpdateLink::BLE_LINE, "bike power"))
        return 0;
    uint16_t result = 0;
    get_ctrl_ecu_info(body.data(), &result);
    return result;
}

uint16_t motor_lock(std::span<uint8_t> body) {
    if (update_holds_link(UpdateLink::BIKE_BUS, "motor lock")) return 0;
    uint16_t result = 0;
    get_ctrl_lock_info(body.data(), &result);
    return result;
}

uint16_t light_control(std::span<uint8_t> body) {
    if (update_holds_link(UpdateLink::BIKE_BUS, "light")) return 0;
    uint16_t result = 0;
    get_ctrl_light_info(body.data(), &result);
    return result;
}

uint16_t skip_password(std::span<uint8_t> body) {
    if (update_holds_link(UpdateLink::BIKE_BUS, "skip password")) return 0;
    uint16_t result = 0;
    ctrl_display_skip_password_input(body.data(), &result);
    return result;
}

uint16_t no_action(std::span<uint8_t>) { return 0; }

// A setting already at the value is not rewritten; a write the store refused answers 0.
uint16_t unless_equal(int v, int current, int (*set)(int)) { return v == current || set(v) ? 1 : 0; }

uint16_t report_interval(std::span<uint8_t> body) { return set_mqtt_report_interval(u16_of(body)) ? 1 : 0; }

uint16_t tidy_interval(std::span<uint8_t> body) {
    const int v = u16_of(body);
    return unless_equal(v, get_tidyData_report_interval(), set_tidyData_report_interval);
}

uint16_t switch_servers(std::span<uint8_t> body) {
    ReverseTab(body.data(), static_cast<int>(body.size()));
    int len = static_cast<int>(body.size());
    return static_cast<uint16_t>(handle_mqtt_info(reinterpret_cast<char*>(body.data()), &len));
}

uint16_t sleep_interval(std::span<uint8_t> body) {
    const int v = u16_of(body);
    if (v == get_lowpower_threshold()) return 1;
    return static_cast<uint16_t>(set_lowpower_threshold(v));
}

uint16_t battery_interval(std::span<uint8_t> body) {
    const int v = u16_of(body);
    return unless_equal(v, get_battery_report_interval(), set_battery_report_interval);
}

uint16_t stolen_switch(std::span<uint8_t> body) {
    const int v = u16_of(body);
    return unless_equal(v, get_stolen_mode(), set_stolen_mode);
}

// Low power closes or reopens the bike-bus link under the update.
uint16_t low_power_switch(std::span<uint8_t> body) {
    if (update_holds_link(UpdateLink::BIKE_BUS, "low-power switch")) return 0;
    lowPower_ctl(u16_of(body) != 0 ? 1 : 0);
    return 1;
}

uint16_t auto_lock(std::span<uint8_t> body) { return unless_equal(body[0], get_auto_lock_status(), set_auto_lock_status); }

uint16_t motor_sn(std::span<uint8_t> body) {
    if (update_holds_link(UpdateLink::BIKE_BUS, "motor serial number")) return 0;
    ReverseTab(body.data(), static_cast<int>(body.size()));
    return static_cast<uint16_t>(cfg_motor_sn(body.data(), static_cast<int>(body.size())));
}

// ---- the common frame ---------------------------------------------------------------------------

enum class ResponseLength : uint8_t {
    FOLLOWS_REQUEST,  // N bytes, the result in the first ones
    TWO_BYTES,        // the 16-bit result
    ECHO,             // the request body
};

struct Rule {
    Action action;
    ResponseLength length;
    bool needs_imei;  // without an IMEI the command is not answered at all
    bool restarts;    // a non-zero result restarts the box once answered
    bool secret_body; // the body carries a password: never dumped
    bool on_link;     // the action waits on a bike link's thread: its lines go out as they come
};

constexpr Rule kBikeControl{bike_control, ResponseLength::FOLLOWS_REQUEST, true, false, false, true};
constexpr Rule kMotorLock{motor_lock, ResponseLength::FOLLOWS_REQUEST, true, false, false, true};
constexpr Rule kLightControl{light_control, ResponseLength::FOLLOWS_REQUEST, true, false, false, true};
constexpr Rule kSkipPassword{skip_password, ResponseLength::FOLLOWS_REQUEST, true, false, false, true};
constexpr Rule kDiagnosis{no_action, ResponseLength::ECHO, true, false, false, false};
constexpr Rule kReportInterval{report_interval, ResponseLength::FOLLOWS_REQUEST, false, false, false, false};
constexpr Rule kTidyInterval{tidy_interval, ResponseLength::FOLLOWS_REQUEST, false, false, false, false};
constexpr Rule kSwitchServers{switch_servers, ResponseLength::TWO_BYTES, true, true, true, false};
constexpr Rule kSleepInterval{sleep_interval, ResponseLength::FOLLOWS_REQUEST, false, false, false, false};
constexpr Rule kBatteryInterval{battery_interval, ResponseLength::FOLLOWS_REQUEST, false, false, false, false};
constexpr Rule kStolenSwitch{stolen_switch, ResponseLength::FOLLOWS_REQUEST, false, false, false, false};
constexpr Rule kLowPowerSwitch{low_power_switch, ResponseLength::FOLLOWS_REQUEST, false, false, false, true};
constexpr Rule kAutoLock{auto_lock, ResponseLength::FOLLOWS_REQUEST, false, false, false, false};
constexpr Rule kMotorSn{motor_sn, ResponseLength::TWO_BYTES, true, false, false, true};

// The response body: the echo, or the result little-endian in the first M bytes (zero after it).
int fill_result(const Rule& rule, std::span<const uint8_t> body, uint16_t result,
                std::array<uint8_t, kCmdBodyBufSize>& out) {
    out.fill(0);
    if (rule.length == ResponseLength::ECHO) {
        std::copy(body.begin(), body.end(), out.begin());
        return static_cast<int>(body.size());
    }
    out[0] = static_cast<uint8_t>(result & 0xFF);
    out[1] = static_cast<uint8_t>(result >> 8);
    return rule.length == ResponseLength::TWO_BYTES ? 2 : static_cast<int>(body.size());
}

// Publishes the response record; the publish result, or that of the print that ended it.
int publish_response(const Rule& rule, const char* id, const uint8_t* response, int response_len) {
    std::array<char, kImeiBuf> imei{};
    cmd.imei_reader.load()(imei.data());
    imei.back() = '\0';
    if (static_cast<int>(strlen(imei.data())) < kImeiMin) {
        const int printed = console_printf("IMEI get failed \r");
        if (rule.needs_imei) return printed;
    }
    console_printf(" id: %s \r\n", id);
    std::array<char, kTopicBuf> topic{};
    if (make_topic(TopicKind::CMD_RESPONSE, imei.data(), id, topic.data(), static_cast<int>(topic.size())) < 0)
        return console_printf(" topic too long \r\n");
    console_printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic.data());

    cmd.text_buf.fill('\0');
    const int hex_len = record_to_hex({response, static_cast<size_t>(response_len)}, cmd.text_buf.data(),
                                      static_cast<int>(cmd.text_buf.size()));
    console_printf(" \r\n mqtt_post: %s \r\n", cmd.text_buf.data());
    return dev_mqtt_post(topic.data(), cmd.text_buf.data(), hex_len);
}

// Answer first, then restart: the response must be on its way before the box goes down.
void restart_after_answer(int sent) {
    const ConsolePause before_the_restart;
    console_printf("ready to restart \r");
    if (sent == 1 && !mqtt_wait_last_publish(kAnswerHandOverMs)) console_printf("the answer may not have left \r");
    reboot_system_when_safe("server change", 0);
}

int run_command(const Rule& rule, const char* id, const uint8_t* request, int len) {
    cmd_request_t req;
    if (!request || len < 0 || !unpack_cmd_request({request, static_cast<size_t>(len)}, req)) return 0;

    uint8_t* buf = nullptr;
    int n = 0;
    get_request_cmdValue(req.body.data(), static_cast<int>(req.body.size()), &buf, &n);
    if (n == 0) return console_printf(" ## body_len = 0 \r");
    const std::span<uint8_t> body(buf, static_cast<size_t>(n));
    console_printf("body_len = %d\r\n", n);
    if (!rule.secret_body) dhex("--->>> body <<<---", body.data(), std::min(n, kBodyDumpMax));

    const uint16_t result = [&] {
        if (!rule.on_link) return rule.action(body);
        const ConsolePause as_they_go;
        return rule.action(body);
    }();
    std::array<uint8_t, kCmdBodyBufSize> result_buf{};
    const int m = fill_result(rule, body, result, result_buf);
    console_printf("result = %d \r\n", result);
    dhex("--->>> result_buf <<<---", result_buf.data(), std::min(m, kBodyDumpMax));

    uint8_t* response = nullptr;
    int response_len = 0;
    build_cmd_response(request, len, result_buf.data(), m, &response, &response_len);
    console_printf("hex_len = %d\r\n", response_len);
    if (response_len == 0) return 0;

    const int sent = publish_response(rule, id ? id : "", response, response_len);
    if (rule.restarts && result != 0) restart_after_answer(sent);
    return sent;
}

// ---- the table ----------------------------------------------------------------------------------

struct CmdEntry {
    uint16_t cmd_id;
    cloud_handler_t handler;
};

constexpr std::array<CmdEntry, 14> kCmdTable{{
    {1, handle_bike_control},
    {2, handle_motor_lock},
    {3, handle_light_control},
    {5, handle_skip_display_password_input},
    {1001, handle_diagnosis_message},
    {1002, handle_report_interval},
    {1003, handle_tidy_report_interval},
    {1004, handle_switch_servers},
    {1005, handle_OpenCPU_sleep_interval},
    {1006, handle_battery_report_interval},
    {1008, handle_bike_stolen_switch_cmd},
    {1011, handle_low_power_switch_cmd},
    {1015, handle_bike_auto_lock_cmd},
    {1017, handle_cfg_motor_sn_cmd},
}};

constexpr bool unique_cmd_ids() {
    for (size_t i = 0; i < kCmdTable.size(); ++i)
        for (size_t j = i + 1; j < kCmdTable.size(); ++j)
            if (kCmdTable[i].cmd_id == kCmdTable[j].cmd_id) return false;
    return true;
}
static_assert(unique_cmd_ids(), "command numbers of the command table must be unique");

// ---- broker change ------------------------------------------------------------------------------

bool broker_char(char c) { return c >= 0x20 && c <= 0x7A && c != '*'; }

// Index of the first `target` from `from` on, or npos when an invalid character (the end of the
// text counts as a NUL) comes first.
size_t scan_to(std::string_view text, size_t from, char target) {
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == target) return i;
        if (!broker_char(text[i])) return std::string_view::npos;
    }
    return std::string_view::npos;
}

bool found_in_time(size_t at) { return at != std::string_view::npos && at < kBrokerFieldLimit; }

// A port is 1 to 65535 in decimal digits and nothing else; 0 for anything that is not.
int port_of(std::string_view text) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() && v >= 1 && v <= 0xFFFF ? static_cast<int>(v) : 0;
}

// The password runs to the end of the body, past what the scans check: a NUL, a line break or a
// byte outside printable ASCII would not be stored as sent.
bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

struct ParsedBroker {
    std::string host;
    int port = 0;
    bool with_user = false;
    std::string user;
    bool with_pass = false;
    std::string pass;
};

}  // namespace

// ---- entry points -------------------------------------------------------------------------------

int iot_cmd_task_handle(const char* id, const uint8_t* data, int len) {
    cmd_request_t req;
    if (!data || len < 0 || !unpack_cmd_request({data, static_cast<size_t>(len)}, req)) return 0;
    console_printf(" ## info->CmdId = %d \r\n", req.CmdId);
    for (const CmdEntry& e : kCmdTable)
        if (e.cmd_id == req.CmdId) return e.handler(id, data, len);
    return 0;
}

void get_request_cmdValue(const uint8_t* body, int n, uint8_t** out, int* out_len) {
    BodyLock lock;
    cmd.body_buf.fill(0);
    const int count = body ? std::clamp(n, 0, kCmdBodyBufSize) : 0;
    if (count > 0) memcpy(cmd.body_buf.data(), body, static_cast<size_t>(count));
    if (out) *out = cmd.body_buf.data();
    if (out_len) *out_len = count;
}

void build_cmd_response(const uint8_t* request, int request_len, const uint8_t* result, int m, uint8_t** out,
                        int* out_len) {
    cmd.response_buf.fill(0);
    if (out) *out = cmd.response_buf.data();
    if (out_len) *out_len = 0;
    cmd_request_t req;
    if (!request || request_len < 0 || m < 0 || !unpack_cmd_request({request, static_cast<size_t>(request_len)}, req))
        return;
    const cmd_response_t r{req.RequestSerial, req.TargetAddress, req.CmdId, {result, static_cast<size_t>(m)}};
    console_printf("dataValidLength = %d\r\n", m);
    const int n = pack_cmd_response(r, cmd.response_buf);
    if (out_len) *out_len = n;
}

int handle_mqtt_info(char* text, int* len) {
    if (!text || !len || *len <= 0) return 0;
    const std::string_view t(text, static_cast<size_t>(*len));
    ParsedBroker change;

    const size_t colon = scan_to(t, 0, ':');
    if (!found_in_time(colon)) return 0;
    change.host = t.substr(0, colon);
    // Only a name or an address: the host goes into a URI and to the resolver.
    if (!broker_host_valid(change.host)) {
        console_printf("mqtt_conf.hostip refused: not a host name or IPv4 address \r\n");
        return 0;
    }
    console_printf("mqtt_conf.hostip = %s \r\n", change.host.c_str());

    const size_t comma1 = scan_to(t, colon + 1, ',');
    if (!found_in_time(comma1)) {
        change.port = port_of(t.substr(colon + 1));
        console_printf("port: %d\r\n", change.port);
    } else {
        change.port = port_of(t.substr(colon + 1, comma1 - colon - 1));
        console_printf("mqtt_conf.port: %d\r\n", change.port);
        const size_t comma2 = scan_to(t, comma1 + 1, ',');
        if (found_in_time(comma2)) {
            change.with_user = true;
            change.user = t.substr(comma1 + 1, comma2 - comma1 - 1);
            console_printf("mqtt_conf.user_name = %s \r\n", change.user.c_str());
            if (!found_in_time(scan_to(t, comma2 + 1, ','))) {
                const std::string_view pass = t.substr(comma2 + 1);
                if (!printable(pass)) {
                    console_printf("mqtt_conf.user_pass refused \r\n");
                    return 0;
                }
                change.with_pass = true;
                change.pass = pass;
            }
        }
    }
    if (change.port == 0) {
        console_printf("mqtt_conf.port refused \r\n");
        return 0;
    }

    // Everything parsed and checked: one change of the settings file, or none. The setter refuses
    // texts the file would not give back as sent (comment marks, quotes, accounts over 31).
    // On trial: a broker the box cannot reach gives way to the one it had.
    return set_mqtt_broker(change.host.c_str(), change.port, change.with_user ? change.user.c_str() : nullptr,
                           change.with_pass ? change.pass.c_str() : nullptr, BrokerChange::ON_TRIAL);
}

void set_cmd_imei_reader(cmd_imei_reader_t reader) { cmd.imei_reader = reader ? reader : get_modem_imei; }

// ---- handlers -----------------------------------------------------------------------------------

int handle_bike_control(const char* id, const uint8_t* r, int len) { return run_command(kBikeControl, id, r, len); }
int handle_motor_lock(const char* id, const uint8_t* r, int len) { return run_command(kMotorLock, id, r, len); }
int handle_light_control(const char* id, const uint8_t* r, int len) { return run_command(kLightControl, id, r, len); }
int handle_skip_display_password_input(const char* id, const uint8_t* r, int len) {
    return run_command(kSkipPassword, id, r, len);
}
int handle_diagnosis_message(const char* id, const uint8_t* r, int len) { return run_command(kDiagnosis, id, r, len); }
int handle_report_interval(const char* id, const uint8_t* r, int len) { return run_command(kReportInterval, id, r, len); }
int handle_tidy_report_interval(const char* id, const uint8_t* r, int len) {
    return run_command(kTidyInterval, id, r, len);
}
int handle_switch_servers(const char* id, const uint8_t* r, int len) { return run_command(kSwitchServers, id, r, len); }
int handle_OpenCPU_sleep_interval(const char* id, const uint8_t* r, int len) {
    return run_command(kSleepInterval, id, r, len);
}
int handle_battery_report_interval(const char* id, const uint8_t* r, int len) {
    return run_command(kBatteryInterval, id, r, len);
}
int handle_bike_stolen_switch_cmd(const char* id, const uint8_t* r, int len) {
    return run_command(kStolenSwitch, id, r, len);
}
int handle_low_power_switch_cmd(const char* id, const uint8_t* r, int len) {
    return run_command(kLowPowerSwitch, id, r, len);
}
int handle_bike_auto_lock_cmd(const char* id, const uint8_t* r, int len) { return run_command(kAutoLock, id, r, len); }
int handle_cfg_motor_sn_cmd(const char* id, const uint8_t* r, int len) { return run_command(kMotorSn, id, r, len); }
