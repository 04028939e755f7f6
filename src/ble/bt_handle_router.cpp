// The phone-app router: frames among the phone app, the BLE microcontroller and the bike bus, and the
// box's own answers to frames addressed to it on the BLE line. No state of its own: the values live
// in the bike state, the BLE link and the settings.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "bikebus/usart_lock_handle.h"
#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "service/iotsdk_main.h"
#include "support/nuvix_common.h"

namespace {

constexpr uint8_t kBox = static_cast<uint8_t>(NodeAddress::BOX);
constexpr uint8_t kApp = static_cast<uint8_t>(NodeAddress::APP);
constexpr uint8_t kBleMcu = static_cast<uint8_t>(NodeAddress::BLE_MCU);
constexpr uint8_t kGd32 = static_cast<uint8_t>(NodeAddress::GD32);

constexpr uint16_t kIdBackupVoltage = 0xF402;
constexpr uint16_t kIdGdAppVersion = 0xF40D;

constexpr size_t kImeiMinLength = 10;
constexpr size_t kIccidMinLength = 5;
constexpr size_t kTextMax = 63;  // texts from the app stored in settings
constexpr uint8_t kUrlUnavailable = 2;
constexpr double kCoordinateScale = 1000000.0;
constexpr double kSensorScale = 10000.0;
constexpr size_t kFrameBufSize = kFrameMaxReceived + kFrameOverhead;
constexpr size_t kPositioningBufSize = 256;
constexpr size_t kUrlTextSize = kBrokerHostMax + 1 + 8;  // host, ':', a 16-bit port

using FrameBuf = std::array<uint8_t, kFrameBufSize>;

// One received frame.
struct Msg {
    uint8_t dst;
    uint8_t src;
    uint16_t id;
    uint16_t declared_length;
    std::span<const uint8_t> data;  // what the frame carries
    std::span<const uint8_t> raw;
};

std::optional<Msg> as_msg(const void* frame, int len) {
    if (frame == nullptr || len <= 0) return std::nullopt;
    const std::span<const uint8_t> raw(static_cast<const uint8_t*>(frame), static_cast<size_t>(len));
    const auto view = parse_bus_frame(raw);
    if (!view) return std::nullopt;
    return Msg{view->dst, view->src, view->id, view->declared_length, view->data, raw};
}

bool with_data(const Msg& m) { return !m.data.empty(); }
uint16_t u16_at(std::span<const uint8_t> d, size_t i) { return static_cast<uint16_t>(d[i] | (d[i + 1] << 8)); }
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
std::span<const uint8_t> text_bytes(const char* s) { return {reinterpret_cast<const uint8_t*>(s), strlen(s)}; }

// The first two data bytes; missing ones are 0 rather than read from beyond the frame.
std::array<uint8_t, 2> first_two(const Msg& m) {
    std::array<uint8_t, 2> out{};
    std::copy_n(m.data.begin(), std::min<size_t>(m.data.size(), 2), out.begin());
    return out;
}

// ---- sending ------------------------------------------------------------------------------------

void post_to_app(uint8_t dst, uint8_t src, uint16_t id, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(dst, src, id, data, out);
    if (n) post_BlePackageProtocol(out.data(), static_cast<int>(n));
}

void send_ble(uint8_t dst, uint8_t src, uint16_t id, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(dst, src, id, data, out);
    if (n) dev_send_to_bluetooth(out.data(), static_cast<int>(n));
}

void send_gd32(uint8_t dst, uint8_t src, uint16_t id, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(dst, src, id, data, out);
    if (n) dev_send_to_GD32(out.data(), static_cast<int>(n));
}

// Answers go back to the requester through the phone-app channel.
void answer(const Msg& m, std::span<const uint8_t> data) { post_to_app(m.src, m.dst, m.id, data); }

void answer2(const Msg& m, uint8_t a, uint8_t b) {
    const std::array<uint8_t, 2> data{a, b};
    answer(m, data);
}

void answer_u16(const Msg& m, int value) {
    std::array<uint8_t, 2> data{};
    put_u16(data.data(), static_cast<uint16_t>(value));
    answer(m, data);
}

// The request's length field and its first two data bytes, in a 12-byte frame.
void echo(const Msg& m) {
    FrameBuf out{};
    const size_t n = build_bus_frame(m.src, m.dst, m.id, first_two(m), out);
    if (n == 0) return;
    put_u16(&out[kFrameLenOffset], m.declared_length);
    put_u16(&out[n - 3], crc16_ccitt(&out[1], static_cast<int>(n - 4)));
    post_BlePackageProtocol(out.data(), static_cast<int>(n));
}

void catch_answer(const Msg& m) { request_mcu_catch(m.id, m.raw.data(), static_cast<int>(m.raw.size())); }

// To the BLE microcontroller, the requester kept as source so that the chip answers it.
void forward_to_ble(const Msg& m, std::span<const uint8_t> data) { send_ble(kBleMcu, m.src, m.id, data); }

// ---- 1: box values ------------------------------------------------------------------------------

int handle_imei_msg(const Msg& m) {
    std::array<char, 64> imei{};
    get_modem_imei(imei.data());
    if (strnlen(imei.data(), imei.size()) < kImeiMinLength) {
        mlog(LOG_ERROR, "IMEI get failed \r");
        return 0;
    }
    // The chip asks for itself: a plain frame on the line, not a packet for the phone.
    if (m.src == kBleMcu)
        send_ble(m.src, m.dst, m.id, text_bytes(imei.data()));
    else
        answer(m, text_bytes(imei.data()));
    return 0;
}

int handle_iccid_msg(const Msg& m) {
    std::array<char, 64> iccid{};
    get_iccid(iccid.data());
    if (strnlen(iccid.data(), iccid.size()) < kIccidMinLength) return 0;
    answer(m, text_bytes(iccid.data()));
    return 0;
}

// The position record, when there is a usable fix.
std::optional<iot_gps_info> current_fix() {
    iot_gps_info gps;
    memset(&gps, 0xFF, sizeof gps);
    if (iot_get_gps_info(&gps) != 1) return std::nullopt;
    return gps;
}

int handle_gps_signal(const Msg& m) {
    uint16_t snr = 0;
    if (const auto fix = current_fix())
        snr = static_cast<uint16_t>(fix->snr_sum);
    else
        mlog(LOG_DEBUG, "gps_info failed \r");
    mlog(LOG_DEBUG, "gps_signal   --  %d   --- \r\n", snr);
    answer_u16(m, snr);
    return 0;
}

// The app gets signed coordinates: west and south stay negative.
int32_t scaled_coordinate(double degrees) { return static_cast<int32_t>(std::lround(degrees * kCoordinateScale)); }
int32_t scaled_sensor(float v) { return static_cast<int32_t>(std::lround(v * kSensorScale)); }

int handle_gps_longitude_latitude(const Msg& m) {
    std::array<uint8_t, 8> data{};
    if (const auto fix = current_fix()) pack_app_position(*fix, data);
    answer(m, data);
    return 0;
}

int handle_4g_signal(const Msg& m) {
    uint8_t csq = 0;
    get_lte_csq(&csq);
    mlog(LOG_DEBUG, "4g_signal   --  %d   --- \r\n", csq);
    const std::array<uint8_t, 1> data{csq};
    answer(m, data);
    return 0;
}

// The app's 0xF40C is the accelerometer (the bike bus's is the gyroscope).
int handle_gyroscope(const Msg& m) {
    gsensor_info_t g{};
    const int ret = iot_get_gsensor_info(&g);
    mlog(LOG_DEBUG, "%d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n", __LINE__, ret, g.x, g.y, g.z, g.w);
    std::array<uint8_t, 12> data{};
    put_u32(&data[0], static_cast<uint32_t>(scaled_sensor(g.x)));
    put_u32(&data[4], static_cast<uint32_t>(scaled_sensor(g.y)));
    put_u32(&data[8], static_cast<uint32_t>(scaled_sensor(g.z)));
    answer(m, data);
    return 0;
}

int handle_sn_msg(const Msg& m) {
    modem_info_t info{};
    get_modem_info(&info);
    std::array<char, sizeof info.sn + 1> sn{};
    memcpy(sn.data(), info.sn, strnlen(info.sn, sizeof info.sn));
    mlog(LOG_DEBUG, "SN_buf %s\r\n", sn.data());
    answer(m, text_bytes(sn.data()));
    return 0;
}

int handle_app_version(const Msg& m) {
    answer(m, kBoxSoftwareVersion);
    return 0;
}

int handle_lte_network(const Msg& m) {
    int mcc = 0, mnc = 0, signal = 0;
    uint32_t cell_id = 0, tac = 0;
    get_lte_cellinfo(&mcc, &mnc, &cell_id, &tac, &signal);
    mlog(LOG_DEBUG, "cell_id   --  %d   --- \r\n", static_cast<int>(cell_id));
    mlog(LOG_DEBUG, "lac_id    --  %d   --- \r\n", static_cast<int>(tac));
    std::array<uint8_t, 4> data{};
    put_u16(&data[0], static_cast<uint16_t>(mcc));
    put_u16(&data[2], static_cast<uint16_t>(mnc));
    answer(m, data);
    return 0;
}

int handle_model_msg(const Msg& m) {
    answer(m, text_bytes(kBoxModelText));
    return 0;
}

int handle_communication_mode_query(const Msg& m) {
    answer2(m, static_cast<uint8_t>(get_communication_mode()), 0);
    return 0;
}

// Length byte (3 per satellite), then constellation id, satellite number and SNR per satellite.
int handle_positioning_info(const Msg& m) {
    if (with_data(m)) return 0;
    std::array<char, kPositioningBufSize> info{};
    if (iot_get_positioning_info(info.data()) != 1) {
        answer(m, {});
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(info.data());
    answer(m, {bytes + 1, std::min<size_t>(bytes[0], info.size() - 1)});
    return 0;
}

int handle_network_standard(const Msg& m) {
    if (with_data(m)) return 0;
    answer2(m, static_cast<uint8_t>(get_network_standard()), 0);
    return 0;
}

int handle_nubo_hardware_version(const Msg& m) {
    answer(m, text_bytes(kBoxHardwareText));
    return 0;
}

// ---- 2: settings --------------------------------------------------------------------------------

// Two-byte settings written only when the value changes, then echoed.
template <int (*Get)(), int (*Set)(int)>
int handle_changed_setting(const Msg& m) {
    if (!with_data(m)) {
        answer_u16(m, Get());
        return 0;
    }
    if (m.data.size() < 2) return -1;
    const int v = u16_at(m.data, 0);
    if (v != Get()) Set(v);
    echo(m);
    return 0;
}

constexpr auto handle_common_interval = handle_changed_setting<get_mqtt_report_interval, set_mqtt_report_interval>;
constexpr auto handle_battery_interval = handle_changed_setting<get_battery_report_interval, set_battery_report_interval>;
constexpr auto handle_auto_lock_id = handle_changed_setting<get_auto_lock_status, set_auto_lock_status>;

int handle_tidy_interval(const Msg& m) {
    if (!with_data(m)) {
        answer_u16(m, get_lowPower_status() ? get_low_power_report_interval() : get_tidyData_report_interval());
        return 0;
    }
    return handle_changed_setting<get_tidyData_report_interval, set_tidyData_report_interval>(m);
}

int handle_backup_bms_capacity(const Msg& m) {
    if (!with_data(m)) {
        answer_u16(m, get_backupbattery_capacity());
        return 0;
    }
    if (m.data.size() < 2) return -1;
    set_backupbattery_capacity(u16_at(m.data, 0));
    echo(m);
    return 0;
}

// A line break would split the settings line, and a NUL would cut the text short without the store
// noticing: such a value is refused here, before the store sees a C string.
bool storable_text(std::span<const uint8_t> data) {
    return std::none_of(data.begin(), data.end(), [](uint8_t c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Stores the data as a text setting of at most 63 characters. The answer repeats the data when it
// was stored and carries no data when it was refused.
int store_text_setting(const Msg& m, int (*set)(const char*)) {
    std::array<char, kTextMax + 1> text{};
    std::copy_n(m.data.begin(), std::min(m.data.size(), kTextMax), text.begin());
    if (storable_text(m.data) && set(text.data()) == 1)
        answer(m, m.data);
    else
        answer(m, {});
    return 0;
}

int handle_backup_bms_model(const Msg& m) {
    if (with_data(m)) return store_text_setting(m, set_backup_bms_model);
    std::array<char, kTextMax + 1> text{};
    get_backup_bms_model(text.data());
    answer(m, text_bytes(text.data()));
    return 0;
}

// Written from any source; read back in its own length.
int handle_order_number(const Msg& m) {
    if (with_data(m)) return store_text_setting(m, set_order_number);
    std::array<char, kTextMax + 1> text{};
    get_order_number(text.data());
    answer(m, text_bytes(text.data()));
    return 0;
}

int handle_sleep_interval(const Msg& m) {
    const int current = get_lowpower_threshold();
    if (!with_data(m)) {
        answer_u16(m, current);
        return 0;
    }
    if (m.src == kBleMcu) {
        catch_answer(m);  // the chip confirms the box's ready-to-sleep notice
        return 0;
    }
    if (m.src != kApp) return 0;
    if (m.data.size() < 2) return -1;
    const int v = u16_at(m.data, 0);
    const bool accepted = v != current && set_lowpower_threshold(v) == 1;
    answer_u16(m, accepted ? v : current);
    return 0;
}

// ---- 3: broker address --------------------------------------------------------------------------

// "host:port" of the current broker; nullopt when the broker settings cannot be read.
std::optional<std::array<char, kUrlTextSize>> current_url() {
    mqtt_conf conf{};
    if (!get_mqttinfo(&conf)) return std::nullopt;
    std::array<char, kUrlTextSize> text{};
    snprintf(text.data(), text.size(), "%.*s:%u", static_cast<int>(kBrokerHostMax), conf.hostip,
             static_cast<unsigned>(conf.port));
    return text;
}

int handle_url_msg(const Msg& m) {
    const auto current = current_url();
    if (!current) {
        answer2(m, kUrlUnavailable, 0);
        return 0;
    }
    const size_t current_len = strlen(current->data());
    if (!with_data(m)) {
        dhex("--->>> url_info <<<---", current->data(), static_cast<int>(current_len));
        answer(m, text_bytes(current->data()));
        return 0;
    }
    dhex("--->>> cur_url <<<---", current->data(), static_cast<int>(current_len));
    dhex("--->>> recv_url <<<---", m.data.data(), static_cast<int>(m.data.size()));
    // The received text against as many characters of the current one.
    if (current_len >= m.data.size() && memcmp(current->data(), m.data.data(), m.data.size()) == 0) {
        mlog(LOG_DEBUG, "No_need_to_switch \r");
        answer(m, m.data);
        return 0;
    }
    mlog(LOG_DEBUG, "ready_to_switch \r");
    std::array<char, kBrokerHostMax + 1> host{};
    int port = 0;
    if (!get_lock_url_info(m.data.data(), static_cast<int>(m.data.size()), host.data(), &port)) {
        answer2(m, kUrlUnavailable, 0);
        return 0;
    }
    mlog(LOG_DEBUG, "domain_info-> %s \r\n", host.data());
    mlog(LOG_DEBUG, "port-> %d \r\n", port);
    // The answer is on the line before anything changes: the restart below does not return.
    answer(m, m.data);
    set_domain_name(host.data());
    set_port_number(port);
    set_official_domain_name(host.data());
    set_official_port_number(port);
    mlog(LOG_DEBUG, "ready to restart \r");
    reboot_system_now();
    return 0;
}

// ---- 4: BLE-microcontroller values and forwarding -----------------------------------------------

// Data-less: forwarded to the chip; with data: `with` handles the chip's answer.
template <int (*With)(const Msg&)>
int forward_or(const Msg& m) {
    if (!with_data(m)) {
        forward_to_ble(m, {});
        return 0;
    }
    return With(m);
}

int take_nothing(const Msg&) { return 0; }
int take_catch(const Msg& m) {
    catch_answer(m);
    return 0;
}

int store_backup_voltage(const Msg& m) {
    if (m.data.size() < 2) return -1;
    const uint16_t mv = static_cast<uint16_t>(m.data[0] << 8 | m.data[1]);
    get_iot_battery_info()->backup_voltage = mv;
    mlog(LOG_DEBUG, "## battery_pack_voltage: %d  \r\n", mv);
    return 0;
}

int store_phone_connection(const Msg& m) {
    set_iot_ble_proto_info(m.data[0]);
    return 0;
}

int store_backup_charging(const Msg& m) {
    const uint8_t charging = m.data[0] == 1 ? 1 : 0;
    get_iot_battery_info()->backup_charging = charging;
    set_BackUpBattery_Charge_status(charging);
    return 0;
}

constexpr auto handle_battery_voltage = forward_or<store_backup_voltage>;
constexpr auto handle_acc_io_status = forward_or<take_catch>;
constexpr auto handle_ble_app_version = forward_or<take_catch>;
constexpr auto handle_ble_mac = forward_or<take_nothing>;
constexpr auto handle_ble_eeprom = forward_or<take_nothing>;
constexpr auto handle_ble_connect = forward_or<store_phone_connection>;
constexpr auto handle_battery_charging = forward_or<store_backup_charging>;

// The app reads the stored status; the chip reports it.
int handle_main_battery_status(const Msg& m) {
    if (m.src == kApp) {
        answer2(m, get_iot_battery_info()->main_status, 0);
    } else if (m.src == kBleMcu) {
        if (with_data(m)) get_iot_battery_info()->main_status = m.data[0];
        catch_answer(m);
    }
    return 0;
}

// Nothing is switched here: the app gets its two bytes back.
int handle_power_on_off(const Msg& m) {
    if (!with_data(m)) return 0;
    if (m.src == kApp)
        answer(m, first_two(m));
    else if (m.src == kBleMcu)
        catch_answer(m);
    return 0;
}

// The GD32 knows its own version: the query goes to the bike bus, the requester kept as source.
int handle_gd_app_version(const Msg& m) {
    if (!with_data(m)) send_gd32(kGd32, m.src, m.id, {});
    return 0;
}

// A new BLE name or name prefix, passed to the chip with all its data.
int forward_with_data(const Msg& m) {
    if (with_data(m)) forward_to_ble(m, m.data);
    return 0;
}

// ---- the table ----------------------------------------------------------------------------------

struct BleHandleItem {
    uint16_t id;
    int (*handler)(const Msg&);
};

constexpr std::array ble_handle_item{
    // box values
    BleHandleItem{0xF400, handle_imei_msg},
    BleHandleItem{0xF408, handle_iccid_msg},
    BleHandleItem{0xF409, handle_gps_signal},
    BleHandleItem{0xF40A, handle_gps_longitude_latitude},
    BleHandleItem{0xF40B, handle_4g_signal},
    BleHandleItem{0xF40C, handle_gyroscope},
    BleHandleItem{0xF417, handle_sn_msg},
    BleHandleItem{0xF418, handle_app_version},
    BleHandleItem{0xF419, handle_lte_network},
    BleHandleItem{0xF41B, handle_model_msg},
    BleHandleItem{0xF41D, handle_communication_mode_query},
    BleHandleItem{0xF431, handle_positioning_info},
    BleHandleItem{0xF432, handle_network_standard},
    BleHandleItem{0xF442, handle_nubo_hardware_version},
    // settings
    BleHandleItem{0xF428, handle_common_interval},
    BleHandleItem{0xF429, handle_tidy_interval},
    BleHandleItem{0xF430, handle_battery_interval},
    BleHandleItem{0xF446, handle_auto_lock_id},
    BleHandleItem{0xF42D, handle_backup_bms_capacity},
    BleHandleItem{0xF42B, handle_backup_bms_model},
    BleHandleItem{0x0158, handle_order_number},
    BleHandleItem{0xF42C, handle_sleep_interval},
    // broker address
    BleHandleItem{0xF42E, handle_url_msg},
    // BLE-microcontroller values and forwarding
    BleHandleItem{kIdBackupVoltage, handle_battery_voltage},
    BleHandleItem{0xF403, handle_acc_io_status},
    BleHandleItem{0xF404, handle_main_battery_status},
    BleHandleItem{0xF413, handle_ble_app_version},
    BleHandleItem{0xF414, handle_ble_mac},
    BleHandleItem{0xF415, handle_ble_eeprom},
    BleHandleItem{0xF416, handle_ble_connect},
    BleHandleItem{0xF41A, handle_battery_charging},
    BleHandleItem{0xF42A, handle_power_on_off},
    BleHandleItem{kIdGdAppVersion, handle_gd_app_version},
    BleHandleItem{0xFF03, forward_with_data},  // handle_ble_name
    BleHandleItem{0xFF05, forward_with_data},  // handle_ble_prefix_name
};

constexpr bool unique_ids() {
    for (size_t i = 0; i < ble_handle_item.size(); ++i)
        for (size_t j = i + 1; j < ble_handle_item.size(); ++j)
            if (ble_handle_item[i].id == ble_handle_item[j].id) return false;
    return true;
}
static_assert(unique_ids(), "message ids of the phone-app table must be unique");
static_assert(ble_handle_item.size() == 35, "the phone-app table has 35 entries");

bool host_char(uint8_t c) { return c >= 0x20 && c <= 0x7A && c != '*'; }

}  // namespace

void pack_app_position(const iot_gps_info& fix, std::span<uint8_t, 8> out) {
    put_u32(&out[0], static_cast<uint32_t>(scaled_coordinate(fix.longitude)));
    put_u32(&out[4], static_cast<uint32_t>(scaled_coordinate(fix.latitude)));
}

int get_lock_url_info(const uint8_t* text, int len, char* host, int* port) {
    if (text == nullptr || len <= 0 || host == nullptr || port == nullptr) return 0;
    const std::string_view s(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > kBrokerHostMax) return 0;
    const std::string_view h = s.substr(0, colon);
    const std::string_view p = s.substr(colon + 1);
    if (!std::all_of(h.begin(), h.end(), [](char c) { return host_char(static_cast<uint8_t>(c)); })) return 0;
    if (p.empty() || p.size() > kBrokerPortDigitsMax) return 0;
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    int value = 0;
    for (char c : p) value = value * 10 + (c - '0');
    memcpy(host, h.data(), h.size());
    host[h.size()] = '\0';
    *port = value;
    return 1;
}

void router_app_frame(const char* frame, int len) {
    // A firmware update owns the lines: app traffic waits until it is over.
    if (get_communication_mode() == CommunicationMode::UPDATE) return;
    const auto m = as_msg(frame, len);
    if (!m) return;
    if (m->dst == kApp) {
        // The chip measures the backup voltage most significant byte first; the app reads it the other way.
        if (m->id == kIdBackupVoltage) {
            const auto v = first_two(*m);
            const std::array<uint8_t, 2> swapped{v[1], v[0]};
            post_to_app(m->dst, kBox, m->id, swapped);
        } else {
            post_to_app(m->dst, kBox, m->id, m->data);
        }
    } else if (m->src != kBleMcu) {
        dev_send_to_GD32(frame, len);
    } else {
        send_gd32(m->dst, kBox, m->id, m->data);
    }
}

void local_OpenCPU_frame(const char* frame, int len) {
    const auto m = as_msg(frame, len);
    if (!m) return;
    mlog(LOG_DEBUG, "## ble_msg_id =%x \r\n", m->id);
    const auto item = std::find_if(ble_handle_item.begin(), ble_handle_item.end(),
                                   [id = m->id](const BleHandleItem& h) { return h.id == id; });
    if (item != ble_handle_item.end()) item->handler(*m);
}

void router_ble_data(const void* frame, int len) {
    const auto m = as_msg(frame, len);
    if (!m || m->src == kBox) return;
    if (m->id == kIdGdAppVersion)
        post_to_app(m->dst, kBox, m->id, m->data);
    else
        post_BlePackageProtocol(frame, len);
}
