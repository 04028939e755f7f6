// Bike control requests: bike power through the key line and the display, motor lock, light,
// display password skip, motor serial number, and the fire-and-forget theft and battery commands.
#include <array>
#include <optional>
#include <span>

#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_state.h"
#include "bikebus/usart_lock_handle_ctrl.h"
#include "bikebus/bike_hooks.h"
#include "support/low_power_status.h"
#include "serial/message_ids.h"
#include "support/nuvix_common.h"

namespace {

constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kBattery1 = NodeAddress::BATTERY1;

constexpr MsgId kIdSystemPower = MsgId::SYSTEM_STATUS;
constexpr MsgId kIdMotorLock = MsgId::MOTOR_LOCK;
constexpr MsgId kIdLight = MsgId::MOTOR_LIGHT;
constexpr MsgId kIdSkipPassword = MsgId::SKIP_PASSWORD;
constexpr MsgId kIdMotorSerial = MsgId::SERIAL_NUMBER;
constexpr MsgId kIdTheft = MsgId::THEFT;
constexpr MsgId kIdStateOfCharge = MsgId::BATTERY_SOC;
constexpr MsgId kIdStandbyTime = MsgId::BATTERY_STANDBY_TIME;

// The display broadcasts these in data byte 0 of 0xF107 once the bike has switched.
constexpr uint8_t kSystemPowerOn = 2;
constexpr uint8_t kSystemPowerOff = 0;

// Each attempt is a key-line request followed by a wait of up to kPowerAnswerS for the display's
// broadcast.
constexpr int kPowerAttempts = 3;
constexpr int kPowerAnswerS = 5;
constexpr unsigned kLowPowerBusSettleS = 5;  // the reopened link needs a moment before the request
constexpr int kSwitchAttempts = 10;
constexpr int kSwitchAnswerS = 1;
constexpr size_t kMotorSerialMax = 24;

constexpr std::array<uint8_t, 2> kTheftData{0x01, 0x00};
constexpr std::array<uint8_t, 4> kMainPowerOutData{kSystemPowerOn, 0x00, 0x00, 0x00};

using Frame = std::array<uint8_t, kFrameOverhead + kMotorSerialMax>;
using Answer = std::array<uint8_t, kRequestAnswerSize>;

// The array is sized for the longest request built here, the 24-byte motor serial; len tells how
// much of it is the frame and is what gets sent.
struct Built {
    Frame bytes{};
    int len = 0;
};

Built build(NodeAddress dst, NodeAddress src, MsgId id, std::span<const uint8_t> data = {}) {
    Built f;
    f.len = static_cast<int>(build_bus_frame(dst, src, id, data, f.bytes));
    return f;
}

MsgId answer_id(const Answer& a) { return frame_id(a); }

// One exchange; the answer's first data byte when it carries the awaited id.
std::optional<uint8_t> exchange(const Built& f, MsgId id, int timeout_s) {
    Answer answer{};
    if (request_lock_com(id, f.bytes.data(), f.len, timeout_s, answer.data()) == 0) return std::nullopt;
    // The id is compared once more, so a frame of another kind in the buffer is not read as a
    // state.
    if (answer_id(answer) != id) return std::nullopt;
    return answer[kFrameDataOffset];
}

// Asks for the release a second time when the first is not confirmed with 1. After two failures
// there is only the log line; the caller's result does not change.
void release_key_line() {
    if (bike_bus_hooks().ble_key_line(0) == 1) return;
    if (bike_bus_hooks().ble_key_line(0) == 1) return;
    mlog(LOG_ERROR, "## set_key_line_failed \r");
}

// Lock, light and password skip: the same request until the part answers with the state asked for.
int request_switch(NodeAddress dst, MsgId id, const uint8_t* body, uint16_t* result, void (*store_bit)(int)) {
    // The body must hold at least two bytes; both are sent, but only the first is compared with
    // the answer.
    const std::array<uint8_t, 2> data{body[0], body[1]};
    const Built f = build(dst, kBox, id, data);
    uint16_t done = 0;
    for (int attempt = 0; attempt < kSwitchAttempts; ++attempt) {
        const auto state = exchange(f, id, kSwitchAnswerS);
        // An answer with the other state is not a success and costs an attempt. With p0 = 1, an
        // answer of 0 makes the loop send the same frame again, and an answer of 1 ends it.
        if (state && *state == data[0]) {
            // Null for the password skip, which has no status bit to keep.
            if (store_bit) store_bit(*state & 1);
            done = 1;
            break;
        }
    }
    if (result) *result = done;
    return done;
}

}  // namespace

int get_ctrl_ecu_info(const uint8_t* body, uint16_t* result) {
    // Without a body nothing is sent and the result slot is left as it was.
    if (!body) return 0;
    const uint8_t wanted = body[0];
    if (low_power_on()) {
        // The bus has to be open and its reader running before the exchange below, since the
        // display's answer comes in through the reader.
        open_lock_uart_task();
        com_uart_read_thread_create();
        platform::clock::sleep_s(kLowPowerBusSettleS);
    }
    // A bike already in the wanted state gets no key press and reports success at once.
    if (get_BikeOnStatus() == wanted) {
        if (result) *result = 1;
        return 1;
    }

    const uint8_t confirming = wanted != 0 ? kSystemPowerOn : kSystemPowerOff;
    // Must be set before the exchange: handle_sys_status hands over only a broadcast whose first
    // byte equals this value. For p0 = 1 it is 2, so a broadcast of 0 is not caught and the wait
    // goes on until a 2 arrives or the time runs out.
    set_system_power(confirming);
    const Built f = build(kDisplay, kBox, kIdSystemPower);
    uint16_t done = 0;
    for (int attempt = 0; attempt < kPowerAttempts && !done; ++attempt) {
        // The key line presses the bike's power key; the display then tells the new state.
        if (bike_bus_hooks().ble_key_line(1) != 1) continue;
        const auto state = exchange(f, kIdSystemPower, kPowerAnswerS);
        if (state && *state == confirming) {
            set_BikeOnStatus(wanted != 0);
            done = 1;
        }
    }
    // Done on success and failure alike, so that the switching state and the pressed key do not
    // outlast this request.
    set_system_power(kSystemPowerIdle);
    release_key_line();
    if (result) *result = done;
    return done;
}

int get_ctrl_lock_info(const uint8_t* body, uint16_t* result) {
    return body ? request_switch(kMotor, kIdMotorLock, body, result, set_MotorLockStatus) : 0;
}

int get_ctrl_light_info(const uint8_t* body, uint16_t* result) {
    return body ? request_switch(kDisplay, kIdLight, body, result, set_MotorLightStatus) : 0;
}

int ctrl_display_skip_password_input(const uint8_t* body, uint16_t* result) {
    return body ? request_switch(kDisplay, kIdSkipPassword, body, result, nullptr) : 0;
}

int cfg_motor_sn(const uint8_t* sn, int len) {
    // Exactly 24 bytes still pass. A null pointer is accepted only with length 0, which sends the
    // request without data.
    if (len < 0 || static_cast<size_t>(len) > kMotorSerialMax || (len > 0 && !sn)) return 0;
    const Built f = build(kMotor, kBox, kIdMotorSerial, {sn, static_cast<size_t>(len)});
    write_data_to_GD(f.bytes.data(), f.len);
    // Means that the frame was handed to the link; the motor's answer is not awaited.
    return 1;
}

// Reached by nothing: the wheel-hub lock has its own encrypted exchange.
int get_ctrl_wheelHubLock_info(const uint8_t*, uint16_t*) { return 0; }

void Notify_Bike_Of_Steal() {
    const Built f = build(kMotor, kBox, kIdTheft, kTheftData);
    dev_send_to_GD32(f.bytes.data(), f.len);
}

// The return value is that of the send. The charge itself arrives later as a frame of its own,
// which handle_battery_soc records.
int read_battery_soc(uint8_t address) {
    const Built f = build(static_cast<NodeAddress>(address), kBox, kIdStateOfCharge);
    return dev_send_to_GD32(f.bytes.data(), f.len);
}

int enable_mainpower_out() {
    // The source is the display, not the box, so the battery sees a power-on request that comes
    // from the display.
    const Built f = build(kBattery1, kDisplay, kIdSystemPower, kMainPowerOutData);
    dev_send_to_GD32(f.bytes.data(), f.len);
    return 0;
}

int set_bms_standby_time(int time) {
    // Low byte first: 300 is sent as 2C 01. Bits above the lowest 16 are dropped.
    const std::array<uint8_t, 2> data{static_cast<uint8_t>(time & 0xFF), static_cast<uint8_t>((time >> 8) & 0xFF)};
    const Built f = build(kBattery1, kBox, kIdStandbyTime, data);
    dev_send_to_GD32(f.bytes.data(), f.len);
    return 1;
}
