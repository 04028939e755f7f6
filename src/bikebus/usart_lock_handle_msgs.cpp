// The bike-bus dispatcher and its message handlers: state updates, answers for the pending exchange,
// box information and settings answers, relays to the BLE line and the phone app, modes and updates.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_link.h"
#include "bikebus/usart_lock_handle_state.h"
#include "bikebus/usart_lock_handle_msgs.h"
#include "bikebus/usart_lock_handle_answers.h"
#include "bikebus/bike_hooks.h"
#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "support/device_api.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

namespace {

constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kApp = NodeAddress::APP;
constexpr NodeAddress kBleMcu = NodeAddress::BLE_MCU;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr NodeAddress kUpdater = NodeAddress::UPDATER;
constexpr NodeAddress kBroadcast = NodeAddress::BROADCAST;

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

using FrameBuf = std::array<uint8_t, kFrameBufSize>;


// ---- sending ------------------------------------------------------------------------------------

// Answers of the bike bus go back on the bus; box values answer data-less requests only, and what the
// modem cannot give is answered as an empty text.
constexpr ReplySink kBusSink{dev_send_to_GD32, true, false, pack_box_position};

// Builds a new frame, with its own length and checksum, for the given addresses; nothing is sent
// when building fails.
void send_gd32(NodeAddress dst, NodeAddress src, MsgId id, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(dst, src, id, data, out);
    if (n) dev_send_to_GD32(out.data(), static_cast<int>(n));
}

void answer(const Msg& m, std::span<const uint8_t> data) { reply(m, kBusSink, data); }

void answer2(const Msg& m, uint8_t a, uint8_t b) {
    const std::array<uint8_t, 2> data{a, b};
    answer(m, data);
}

void answer_u16(const Msg& m, int value) { reply_u16(m, kBusSink, value); }

void echo(const Msg& m) { reply_echo(m, kBusSink); }

// The whole frame is passed, not just its data, because the waiting side checks the id and finds
// the data by its offset in the frame. Calling this for an answer nobody awaits is harmless: only
// the id of the pending exchange is stored.
void catch_answer(const Msg& m) { request_com_catch(m.id, m.raw.data(), static_cast<int>(m.raw.size())); }

// The frame again on the bus, its source now the box.
void resend_from_box(const Msg& m) { send_gd32(m.dst, kBox, m.id, m.data); }

// A data-less query to the GD32, the requester kept as source so that the GD32 answers it.
void forward_to_gd32(const Msg& m) { send_gd32(kGd32, m.src, m.id, {}); }

// The requester stays the source address; only the destination becomes the BLE microcontroller.
void forward_to_ble(const Msg& m, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(kBleMcu, m.src, m.id, data, out);
    if (n) bike_bus_hooks().send_to_ble(out.data(), static_cast<int>(n));
}

// ---- 1: accepted and ignored --------------------------------------------------------------------

int handle_ignored(const Msg&) { return 0; }

// ---- 2: state updates ---------------------------------------------------------------------------

int handle_odo(const Msg& m) {
    // Each state handler checks the length before it reads, and a short frame returns -1 with the
    // records unchanged. The records are written only inside with_records.
    if (m.data.size() < 4) return -1;
    with_records([&](BikeRecords& r) { r.motor.odometer = get_le32(m.data, 0); });
    return 0;
}

int handle_supportLevel(const Msg& m) {
    if (!with_data(m)) return -1;
    with_records([&](BikeRecords& r) { r.motor.support_level = m.data[0]; });
    return 0;
}

int handle_odoRange(const Msg& m) {
    if (m.data.size() < 4) return -1;
    // The battery count is read in the same callback that writes the range, so the conversion uses
    // the count the records hold at that moment.
    with_records([&](BikeRecords& r) { r.motor.range = range_from_raw(get_le32(m.data, 0), r.battery.count); });
    return 0;
}

int handle_human_pwr(const Msg& m) {
    if (m.data.size() < 2) return -1;
    // The two bytes are a signed number: 0xFFF6 is stored as -10.
    with_records([&](BikeRecords& r) { r.motor.rider_power = static_cast<int16_t>(get_le16(m.data, 0)); });
    return 0;
}

int handle_motor_pwr_out(const Msg& m) {
    if (m.data.size() < 2) return -1;
    with_records([&](BikeRecords& r) { r.motor.motor_power = static_cast<int16_t>(get_le16(m.data, 0)); });
    return 0;
}

void queue_error(uint16_t code) {
    // Zero means no error and is never queued. A code is dropped when the queue reports fewer than
    // two free places, so the older entries stay.
    if (code != 0 && error_fifo_RemainingCount_read() >= 2) errorCode_push(code);
}

int handle_error(const Msg& m) {
    if (!with_data(m)) return -1;
    // The motor reports a 16-bit code and a battery a single byte, so the sender decides how the
    // data is read. Frames from other parts change nothing.
    if (m.src == kMotor) {
        if (m.data.size() < 2) return -1;
        const uint16_t code = get_le16(m.data, 0);
        // Zero is stored too, which clears an earlier error in the record although queue_error
        // skips it.
        with_records([&](BikeRecords& r) { r.motor.error_status = code; });
        queue_error(code);
    } else if (const int pack = battery_pack_of(m.src)) {
        // Pack numbers start at 1, since 0 means that the sender is no battery, while the record
        // arrays start at 0.
        with_records([&](BikeRecords& r) { r.battery.error[pack - 1] = m.data[0]; });
        queue_error(m.data[0]);
    }
    return 0;
}

int handle_disp_status(const Msg& m) {
    // Byte 5 is read below, so six bytes are the minimum.
    if (m.data.size() < 6) return -1;
    if (m.dst != kBox) return 0;
    with_records([&](BikeRecords& r) {
        // The top two bits of bytes 2 and 3 make one code from 0 to 15. With 0x80 and 0x40 they
        // are 2 and 1, which gives 2 * 4 + 1 = 9.
        r.motor.display_status_code = static_cast<uint16_t>((m.data[2] >> 6) * 4 + (m.data[3] >> 6));
        r.motor.display_status = m.data[5];
    });
    return 0;
}

int handle_main_battery_charging(const Msg& m) {
    if (!with_data(m)) return -1;
    // The overall charging state takes the low two bits from whichever part sent the frame; the
    // pack's own entry below keeps the full byte.
    set_MainBatteryCharging(m.data[0] & 0x3);
    if (const int pack = battery_pack_of(m.src)) {
        with_records([&](BikeRecords& r) { r.battery.charging[pack - 1] = m.data[0]; });
    }
    return 0;
}

// ---- 3: answers for pending exchanges -----------------------------------------------------------

int catch_to_box(const Msg& m) {
    if (!with_data(m)) return -1;
    // Answers addressed to another part are left alone, even when the pending exchange awaits the
    // same id.
    if (m.dst == kBox) catch_answer(m);
    return 0;
}

int catch_from_display(const Msg& m) {
    if (!with_data(m)) return -1;
    // The source decides here, not the destination: only the display's own answer confirms the
    // request.
    if (m.src == kDisplay) catch_answer(m);
    return 0;
}

// 0xF60F is the display's password skip and the wheel-hub lock's lock-command answer.
int catch_from_display_or_hub_lock(const Msg& m) {
    // Must be tested first, because the display check would silently drop the lock's answer.
    if (m.src == NodeAddress::HUB_LOCK) return bike_bus_hooks().hub_lock_answer(m);
    return catch_from_display(m);
}

int handle_softWareVersion(const Msg& m) {
    if (!with_data(m)) return -1;
    // The record is filled only when no exchange awaits this id; otherwise the answer belongs to
    // the caller alone and the stored version stays. The first four bytes are kept, so a shorter
    // frame does not touch the record.
    if (m.dst == kBox && m.src == kMotor && !request_com_awaits(m.id) && m.data.size() >= 4) {
        with_records([&](BikeRecords& r) { memcpy(r.motor.soft_version, m.data.data(), 4); });
    }
    if (m.dst == kBox) catch_answer(m);
    return 0;
}

int handle_serialnumber(const Msg& m) {
    if (!with_data(m)) return -1;
    if (m.dst == kBox && m.src == kMotor) {
        // Only the bytes the frame carries; a shorter number leaves the rest zero.
        std::array<uint8_t, sizeof(mc_info_t::serial_number)> sn{};
        // A number longer than the field is cut to the field's size.
        std::copy_n(m.data.begin(), std::min(m.data.size(), sn.size()), sn.begin());
        with_records([&](BikeRecords& r) { memcpy(r.motor.serial_number, sn.data(), sn.size()); });
    }
    // Outside the motor check, so a serial number from any part that answers the box can complete
    // an exchange.
    if (m.dst == kBox) catch_answer(m);
    return 0;
}

int handle_cmd_motor_light(const Msg& m) {
    if (!with_data(m)) return -1;
    // The status follows any part's frame, but only one from the display completes a pending light
    // request.
    set_MotorLightStatus(m.data[0] & 1);
    if (m.src == kDisplay) catch_answer(m);
    return 0;
}

int handle_cmd_motor_lock(const Msg& m) {
    if (!with_data(m)) return -1;
    set_MotorLockStatus(m.data[0] & 1);
    // Caught whatever the addresses are. request_switch compares the state itself and asks again
    // when it is not the one it wanted.
    catch_answer(m);
    return 0;
}

int handle_sys_status(const Msg& m) {
    if (!with_data(m)) return -1;
    // Restarts the count on any status frame with data, whichever state it reports.
    reset_sys_status_count();
    // Any nonzero byte means on, including the 2 the display broadcasts.
    set_BikeOnStatus(m.data[0] != 0);
    // While get_ctrl_ecu_info switches the bike, get_system_power holds the byte that confirms the
    // new state. A broadcast of the old state updates the status above but does not use up the
    // pending exchange.
    if (m.dst == kBroadcast && m.data[0] == get_system_power()) catch_answer(m);
    return 0;
}

// Written field by field: the record is packed, so its members are reached by name only.
void store_pack_value(MsgId id, int pack, uint16_t v) {
    // The pack number must be at least 1, which handle_pack_value checks before the call; 0 would
    // index before the arrays.
    const int i = pack - 1;
    with_records([&](BikeRecords& r) {
        battery_info_t* b = &r.battery;
        switch (id) {
            case MsgId::BATTERY_TEMPERATURE:
                b->temperature[i] = v;
                break;
            case MsgId::BATTERY_VOLTAGE:
                b->voltage[i] = v;
                break;
            case MsgId::BATTERY_CURRENT:
                // Current has a direction, so the raw 16 bits are read as signed: 0xFF38 becomes
                // -200.
                b->current[i] = static_cast<int16_t>(v);
                break;
            case MsgId::BATTERY_REMAINING:
                b->remaining[i] = v;
                break;
            // Another id changes nothing, so a new table row with handle_pack_value also needs a
            // case here.
            default:
                break;
        }
    });
}

// Temperature, pack voltage, current or remaining capacity of the sending pack.
int handle_pack_value(const Msg& m) {
    if (!with_data(m)) return -1;
    const int pack = battery_pack_of(m.src);
    // The record is updated even when the frame was meant for another part, while the exchange
    // below takes only frames to the box. A one-byte value is not recorded but can still be
    // caught.
    if (pack && m.data.size() >= 2) store_pack_value(m.id, pack, get_le16(m.data, 0));
    if (m.dst == kBox) catch_answer(m);
    return 0;
}

int handle_battery_soc(const Msg& m) {
    if (!with_data(m)) return -1;
    if (const int pack = battery_pack_of(m.src)) {
        with_records([&](BikeRecords& r) {
            r.battery.soc[pack - 1] = m.data[0];
            r.battery.address[pack - 1] = wire(m.src);
            // The count is reset together with marking the pack present, in one callback, so a
            // pack that has just reported does not keep an old count.
            reset_bms_status_count(pack);
            r.battery.present[pack - 1] = kPackPresent;
        });
        // One format per pack, picked by number. Raising kBatteryPacks without adding a text here
        // would leave a null format for the new pack.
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
    // A frame with data is an answer: for the box or the updater it may complete an exchange, and
    // for any other part it goes back on the bus with the box as source. A frame without data is a
    // query, passed to the GD32 only when it asks the box.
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
        // Boot data for the box goes to the upgrade code as a whole frame, header included. From
        // the GD32 itself it is an answer to the box's own exchange, so it falls through to the
        // catch below.
        if (m.dst == kBox && m.src != kGd32)
            bike_bus_hooks().opencpu_upgrade(1, m.raw.data(), static_cast<int>(m.raw.size()));
        else if (m.dst == kUpdater || m.dst == kBox)
            catch_answer(m);
        return 0;
    }
    // The first byte is 0 while the box is in update mode and 1 in any other mode.
    if (m.dst == kBox) answer2(m, get_communication_mode() == CommunicationMode::UPDATE ? 0 : 1, 0);
    return 0;
}

int handle_cmd_gd_version(const Msg& m) {
    // A query is passed on whatever its destination, unlike the boot version, and an answer for
    // the updater is sent on instead of caught.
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
    // What the motor or display tells the updater completes an exchange and leaves the mode alone;
    // only a frame to the box changes it.
    if (m.dst == kUpdater && (m.src == kMotor || m.src == kDisplay)) {
        catch_answer(m);
    } else if (m.dst == kBox) {
        // Only 1 selects slave mode; any other value returns the box to normal. The answer repeats
        // the byte as it was received.
        set_communication_mode(m.data[0] == 1 ? CommunicationMode::SLAVE : CommunicationMode::NORMAL);
        answer2(m, m.data[0], 0);
    }
    return 0;
}

int handle_cmd_model_msg(const Msg& m) {
    // A query gets the box's model text whichever address it was sent to, and the answer then
    // carries that address as its source.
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
    // A short number is only logged; the answer goes out all the same, possibly as an empty text.
    if (strnlen(imei.data(), imei.size()) < kImeiMinLength) mlog(LOG_ERROR, "IMEI get failed \r");
    answer(m, text_bytes(imei.data()));
    return 0;
}

uint32_t scaled_coordinate(double degrees) {
    // The field is unsigned, so west and south become 0 instead of wrapping to a huge number.
    // 52.52 degrees gives 52520000 and -0.1275 gives 0.
    return degrees < 0 ? 0 : static_cast<uint32_t>(std::lround(degrees * kCoordinateScale));
}

int32_t scaled_sensor(float v) { return static_cast<int32_t>(std::lround(v * kSensorScale)); }

int handle_cmd_gyroscope(const Msg& m) {
    if (with_data(m)) return 0;
    gyroscope_info_t g{};
    // The return code is only logged. The values were zeroed before, so those the call leaves
    // alone are sent as 0.
    const int ret = iot_get_gyroscope_info(&g);
    mlog(LOG_DEBUG, "%d.gyroscope:%d:%.5f/%.5f/%.5f\n", __LINE__, ret, g.x, g.y, g.z);
    std::array<uint8_t, 12> data{};
    // Each axis takes four bytes, low byte first, at offsets 0, 4 and 8; a negative reading keeps
    // its two's complement bits through the cast.
    put_le32(&data[0], static_cast<uint32_t>(scaled_sensor(g.x)));
    put_le32(&data[4], static_cast<uint32_t>(scaled_sensor(g.y)));
    put_le32(&data[8], static_cast<uint32_t>(scaled_sensor(g.z)));
    answer(m, data);
    return 0;
}

int handle_satellites_count(const Msg& m) {
    if (with_data(m)) return 0;
    const auto fix = current_fix();
    // The count has one byte in the answer, and no fix reads as 0 satellites.
    answer2(m, fix ? static_cast<uint8_t>(fix->satellites) : 0, 0);
    return 0;
}

int handle_pcba_can_test(const Msg& m) {
    // The answer repeats the request's length field and its first two data bytes, so a longer test
    // frame does not come back whole.
    echo(m);
    return 0;
}

int handle_cmd_gsensor(const Msg& m) { return answer_accelerometer(m, kBusSink); }

// ICCID, GNSS signal, position, LTE signal, module serial number, software version, LTE network,
// hardware model and the communication mode are answered by the shared table.

// ---- 6: settings --------------------------------------------------------------------------------

// Report intervals, auto-lock, backup capacity and backup model are answered by the shared table.

// The threshold in force is the answer: the new one when the setting accepted it, else the previous.
int handle_cmd_sleep_interval(const Msg& m) {
    // Read before anything is written, because a refused value is answered with it.
    const int previous = get_lowpower_threshold();
    if (!with_data(m)) {
        answer_u16(m, previous);
        return 0;
    }
    if (m.data.size() < 2) return -1;
    const int v = get_le16(m.data, 0);
    // With 20 in force and 30 asked for, the answer is 30 when the setter returns nonzero and 20
    // when it returns 0, so the sender compares the answer with its request.
    answer_u16(m, set_lowpower_threshold(v) ? v : previous);
    return 0;
}

int handle_cmd_order_number(const Msg& m) {
    if (!with_data(m)) {
        std::array<char, 64> text{};
        get_order_number(text.data());
        std::array<uint8_t, kOrderNumberAnswer> data{};
        // The answer has 21 data bytes whatever the text's length: a 10-character number is
        // followed by 11 zeros, and a longer text is cut at 21.
        std::copy_n(text.begin(), std::min(strlen(text.data()), data.size()), data.begin());
        answer(m, data);
        return 0;
    }
    // Only the updater writes it; from anyone else, and when the store refuses the text, the answer
    // carries no data.
    if (m.src == kUpdater && m.dst == kBox && store_text_setting(m, set_order_number)) {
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
    // The profile is judged by the host's length alone: 15 characters still give 0 and 16 give 1.
    // A new test host with a longer name would therefore be reported as official.
    return strnlen(conf.hostip, sizeof conf.hostip) > kBrokerShortHostMax ? 1 : 0;
}

int handle_cmd_url(const Msg& m) {
    const auto profile = current_broker_profile();
    if (!with_data(m)) {
        answer2(m, profile ? *profile : kProfileUnreadable, 0);
        return 0;
    }
    const uint8_t wanted = m.data[0];
    // When the current broker cannot be read, 0xFF takes its place. It matches neither 0 nor 1, so
    // a request for either profile is carried out instead of being taken as already in force.
    if (wanted == profile.value_or(kProfileUnknown)) {
        answer2(m, wanted, 0);
        return 0;
    }
    mlog(LOG_DEBUG, "ready_to_update_profile \r");
    mqtt_conf chosen{};
    // Zero picks the test broker and any other value the official one. When that address cannot be
    // read, the broker in force is not touched.
    const int readable = wanted != 0 ? get_official_mqttinfo(&chosen) : get_test_mqttinfo(&chosen);
    if (!readable) {
        answer2(m, kProfileUnreadable, 0);
        return 0;
    }
    // A pair the store refuses is answered as unreadable; the broker in force stays.
    answer2(m, set_broker_address(chosen.hostip, chosen.port, false, BrokerChange::ON_TRIAL) == 1 ? wanted : kProfileUnreadable, 0);
    return 0;
}

// ---- 7: forwarding to the BLE microcontroller ---------------------------------------------------

int forward_dataless(const Msg& m) {
    // Only queries are passed on; a frame with data is dropped here without an answer.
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
    // The microcontroller receives the request's length field with two data bytes, 0 where
    // missing. It sees the requester as source, not the box.
    const size_t n = build_two_byte_copy(m, kBleMcu, m.src, out);
    if (n) bike_bus_hooks().send_to_ble(out.data(), static_cast<int>(n));
    return 0;
}

int handle_cmd_ble_name(const Msg& m) {
    if (!with_data(m)) return -1;
    // The name goes on in full, not as the two-byte copy the neighbouring commands use.
    forward_to_ble(m, m.data);
    return 0;
}

// ---- 8: forwarding to the phone app -------------------------------------------------------------

int forward_to_app(const Msg& m) {
    if (!with_data(m)) return -1;
    FrameBuf out{};
    // The phone sees as sender the address the frame was sent to, not the part that sent it: a
    // frame from the display to the box arrives as one from the box.
    const size_t n = build_bus_frame(kApp, m.dst, m.id, m.data, out);
    if (n) bike_bus_hooks().post_to_phone(out.data(), static_cast<int>(n));
    return 0;
}

// ---- 9: modes and updates -----------------------------------------------------------------------

int handle_factory_mode(const Msg& m) {
    if (!with_data(m)) return -1;
    // Any nonzero byte starts factory mode. Zero returns to normal from whatever mode was set
    // before, slave mode included.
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

int handle_cmd_update(const Msg& m) {
    // In normal mode the command is ignored without an answer, so the sender has to set another
    // mode first, such as factory mode.
    if (get_communication_mode() == CommunicationMode::NORMAL || !with_data(m)) return 0;
    // Stays 0 for a target the switch does not know, and that 0 is sent as the answer.
    std::array<uint8_t, 1> result{0};
    switch (m.data[0]) {
        case kUpdateBle:
            // The update runs on a thread of its own, so this handler returns at once and sends no
            // answer itself. The thread captures nothing from the frame, whose bytes may be gone
            // by the time it runs.
            start_detached_service_thread("usb-update-ble", [] { bike_bus_hooks().usb_update_ble(); });
            return 0;
        case kUpdateGd32:
            start_detached_service_thread("usb-update-gd", [] { bike_bus_hooks().usb_update_gd(); });
            return 0;
        case kUpdateOpencpu:
            // Runs inside the handler, unlike the two above, because its result is the answer's
            // data byte.
            result[0] = static_cast<uint8_t>(bike_bus_hooks().update_opencpu());
            break;
        default:
            break;
    }
    answer(m, result);
    return 0;
}

// ---- the table ----------------------------------------------------------------------------------

struct HandleItem {
    MsgId id;
    // The dispatcher ignores the result: -1 marks a frame the handler could not use and puts
    // nothing on the bus.
    int (*handler)(const Msg&);
};

// The bike bus's own answers; the shared table (box values and settings both routers answer alike)
// is looked up first.
constexpr std::array handle_item{
    // accepted and ignored
    HandleItem{MsgId::STATE, handle_ignored},                  // handle_state
    HandleItem{MsgId::BIKE_ID, handle_ignored},                // handle_bikeId
    HandleItem{MsgId::NEXT_SERVICE_TURN, handle_ignored},      // handle_nextServiceTurn
    HandleItem{MsgId::BIKE_SERVICE_REQUIRED, handle_ignored},  // handle_bikeServiceRequired
    HandleItem{MsgId::WOKEN_FOR_LORA, handle_ignored},         // handle_wokenForLoraCh
    HandleItem{MsgId::MOVEMENT_DETECTED, handle_ignored},      // handle_movementDetected
    HandleItem{MsgId::BATTERY_LEVEL, handle_ignored},          // handle_batteryLevel
    HandleItem{MsgId::ROTATION_RPM, handle_ignored},           // handle_rotationRpm
    HandleItem{MsgId::DISPLAY_CTRL, handle_ignored},           // handle_disp_ctrl
    // state updates
    HandleItem{MsgId::ODOMETER, handle_odo},
    HandleItem{MsgId::SUPPORT_LEVEL, handle_supportLevel},
    HandleItem{MsgId::RANGE, handle_odoRange},
    HandleItem{MsgId::RIDER_POWER, handle_human_pwr},
    HandleItem{MsgId::MOTOR_POWER, handle_motor_pwr_out},
    HandleItem{MsgId::ERROR, handle_error},
    HandleItem{MsgId::DISPLAY_STATUS, handle_disp_status},
    HandleItem{MsgId::BATTERY_CHARGING, handle_main_battery_charging},
    // answers for pending exchanges
    HandleItem{MsgId::SOFTWARE_VERSION, handle_softWareVersion},
    HandleItem{MsgId::SERIAL_NUMBER, handle_serialnumber},
    HandleItem{MsgId::HARDWARE_VERSION, catch_to_box},   // handle_hardwareVersion
    HandleItem{MsgId::HMI_UART_PROTOCOL, catch_to_box},  // handle_configHmiUartProtocol
    HandleItem{MsgId::MOTOR_LIGHT, handle_cmd_motor_light},
    HandleItem{MsgId::MOTOR_LOCK, handle_cmd_motor_lock},
    HandleItem{MsgId::SYSTEM_STATUS, handle_sys_status},
    HandleItem{MsgId::BRANCH, catch_to_box},                    // handle_cmd_branch
    HandleItem{MsgId::BATTERY_MANUFACTURER, catch_to_box},      // handle_battery_manufacturer
    HandleItem{MsgId::BATTERY_MODEL, catch_to_box},             // handle_battery_model
    HandleItem{MsgId::BATTERY_MANUFACTURE_DATE, catch_to_box},  // handle_battery_manufacture_date
    HandleItem{MsgId::BATTERY_FULL_CAPACITY, catch_to_box},     // handle_full_capacity
    HandleItem{MsgId::BATTERY_CYCLE_COUNT, catch_to_box},       // handle_battery_cycle_count
    HandleItem{MsgId::BATTERY_LAST_CHARGE, catch_to_box},       // handle_battery_last_charge
    HandleItem{MsgId::BATTERY_HEALTH, catch_to_box},            // handle_battery_health_degree
    HandleItem{MsgId::BATTERY_TEMPERATURE, handle_pack_value},  // handle_battery_temperature
    HandleItem{MsgId::BATTERY_VOLTAGE, handle_pack_value},      // handle_battery_pack_voltage
    HandleItem{MsgId::BATTERY_CURRENT, handle_pack_value},      // handle_battery_real_current
    HandleItem{MsgId::BATTERY_REMAINING, handle_pack_value},    // handle_left_capacity
    HandleItem{MsgId::BATTERY_SOC, handle_battery_soc},
    HandleItem{MsgId::SKIP_PASSWORD, catch_from_display_or_hub_lock},  // handle_display_skip_password
    HandleItem{MsgId::HUB_LOCK_KEY, [](const Msg& m) { return bike_bus_hooks().hub_lock_answer(m); }},
    // address-dependent
    HandleItem{MsgId::BOOT_VERSION, handle_bootVersion},
    HandleItem{MsgId::BOOT_MESSAGE, handle_bootMessage},
    HandleItem{MsgId::GD32_APP_VERSION, handle_cmd_gd_version},   // handle_cmd_gd_app_version
    HandleItem{MsgId::GD32_BOOT_VERSION, handle_cmd_gd_version},  // handle_cmd_gd_boot_version
    HandleItem{MsgId::SLAVE_MASTER_MODE, handle_slave_master_mode},
    HandleItem{MsgId::MODEL, handle_cmd_model_msg},
    // box information the phone app gets otherwise
    HandleItem{MsgId::IMEI, handle_cmd_imei_msg},
    HandleItem{MsgId::GYROSCOPE, handle_cmd_gyroscope},
    HandleItem{MsgId::SATELLITES, handle_satellites_count},
    HandleItem{MsgId::ACCELEROMETER, handle_cmd_gsensor},
    HandleItem{MsgId::CAN_TEST, handle_pcba_can_test},
    // settings the phone app treats otherwise, and the broker profile
    HandleItem{MsgId::LOW_POWER_THRESHOLD, handle_cmd_sleep_interval},
    HandleItem{MsgId::ORDER_NUMBER, handle_cmd_order_number},
    HandleItem{MsgId::BROKER_PROFILE, handle_cmd_url},
    // to the BLE microcontroller
    HandleItem{MsgId::BACKUP_VOLTAGE, forward_dataless},     // handle_cmd_battery_voltage
    HandleItem{MsgId::BLE_APP_VERSION, forward_dataless},    // handle_cmd_ble_app_version
    HandleItem{MsgId::BLE_MAC, forward_dataless},            // handle_cmd_ble_mac
    HandleItem{MsgId::BLE_EEPROM, forward_dataless},         // handle_cmd_ble_eeprom
    HandleItem{MsgId::BLE_CONNECT, forward_dataless},        // handle_cmd_ble_connect
    HandleItem{MsgId::KEY_LINE, forward_two_bytes},          // handle_cmd_acc_io_status
    HandleItem{MsgId::BACKUP_CHARGING, forward_two_bytes},   // handle_cmd_battery_charging
    HandleItem{MsgId::BLE_NAME, handle_cmd_ble_name},
    // to the phone app
    HandleItem{MsgId::APP_CTRL, forward_to_app},    // handle_app_ctrl
    HandleItem{MsgId::APP_STATUS, forward_to_app},  // handle_app_status
    // modes and updates
    HandleItem{MsgId::FACTORY_MODE, handle_factory_mode},
    HandleItem{MsgId::UPDATE, handle_cmd_update},
};

// The dispatcher stops at the first match, so a second row with the same id would never run.
static_assert(ids_unique(handle_item), "message ids of the handler table must be unique");
static_assert(leaves_shared_ids(handle_item), "an id of the shared answers would never reach this table");
// 65 rows above and 15 shared ids. Adding or removing a message on either side means changing this
// number too.
static_assert(handle_item.size() + kSharedAnswerIds.size() == 80, "the bike bus answers 80 ids");

}  // namespace

// Longitude comes first and latitude second, four bytes each, low byte first. The shared position
// answer calls this through kBusSink, and only when there is a fix.
void pack_box_position(const iot_gps_info& fix, std::span<uint8_t, 8> out) {
    put_le32(&out[0], scaled_coordinate(fix.longitude));
    put_le32(&out[4], scaled_coordinate(fix.latitude));
}

void dev_GD32_recv_handler(const char* frame, int len) {
    if (frame == nullptr || len <= 0) return;
    const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(frame), static_cast<size_t>(len));
    const ConsoleBatch after_the_answer;  // the frame's lines go out in one write once it is served
    // Dumped before the frame is checked, so the log also shows the ones dropped below.
    dhex("--->>> GD32_recv <<<---", frame, len);
    const auto m = as_msg(raw);
    // An incomplete or invalid frame is dropped without an answer; the handlers can rely on its
    // fields having been parsed.
    if (!m) return;
    mlog(LOG_DEBUG, "## msg_id =%x \r\n", wire(m->id));
    // The shared table goes first, and its ids end here even if nothing was sent. The assertion on
    // leaves_shared_ids keeps the two tables from claiming the same id.
    if (answer_shared(*m, kBusSink)) return;
    const auto item = std::find_if(handle_item.begin(), handle_item.end(),
                                   [id = m->id](const HandleItem& h) { return h.id == id; });
    // An id in neither table has no effect beyond the log lines above.
    if (item != handle_item.end()) item->handler(*m);
}
