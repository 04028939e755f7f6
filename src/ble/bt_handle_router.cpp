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

#include "bikebus/usart_lock_handle_msgs.h"
#include "bikebus/usart_lock_handle_state.h"
#include "bikebus/usart_lock_handle_answers.h"
#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "platform/system_actions.h"
#include "support/device_api.h"
#include "support/nuvix_common.h"

namespace {

constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kApp = NodeAddress::APP;
constexpr NodeAddress kBleMcu = NodeAddress::BLE_MCU;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kHubLock = NodeAddress::HUB_LOCK;

constexpr size_t kImeiMinLength = 10;
constexpr size_t kTextMax = 63;  // texts stored in settings
constexpr uint8_t kUrlUnavailable = 2;
constexpr double kCoordinateScale = 1000000.0;
constexpr size_t kFrameBufSize = kFrameMaxReceived + kFrameOverhead;
constexpr size_t kPositioningBufSize = 256;
constexpr size_t kUrlTextSize = kBrokerHostMax + 1 + 8;  // host, ':', a 16-bit port

using FrameBuf = std::array<uint8_t, kFrameBufSize>;

std::optional<Msg> msg_of(const void* frame, int len) {
    if (frame == nullptr || len <= 0) return std::nullopt;
    return as_msg(std::span<const uint8_t>(static_cast<const uint8_t*>(frame), static_cast<size_t>(len)));
}

// The app gets signed coordinates: west and south stay negative.
int32_t scaled_coordinate(double degrees) { return static_cast<int32_t>(std::lround(degrees * kCoordinateScale)); }

// The first two data bytes; missing ones are 0 rather than read from beyond the frame.
std::array<uint8_t, 2> first_two(const Msg& m) {
    std::array<uint8_t, 2> out{};
    std::copy_n(m.data.begin(), std::min<size_t>(m.data.size(), 2), out.begin());
    return out;
}

// ---- sending ------------------------------------------------------------------------------------

// Answers go back to the requester through the phone-app channel, to any request; identity values
// the modem cannot give get no answer; positions are signed.
constexpr ReplySink kPhoneSink{post_BlePackageProtocol, false, true, pack_app_position};

void post_to_app(NodeAddress dst, NodeAddress src, MsgId id, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(dst, src, id, data, out);
    if (n) post_BlePackageProtocol(out.data(), static_cast<int>(n));
}

void send_ble(NodeAddress dst, NodeAddress src, MsgId id, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(dst, src, id, data, out);
    if (n) dev_send_to_bluetooth(out.data(), static_cast<int>(n));
}

void send_gd32(NodeAddress dst, NodeAddress src, MsgId id, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(dst, src, id, data, out);
    if (n) dev_send_to_GD32(out.data(), static_cast<int>(n));
}

void answer(const Msg& m, std::span<const uint8_t> data) { reply(m, kPhoneSink, data); }

void answer2(const Msg& m, uint8_t a, uint8_t b) {
    const std::array<uint8_t, 2> data{a, b};
    answer(m, data);
}

void answer_u16(const Msg& m, int value) { reply_u16(m, kPhoneSink, value); }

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

// The app's 0xF40C is the accelerometer (the bike bus's is the gyroscope).
int handle_gyroscope(const Msg& m) { return answer_accelerometer(m, kPhoneSink); }

int handle_model_msg(const Msg& m) {
    answer(m, text_bytes(kBoxModelText));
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

// ---- 2: settings --------------------------------------------------------------------------------
// Report intervals, auto-lock, backup capacity and backup model are answered by the shared table.

// Written from any source; read back in its own length.
int handle_order_number(const Msg& m) {
    if (with_data(m)) {
        // A text the store refuses is answered without data.
        if (store_text_setting(m, set_order_number))
            answer(m, m.data);
        else
            answer(m, {});
        return 0;
    }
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
    const int v = get_le16(m.data, 0);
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
    // Both broker records or neither: an address the store refuses is answered as unavailable and
    // the box keeps running on the broker it has.
    if (set_broker_address(host.data(), port, true, BrokerChange::ON_TRIAL) != 1) {
        answer2(m, kUrlUnavailable, 0);
        return 0;
    }
    // The answer is on the line before the restart, which does not return.
    answer(m, m.data);
    mlog(LOG_DEBUG, "ready to restart \r");
    reboot_system_when_safe("server change", 0);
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
    with_records([&](BikeRecords& r) { r.box_battery.backup_voltage = mv; });
    mlog(LOG_DEBUG, "## battery_pack_voltage: %d  \r\n", mv);
    return 0;
}

int store_phone_connection(const Msg& m) {
    set_iot_ble_proto_info(m.data[0]);
    return 0;
}

int store_backup_charging(const Msg& m) {
    const uint8_t charging = m.data[0] == 1 ? 1 : 0;
    with_records([&](BikeRecords& r) { r.box_battery.backup_charging = charging; });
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
        uint8_t status = 0;
        status = bike_records().box_battery.main_status;
        answer2(m, status, 0);
    } else if (m.src == kBleMcu) {
        if (with_data(m)) with_records([&](BikeRecords& r) { r.box_battery.main_status = m.data[0]; });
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
    MsgId id;
    int (*handler)(const Msg&);
};

// The phone-app router's own answers; the shared table (box values and settings both routers answer
// alike) is looked up first.
constexpr std::array ble_handle_item{
    // box values
    BleHandleItem{MsgId::IMEI, handle_imei_msg},
    BleHandleItem{MsgId::GYROSCOPE, handle_gyroscope},
    BleHandleItem{MsgId::MODEL, handle_model_msg},
    BleHandleItem{MsgId::POSITIONING_INFO, handle_positioning_info},
    BleHandleItem{MsgId::NETWORK_STANDARD, handle_network_standard},
    // settings the bike bus treats otherwise
    BleHandleItem{MsgId::ORDER_NUMBER, handle_order_number},
    BleHandleItem{MsgId::LOW_POWER_THRESHOLD, handle_sleep_interval},
    // broker address
    BleHandleItem{MsgId::BROKER_ADDRESS, handle_url_msg},
    // BLE-microcontroller values and forwarding
    BleHandleItem{MsgId::BACKUP_VOLTAGE, handle_battery_voltage},
    BleHandleItem{MsgId::KEY_LINE, handle_acc_io_status},
    BleHandleItem{MsgId::MAIN_BATTERY_STATUS, handle_main_battery_status},
    BleHandleItem{MsgId::BLE_APP_VERSION, handle_ble_app_version},
    BleHandleItem{MsgId::BLE_MAC, handle_ble_mac},
    BleHandleItem{MsgId::BLE_EEPROM, handle_ble_eeprom},
    BleHandleItem{MsgId::BLE_CONNECT, handle_ble_connect},
    BleHandleItem{MsgId::BACKUP_CHARGING, handle_battery_charging},
    BleHandleItem{MsgId::POWER_ON_OFF, handle_power_on_off},
    BleHandleItem{MsgId::GD32_APP_VERSION, handle_gd_app_version},
    BleHandleItem{MsgId::BLE_NAME, forward_with_data},         // handle_ble_name
    BleHandleItem{MsgId::BLE_NAME_PREFIX, forward_with_data},  // handle_ble_prefix_name
};

static_assert(ids_unique(ble_handle_item), "message ids of the phone-app table must be unique");
static_assert(leaves_shared_ids(ble_handle_item), "an id of the shared answers would never reach this table");
static_assert(ble_handle_item.size() + kSharedAnswerIds.size() == 35, "the phone app is answered for 35 ids");

bool host_char(uint8_t c) { return c >= 0x20 && c <= 0x7A && c != '*'; }

// ---- what the line may put on the bike bus ------------------------------------------------------
// The app's own requests go out as the app sent them, and the chip's answers to bike-bus requesters
// go out from the box. The bootloader messages belong to the box's update jobs, and the wheel-hub
// lock's key agreement and lock command to the host: neither is the phone's to drive, whatever
// source the frame claims. The display's password skip shares the lock command's id and stays.
bool bus_frame_allowed(const Msg& m) {
    if (m.dst == kHubLock || m.id == MsgId::BOOT_MESSAGE || m.id == MsgId::HUB_LOCK_KEY) return false;
    return m.id != MsgId::HUB_LOCK_COMMAND || m.dst == kDisplay;
}

}  // namespace

void pack_app_position(const iot_gps_info& fix, std::span<uint8_t, 8> out) {
    put_le32(&out[0], static_cast<uint32_t>(scaled_coordinate(fix.longitude)));
    put_le32(&out[4], static_cast<uint32_t>(scaled_coordinate(fix.latitude)));
}

int get_lock_url_info(const uint8_t* text, int len, char* host, int* port) {
    if (text == nullptr || len <= 0 || host == nullptr || port == nullptr) return 0;
    const std::string_view s(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > kBrokerHostMax) return 0;
    const std::string_view h = s.substr(0, colon);
    const std::string_view p = s.substr(colon + 1);
    if (!std::all_of(h.begin(), h.end(), [](char c) { return host_char(static_cast<uint8_t>(c)); })) return 0;
    if (!broker_host_valid(h)) return 0;  // a name or an address, nothing else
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
    const auto m = msg_of(frame, len);
    if (!m) return;
    if (m->dst == kApp) {
        // The chip measures the backup voltage most significant byte first; the app reads it the other way.
        if (m->id == MsgId::BACKUP_VOLTAGE) {
            const auto v = first_two(*m);
            const std::array<uint8_t, 2> swapped{v[1], v[0]};
            post_to_app(m->dst, kBox, m->id, swapped);
        } else {
            post_to_app(m->dst, kBox, m->id, m->data);
        }
    } else if (m->src != kApp && m->src != kBleMcu) {
        mlog(LOG_DEBUG, "frame %04x for %02x from source %02x dropped: the line speaks for the app (4) and the chip (7) only\r\n",
             wire(m->id), wire(m->dst), wire(m->src));
    } else if (!bus_frame_allowed(*m)) {
        mlog(LOG_DEBUG, "frame %04x for %02x from source %02x dropped: not the phone's to send\r\n", wire(m->id), wire(m->dst),
             wire(m->src));
    } else if (m->src == kApp) {
        dev_send_to_GD32(frame, len);
    } else {
        send_gd32(m->dst, kBox, m->id, m->data);
    }
}

void local_OpenCPU_frame(const char* frame, int len) {
    const auto m = msg_of(frame, len);
    if (!m) return;
    mlog(LOG_DEBUG, "## ble_msg_id =%x \r\n", wire(m->id));
    if (answer_shared(*m, kPhoneSink)) return;
    const auto item = std::find_if(ble_handle_item.begin(), ble_handle_item.end(),
                                   [id = m->id](const BleHandleItem& h) { return h.id == id; });
    if (item != ble_handle_item.end()) item->handler(*m);
}

void router_ble_data(const void* frame, int len) {
    const auto m = msg_of(frame, len);
    if (!m || m->src == kBox) return;
    if (m->id == MsgId::GD32_APP_VERSION)
        post_to_app(m->dst, kBox, m->id, m->data);
    else
        post_BlePackageProtocol(frame, len);
}
