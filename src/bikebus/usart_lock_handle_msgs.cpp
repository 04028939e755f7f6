// The bike-bus dispatcher and its message handlers: state updates, answers for the pending exchange,
// box information and settings answers, relays to the BLE line and the phone app, modes and updates.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "ble/usart_mcu_handle.h"
#include "bikebus/usart_lock_handle.h"
#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "service/iotsdk_main.h"
#include "support/nuvix_common.h"

namespace {

constexpr uint8_t kBox = static_cast<uint8_t>(NodeAddress::BOX);
constexpr uint8_t kMotor = static_cast<uint8_t>(NodeAddress::MOTOR);
constexpr uint8_t kDisplay = static_cast<uint8_t>(NodeAddress::DISPLAY);
constexpr uint8_t kApp = static_cast<uint8_t>(NodeAddress::APP);
constexpr uint8_t kBleMcu = static_cast<uint8_t>(NodeAddress::BLE_MCU);
constexpr uint8_t kGd32 = static_cast<uint8_t>(NodeAddress::GD32);
constexpr uint8_t kUpdater = static_cast<uint8_t>(NodeAddress::UPDATER);
constexpr uint8_t kBroadcast = static_cast<uint8_t>(NodeAddress::BROADCAST);

constexpr size_t kTextMax = 63;         // texts from the bike stored in settings
constexpr size_t kOrderNumberAnswer = 21;
constexpr size_t kImeiMinLength = 10;
constexpr size_t kBrokerShortHostMax = 15;  // a longer host name is the official broker
constexpr uint8_t kProfileUnreadable = 2;
constexpr uint8_t kProfileUnknown = 0xFF;
constexpr double kCoordinateScale = 1000000.0;
constexpr double kSensorScale = 10000.0;
constexpr size_t kFrameBufSize = 256 + kFrameOverhead;

// Local update targets of 0xF434.
constexpr uint8_t kUpdateOpencpu = 6;
constexpr uint8_t kUpdateBle = 7;
constexpr uint8_t kUpdateGd32 = 8;

// One received frame.
struct Msg {
    uint8_t dst;
    uint8_t src;
    uint16_t id;
    uint16_t declared_length;
    std::span<const uint8_t> data;  // what the frame carries, whatever its length field says
    std::span<const uint8_t> raw;
};

using FrameBuf = std::array<uint8_t, kFrameBufSize>;

bool with_data(const Msg& m) { return !m.data.empty(); }
uint16_t u16_at(std::span<const uint8_t> d, size_t i) { return static_cast<uint16_t>(d[i] | (d[i + 1] << 8)); }
uint32_t u32_at(std::span<const uint8_t> d, size_t i) {
    return d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) | (static_cast<uint32_t>(d[i + 3]) << 24);
}
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
std::span<const uint8_t> text_bytes(const char* s) {
    return {reinterpret_cast<const uint8_t*>(s), strlen(s)};
}

// ---- sending ------------------------------------------------------------------------------------

void send_gd32(uint8_t dst, uint8_t src, uint16_t id, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(dst, src, id, data, out);
    if (n) dev_send_to_GD32(out.data(), static_cast<int>(n));
}

void answer(const Msg& m, std::span<const uint8_t> data) { send_gd32(m.src, m.dst, m.id, data); }

void answer2(const Msg& m, uint8_t a, uint8_t b) {
    const std::array<uint8_t, 2> data{a, b};
    answer(m, data);
}

void answer_u16(const Msg& m, int value) {
    std::array<uint8_t, 2> data{};
    put_u16(data.data(), static_cast<uint16_t>(value));
    answer(m, data);
}

// The request's length field and its first two data bytes, in a 12-byte frame. Missing data bytes
// are sent as 0 rather than read from beyond the frame.
size_t build_two_byte_copy(const Msg& m, uint8_t dst, uint8_t src, std::span<uint8_t> out) {
    std::array<uint8_t, 2> first{};
    std::copy_n(m.data.begin(), std::min<size_t>(m.data.size(), 2), first.begin());
    const size_t n = build_bus_frame(dst, src, m.id, first, out);
    if (n == 0) return 0;
    put_u16(&out[kFrameLenOffset], m.declared_length);
    put_u16(&out[n - 3], crc16_ccitt(&out[1], static_cast<int>(n - 4)));
    return n;
}

void echo(const Msg& m) {
    FrameBuf out{};
    const size_t n = build_two_byte_copy(m, m.src, m.dst, out);
    if (n) dev_send_to_GD32(out.data(), static_cast<int>(n));
}

void catch_answer(const Msg& m) { request_com_catch(m.id, m.raw.data(), static_cast<int>(m.raw.size())); }

// The frame again on the bus, its source now the box.
void resend_from_box(const Msg& m) { send_gd32(m.dst, kBox, m.id, m.data); }

// A data-less query to the GD32, the requester kept as source so that the GD32 answers it.
void forward_to_gd32(const Msg& m) { send_gd32(kGd32, m.src, m.id, {}); }

void forward_to_ble(const Msg& m, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(kBleMcu, m.src, m.id, data, out);
    if (n) dev_send_to_bluetooth(out.data(), static_cast<int>(n));
}

// Text of at most kTextMax characters from the frame's data.
std::array<char, kTextMax + 1> data_text(const Msg& m) {
    std::array<char, kTextMax + 1> text{};
    std::copy_n(m.data.begin(), std::min(m.data.size(), kTextMax), text.begin());
    return text;
}

// Stores the frame's text with `setter`. A text with a NUL (which would cut it short) or a line break
// (which the store refuses) is not stored; the caller answers without data then.
bool store_text(const Msg& m, int (*setter)(const char*)) {
    const bool clean = std::none_of(m.data.begin(), m.data.end(), [](uint8_t c) { return c == 0 || c == '\r' || c == '\n'; });
    return clean && setter(data_text(m).data()) == 1;
}

// ---- 1: accepted and ignored --------------------------------------------------------------------

int handle_ignored(const Msg&) { return 0; }

// ---- 2: state updates ---------------------------------------------------------------------------

int handle_odo(const Msg& m) {
    if (m.data.size() < 4) return -1;
    motor_info_get_protocol()->odometer = u32_at(m.data, 0);
    return 0;
}

int handle_supportLevel(const Msg& m) {
    if (!with_data(m)) return -1;
    motor_info_get_protocol()->support_level = m.data[0];
    return 0;
}

int handle_odoRange(const Msg& m) {
    if (m.data.size() < 4) return -1;
    motor_info_get_protocol()->range = range_from_raw(u32_at(m.data, 0), battery_info_get_protocol()->count);
    return 0;
}

int handle_human_pwr(const Msg& m) {
    if (m.data.size() < 2) return -1;
    motor_info_get_protocol()->rider_power = static_cast<int16_t>(u16_at(m.data, 0));
    return 0;
}

int handle_motor_pwr_out(const Msg& m) {
    if (m.data.size() < 2) return -1;
    motor_info_get_protocol()->motor_power = static_cast<int16_t>(u16_at(m.data, 0));
    return 0;
}

void queue_error(uint16_t code) {
    if (code != 0 && error_fifo_RemainingCount_read() >= 2) errorCode_push(code);
}

int handle_error(const Msg& m) {
    if (!with_data(m)) return -1;
    if (m.src == kMotor) {
        if (m.data.size() < 2) return -1;
        const uint16_t code = u16_at(m.data, 0);
        motor_info_get_protocol()->error_status = code;
        queue_error(code);
    } else if (const int pack = battery_pack_of(m.src)) {
        battery_info_get_protocol()->error[pack - 1] = m.data[0];
        queue_error(m.data[0]);
    }
    return 0;
}

int handle_disp_status(const Msg& m) {
    if (m.data.size() < 6) return -1;
    if (m.dst != kBox) return 0;
    mc_info_t* mc = motor_info_get_protocol();
    mc->display_status_code = static_cast<uint16_t>((m.data[2] >> 6) * 4 + (m.data[3] >> 6));
    mc->display_status = m.data[5];
    return 0;
}

int handle_main_battery_charging(const Msg& m) {
    if (!with_data(m)) return -1;
    set_MainBatteryCharging(m.data[0] & 0x3);
    if (const int pack = battery_pack_of(m.src)) battery_info_get_protocol()->charging[pack - 1] = m.data[0];
    return 0;
}

// ---- 3: answers for pending exchanges -----------------------------------------------------------

int catch_to_box(const Msg& m) {
    if (!with_data(m)) return -1;
    if (m.dst == kBox) catch_answer(m);
    return 0;
}

int catch_from_display(const Msg& m) {
    if (!with_data(m)) return -1;
    if (m.src == kDisplay) catch_answer(m);
    return 0;
}

int handle_softWareVersion(const Msg& m) {
    if (!with_data(m)) return -1;
    if (m.dst == kBox && m.src == kMotor && !request_com_awaits(m.id) && m.data.size() >= 4)
        memcpy(motor_info_get_protocol()->soft_version, m.data.data(), 4);
    if (m.dst == kBox) catch_answer(m);
    return 0;
}

int handle_serialnumber(const Msg& m) {
    if (!with_data(m)) return -1;
    if (m.dst == kBox && m.src == kMotor) {
        // Only the bytes the frame carries; a shorter number leaves the rest zero.
        std::array<uint8_t, sizeof(mc_info_t::serial_number)> sn{};
        std::copy_n(m.data.begin(), std::min(m.data.size(), sn.size()), sn.begin());
        memcpy(motor_info_get_protocol()->serial_number, sn.data(), sn.size());
    }
    if (m.dst == kBox) catch_answer(m);
    return 0;
}

int handle_cmd_motor_light(const Msg& m) {
    if (!with_data(m)) return -1;
    set_MotorLightStatus(m.data[0] & 1);
    if (m.src == kDisplay) catch_answer(m);
    return 0;
}

int handle_cmd_motor_lock(const Msg& m) {
    if (!with_data(m)) return -1;
    set_MotorLockStatus(m.data[0] & 1);
    catch_answer(m);
    return 0;
}

int handle_sys_status(const Msg& m) {
    if (!with_data(m)) return -1;
    reset_sys_status_count();
    set_BikeOnStatus(m.data[0] != 0);
    if (m.dst == kBroadcast && m.data[0] == get_system_power()) catch_answer(m);
    return 0;
}

constexpr uint16_t kIdPackTemperature = 0xF504;
constexpr uint16_t kIdPackVoltage = 0xF505;
constexpr uint16_t kIdPackCurrent = 0xF506;
constexpr uint16_t kIdPackRemaining = 0xF508;

// Written field by field: the record is packed, so its members are reached by name only.
void store_pack_value(uint16_t id, int pack, uint16_t v) {
    battery_info_t* b = battery_info_get_protocol();
    const int i = pack - 1;
    switch (id) {
        case kIdPackTemperature:
            b->temperature[i] = v;
            break;
        case kIdPackVoltage:
            b->voltage[i] = v;
            break;
        case kIdPackCurrent:
            b->current[i] = static_cast<int16_t>(v);
            break;
        case kIdPackRemaining:
            b->remaining[i] = v;
            break;
        default:
            break;
    }
}

// Temperature, pack voltage, current or remaining capacity of the sending pack.
int handle_pack_value(const Msg& m) {
    if (!with_data(m)) return -1;
    const int pack = battery_pack_of(m.src);
    if (pack && m.data.size() >= 2) store_pack_value(m.id, pack, u16_at(m.data, 0));
    if (m.dst == kBox) catch_answer(m);
    return 0;
}

int handle_battery_soc(const Msg& m) {
    if (!with_data(m)) return -1;
    if (const int pack = battery_pack_of(m.src)) {
        battery_info_t* b = battery_info_get_protocol();
        b->soc[pack - 1] = m.data[0];
        b->address[pack - 1] = m.src;
        reset_bms_status_count(pack);
        b->present[pack - 1] = kPackPresent;
        constexpr std::array<const char*, kBatteryPacks> kLogs{"## battery_info.BatterySoC = %d \r\n",
                                                               "## battery_info.Battery2SoC = %d \r\n",
                                                               "## battery_info.Battery3SoC = %d \r\n"};
        mlog(LOG_DEBUG, kLogs[pack - 1], m.data[0]);
    }
    if (m.dst == kBox) catch_answer(m);
    return 0;
}

// ---- 4: address-dependent answers, relays and boot messages -------------------------------------

int handle_bootVersion(const Msg& m) {
    if (with_data(m)) {
        if (m.dst == kBox || m.dst == kUpdater)
            catch_answer(m);
        else
            resend_from_box(m);
        return 0;
    }
    if (m.dst != kBox) return -1;
    forward_to_gd32(m);
    return 0;
}

int handle_bootMessage(const Msg& m) {
    if (with_data(m)) {
        if (m.dst == kBox && m.src != kGd32)
            handle_opencpu_upgrade_task(1, m.raw.data(), static_cast<int>(m.raw.size()));
        else if (m.dst == kUpdater || m.dst == kBox)
            catch_answer(m);
        return 0;
    }
    if (m.dst == kBox) answer2(m, get_communication_mode() == CommunicationMode::UPDATE ? 0 : 1, 0);
    return 0;
}

int handle_cmd_gd_version(const Msg& m) {
    if (!with_data(m)) {
        forward_to_gd32(m);
    } else if (m.dst == kBox) {
        catch_answer(m);
    } else {
        resend_from_box(m);
    }
    return 0;
}

int handle_slave_master_mode(const Msg& m) {
    if (!with_data(m)) return -1;
    if (m.dst == kUpdater && (m.src == kMotor || m.src == kDisplay)) {
        catch_answer(m);
    } else if (m.dst == kBox) {
        set_communication_mode(m.data[0] == 1 ? CommunicationMode::SLAVE : CommunicationMode::NORMAL);
        answer2(m, m.data[0], 0);
    }
    return 0;
}

int handle_cmd_model_msg(const Msg& m) {
    if (!with_data(m))
        answer(m, text_bytes(kBoxModelText));
    else if (m.dst == kBox)
        catch_answer(m);
    return 0;
}

// ---- 5: box information -------------------------------------------------------------------------

int handle_cmd_imei_msg(const Msg& m) {
    if (with_data(m)) return 0;
    std::array<char, 64> imei{};
    get_modem_imei(imei.data());
    if (strnlen(imei.data(), imei.size()) < kImeiMinLength) mlog(LOG_ERROR, "IMEI get failed \r");
    answer(m, text_bytes(imei.data()));
    return 0;
}

int handle_cmd_iccid_msg(const Msg& m) {
    if (with_data(m)) return 0;
    std::array<char, 64> iccid{};
    get_iccid(iccid.data());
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

uint32_t scaled_coordinate(double degrees) {
    return degrees < 0 ? 0 : static_cast<uint32_t>(std::lround(degrees * kCoordinateScale));
}

int32_t scaled_sensor(float v) { return static_cast<int32_t>(std::lround(v * kSensorScale)); }

int handle_cmd_gps_signal(const Msg& m) {
    if (with_data(m)) return 0;
    uint16_t snr = 0;
    if (const auto fix = current_fix())
        snr = static_cast<uint16_t>(fix->snr_sum);
    else
        mlog(LOG_DEBUG, "gps_info failed \r");
    mlog(LOG_DEBUG, "gps_signal   --  %d   --- \r\n", snr);
    answer_u16(m, snr);
    return 0;
}

int handle_cmd_gps_longitude_latitude(const Msg& m) {
    if (with_data(m)) return 0;
    std::array<uint8_t, 8> data{};
    if (const auto fix = current_fix()) pack_box_position(*fix, data);
    answer(m, data);
    return 0;
}

int handle_cmd_4g_signal(const Msg& m) {
    if (with_data(m)) return 0;
    uint8_t csq = 0;
    get_lte_csq(&csq);
    mlog(LOG_DEBUG, "4g_signal   --  %d   --- \r\n", csq);
    const std::array<uint8_t, 1> data{csq};
    answer(m, data);
    return 0;
}

int handle_cmd_gyroscope(const Msg& m) {
    if (with_data(m)) return 0;
    gyroscope_info_t g{};
    const int ret = iot_get_gyroscope_info(&g);
    mlog(LOG_DEBUG, "%d.gyroscope:%d:%.5f/%.5f/%.5f\n", __LINE__, ret, g.x, g.y, g.z);
    std::array<uint8_t, 12> data{};
    put_u32(&data[0], static_cast<uint32_t>(scaled_sensor(g.x)));
    put_u32(&data[4], static_cast<uint32_t>(scaled_sensor(g.y)));
    put_u32(&data[8], static_cast<uint32_t>(scaled_sensor(g.z)));
    answer(m, data);
    return 0;
}

int handle_cmd_gsensor(const Msg& m) {
    if (with_data(m)) return 0;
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

int handle_cmd_sn_msg(const Msg& m) {
    if (with_data(m)) return 0;
    modem_info_t info{};
    get_modem_info(&info);
    std::array<char, sizeof info.sn + 1> sn{};
    memcpy(sn.data(), info.sn, strnlen(info.sn, sizeof info.sn));
    mlog(LOG_DEBUG, "SN_buf %s\r\n", sn.data());
    answer(m, text_bytes(sn.data()));
    return 0;
}

int handle_cmd_app_version(const Msg& m) {
    if (with_data(m)) return 0;
    answer(m, kBoxSoftwareVersion);
    return 0;
}

int handle_cmd_lte_network(const Msg& m) {
    if (with_data(m)) return 0;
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

int handle_satellites_count(const Msg& m) {
    if (with_data(m)) return 0;
    const auto fix = current_fix();
    answer2(m, fix ? static_cast<uint8_t>(fix->satellites) : 0, 0);
    return 0;
}

int handle_pcba_can_test(const Msg& m) {
    echo(m);
    return 0;
}

int handle_cmd_nubo_hardware_version(const Msg& m) {
    answer(m, text_bytes(kBoxHardwareText));
    return 0;
}

// ---- 6: settings --------------------------------------------------------------------------------

// Two-byte settings that are written only when the value changes, then echoed.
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

constexpr auto handle_cmd_common_interval = handle_changed_setting<get_mqtt_report_interval, set_mqtt_report_interval>;
constexpr auto handle_cmd_battery_interval =
    handle_changed_setting<get_battery_report_interval, set_battery_report_interval>;
constexpr auto handle_cmd_auto_lock_id = handle_changed_setting<get_auto_lock_status, set_auto_lock_status>;

int tidy_interval_in_force() {
    return get_lowPower_status() ? get_low_power_report_interval() : get_tidyData_report_interval();
}

int handle_cmd_tidy_interval(const Msg& m) {
    if (!with_data(m)) {
        answer_u16(m, tidy_interval_in_force());
        return 0;
    }
    return handle_changed_setting<get_tidyData_report_interval, set_tidyData_report_interval>(m);
}

int handle_cmd_backup_bms_capacity(const Msg& m) {
    if (!with_data(m)) {
        answer_u16(m, get_backupbattery_capacity());
        return 0;
    }
    if (m.data.size() < 2) return -1;
    set_backupbattery_capacity(u16_at(m.data, 0));
    echo(m);
    return 0;
}

int handle_cmd_sleep_interval(const Msg& m) {
    const int previous = get_lowpower_threshold();
    if (!with_data(m)) {
        answer_u16(m, previous);
        return 0;
    }
    if (m.data.size() < 2) return -1;
    const int v = u16_at(m.data, 0);
    answer_u16(m, set_lowpower_threshold(v) ? v : previous);
    return 0;
}

int handle_cmd_backup_bms_model(const Msg& m) {
    if (!with_data(m)) {
        std::array<char, 64> text{};
        get_backup_bms_model(text.data());
        answer(m, text_bytes(text.data()));
        return 0;
    }
    if (store_text(m, set_backup_bms_model)) answer(m, m.data);
    else answer(m, {});
    return 0;
}

int handle_cmd_order_number(const Msg& m) {
    if (!with_data(m)) {
        std::array<char, 64> text{};
        get_order_number(text.data());
        std::array<uint8_t, kOrderNumberAnswer> data{};
        std::copy_n(text.begin(), std::min(strlen(text.data()), data.size()), data.begin());
        answer(m, data);
        return 0;
    }
    if (m.src == kUpdater && m.dst == kBox && store_text(m, set_order_number)) {
        answer(m, m.data);
    } else {
        answer(m, {});
    }
    return 0;
}

// 1: the official broker (long host name), 0: the test broker; nullopt when unreadable.
std::optional<uint8_t> current_broker_profile() {
    mqtt_conf conf{};
    if (!get_mqttinfo(&conf)) return std::nullopt;
    return strnlen(conf.hostip, sizeof conf.hostip) > kBrokerShortHostMax ? 1 : 0;
}

int handle_cmd_url(const Msg& m) {
    const auto profile = current_broker_profile();
    if (!with_data(m)) {
        answer2(m, profile ? *profile : kProfileUnreadable, 0);
        return 0;
    }
    const uint8_t wanted = m.data[0];
    if (wanted == profile.value_or(kProfileUnknown)) {
        answer2(m, wanted, 0);
        return 0;
    }
    mlog(LOG_DEBUG, "ready_to_update_profile \r");
    mqtt_conf chosen{};
    const int readable = wanted != 0 ? get_official_mqttinfo(&chosen) : get_test_mqttinfo(&chosen);
    if (!readable) {
        answer2(m, kProfileUnreadable, 0);
        return 0;
    }
    set_domain_name(chosen.hostip);
    set_port_number(chosen.port);
    answer2(m, wanted, 0);
    return 0;
}

// ---- 7: forwarding to the BLE microcontroller ---------------------------------------------------

int forward_dataless(const Msg& m) {
    if (with_data(m)) return 0;
    forward_to_ble(m, {});
    return 0;
}

int forward_two_bytes(const Msg& m) {
    if (!with_data(m)) {
        forward_to_ble(m, {});
        return 0;
    }
    FrameBuf out{};
    const size_t n = build_two_byte_copy(m, kBleMcu, m.src, out);
    if (n) dev_send_to_bluetooth(out.data(), static_cast<int>(n));
    return 0;
}

int handle_cmd_ble_name(const Msg& m) {
    if (!with_data(m)) return -1;
    forward_to_ble(m, m.data);
    return 0;
}

// ---- 8: forwarding to the phone app -------------------------------------------------------------

int forward_to_app(const Msg& m) {
    if (!with_data(m)) return -1;
    FrameBuf out{};
    const size_t n = build_bus_frame(kApp, m.dst, m.id, m.data, out);
    if (n) post_BlePackageProtocol(out.data(), static_cast<int>(n));
    return 0;
}

// ---- 9: modes and updates -----------------------------------------------------------------------

int handle_factory_mode(const Msg& m) {
    if (!with_data(m)) return -1;
    if (m.data[0] != 0) {
        set_communication_mode(CommunicationMode::FACTORY);
        mlog(LOG_DEBUG, " [factory_mode] start factory mode  \r");
    } else {
        set_communication_mode(CommunicationMode::NORMAL);
        mlog(LOG_DEBUG, " [factory_mode] end factory mode \r");
    }
    answer2(m, m.data[0], 0);
    return 0;
}

int handle_communication_mode_query(const Msg& m) {
    answer2(m, static_cast<uint8_t>(get_communication_mode()), 0);
    return 0;
}

int handle_cmd_update(const Msg& m) {
    if (get_communication_mode() == CommunicationMode::NORMAL || !with_data(m)) return 0;
    std::array<uint8_t, 1> result{0};
    switch (m.data[0]) {
        case kUpdateBle:
            std::thread(handle_usb_update_ble_task).detach();
            return 0;
        case kUpdateGd32:
            std::thread(handle_usb_update_gd_task).detach();
            return 0;
        case kUpdateOpencpu:
            result[0] = static_cast<uint8_t>(handle_update_opencpu_task());
            break;
        default:
            break;
    }
    answer(m, result);
    return 0;
}

// ---- the table ----------------------------------------------------------------------------------

struct HandleItem {
    uint16_t id;
    int (*handler)(const Msg&);
};

constexpr std::array handle_item{
    // accepted and ignored
    HandleItem{0x0001, handle_ignored},  // handle_state
    HandleItem{0x0008, handle_ignored},  // handle_bikeId
    HandleItem{0x0101, handle_ignored},  // handle_nextServiceTurn
    HandleItem{0x011B, handle_ignored},  // handle_bikeServiceRequired
    HandleItem{0x011C, handle_ignored},  // handle_wokenForLoraCh
    HandleItem{0x0121, handle_ignored},  // handle_movementDetected
    HandleItem{0x070A, handle_ignored},  // handle_batteryLevel
    HandleItem{0x090B, handle_ignored},  // handle_rotationRpm
    HandleItem{0xF105, handle_ignored},  // handle_disp_ctrl
    // state updates
    HandleItem{0x010D, handle_odo},
    HandleItem{0x0117, handle_supportLevel},
    HandleItem{0x0120, handle_odoRange},
    HandleItem{0x0710, handle_human_pwr},
    HandleItem{0x0711, handle_motor_pwr_out},
    HandleItem{0x1002, handle_error},
    HandleItem{0xF106, handle_disp_status},
    HandleItem{0xF523, handle_main_battery_charging},
    // answers for pending exchanges
    HandleItem{0x0002, handle_softWareVersion},
    HandleItem{0x0004, handle_serialnumber},
    HandleItem{0x0005, catch_to_box},  // handle_hardwareVersion
    HandleItem{0x0006, catch_to_box},  // handle_configHmiUartProtocol
    HandleItem{0x0119, handle_cmd_motor_light},
    HandleItem{0x011A, handle_cmd_motor_lock},
    HandleItem{0xF107, handle_sys_status},
    HandleItem{0xF41C, catch_to_box},  // handle_cmd_branch
    HandleItem{0xF500, catch_to_box},  // handle_battery_manufacturer
    HandleItem{0xF501, catch_to_box},  // handle_battery_model
    HandleItem{0xF502, catch_to_box},  // handle_battery_manufacture_date
    HandleItem{0xF509, catch_to_box},  // handle_full_capacity
    HandleItem{0xF50A, catch_to_box},  // handle_battery_cycle_count
    HandleItem{0xF50B, catch_to_box},  // handle_battery_last_charge
    HandleItem{0xF50E, catch_to_box},  // handle_battery_health_degree
    HandleItem{kIdPackTemperature, handle_pack_value},  // handle_battery_temperature
    HandleItem{kIdPackVoltage, handle_pack_value},      // handle_battery_pack_voltage
    HandleItem{kIdPackCurrent, handle_pack_value},      // handle_battery_real_current
    HandleItem{kIdPackRemaining, handle_pack_value},    // handle_left_capacity
    HandleItem{0xF507, handle_battery_soc},
    HandleItem{0xF60F, catch_from_display},  // handle_display_skip_password
    // address-dependent
    HandleItem{0x0003, handle_bootVersion},
    HandleItem{0x0007, handle_bootMessage},
    HandleItem{0xF40D, handle_cmd_gd_version},  // handle_cmd_gd_app_version
    HandleItem{0xF40E, handle_cmd_gd_version},  // handle_cmd_gd_boot_version
    HandleItem{0xFF12, handle_slave_master_mode},
    HandleItem{0xF41B, handle_cmd_model_msg},
    // box information
    HandleItem{0xF400, handle_cmd_imei_msg},
    HandleItem{0xF408, handle_cmd_iccid_msg},
    HandleItem{0xF409, handle_cmd_gps_signal},
    HandleItem{0xF40A, handle_cmd_gps_longitude_latitude},
    HandleItem{0xF40B, handle_cmd_4g_signal},
    HandleItem{0xF40C, handle_cmd_gyroscope},
    HandleItem{0xF417, handle_cmd_sn_msg},
    HandleItem{0xF418, handle_cmd_app_version},
    HandleItem{0xF419, handle_cmd_lte_network},
    HandleItem{0xF420, handle_satellites_count},
    HandleItem{0xF424, handle_cmd_gsensor},
    HandleItem{0xF425, handle_pcba_can_test},
    HandleItem{0xF442, handle_cmd_nubo_hardware_version},
    // settings
    HandleItem{0xF428, handle_cmd_common_interval},
    HandleItem{0xF429, handle_cmd_tidy_interval},
    HandleItem{0xF430, handle_cmd_battery_interval},
    HandleItem{0xF446, handle_cmd_auto_lock_id},
    HandleItem{0xF42D, handle_cmd_backup_bms_capacity},
    HandleItem{0xF42C, handle_cmd_sleep_interval},
    HandleItem{0xF42B, handle_cmd_backup_bms_model},
    HandleItem{0x0158, handle_cmd_order_number},
    HandleItem{0xF41E, handle_cmd_url},
    // to the BLE microcontroller
    HandleItem{0xF402, forward_dataless},   // handle_cmd_battery_voltage
    HandleItem{0xF413, forward_dataless},   // handle_cmd_ble_app_version
    HandleItem{0xF414, forward_dataless},   // handle_cmd_ble_mac
    HandleItem{0xF415, forward_dataless},   // handle_cmd_ble_eeprom
    HandleItem{0xF416, forward_dataless},   // handle_cmd_ble_connect
    HandleItem{0xF403, forward_two_bytes},  // handle_cmd_acc_io_status
    HandleItem{0xF41A, forward_two_bytes},  // handle_cmd_battery_charging
    HandleItem{0xFF03, handle_cmd_ble_name},
    // to the phone app
    HandleItem{0xF103, forward_to_app},  // handle_app_ctrl
    HandleItem{0xF104, forward_to_app},  // handle_app_status
    // modes and updates
    HandleItem{0xF41F, handle_factory_mode},
    HandleItem{0xF41D, handle_communication_mode_query},
    HandleItem{0xF434, handle_cmd_update},
};

constexpr bool unique_ids() {
    for (size_t i = 0; i < handle_item.size(); ++i)
        for (size_t j = i + 1; j < handle_item.size(); ++j)
            if (handle_item[i].id == handle_item[j].id) return false;
    return true;
}
static_assert(unique_ids(), "message ids of the handler table must be unique");
static_assert(handle_item.size() == 79, "the handler table has 79 entries");

}  // namespace

void pack_box_position(const iot_gps_info& fix, std::span<uint8_t, 8> out) {
    put_u32(&out[0], scaled_coordinate(fix.longitude));
    put_u32(&out[4], scaled_coordinate(fix.latitude));
}

void dev_GD32_recv_handler(const char* frame, int len) {
    if (frame == nullptr || len <= 0) return;
    const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(frame), static_cast<size_t>(len));
    dhex("--->>> GD32_recv <<<---", frame, len);
    const auto view = parse_bus_frame(raw);
    if (!view) return;
    mlog(LOG_DEBUG, "## msg_id =%x \r\n", view->id);
    const auto item = std::find_if(handle_item.begin(), handle_item.end(),
                                   [id = view->id](const HandleItem& h) { return h.id == id; });
    if (item == handle_item.end()) return;
    item->handler(Msg{view->dst, view->src, view->id, view->declared_length, view->data, raw});
}
