// Control frames towards the BLE microcontroller, the key line, the sleep notification and the
// version ping.
#include <array>

#include "bikebus/usart_lock_handle_query.h"
#include "ble/mcu_frame.h"
#include "ble/usart_mcu_handle.h"
#include "config/iot_config.h"
#include "support/nuvix_common.h"
#include "support/nuvix_string.h"

namespace {

constexpr std::array<uint8_t, 7> kMacRequestParams{};
constexpr std::array<uint8_t, 1> kDisconnectParams{0x01};
constexpr std::array<uint8_t, 1> kRebootParams{0x02};

constexpr int kKeyLineTries = 5;
constexpr int kSleepTries = 3;
constexpr size_t kBleVersionSize = 4;

// The two fixed key-line frames: p set sends data [0, 0], p clear sends data [1, 0].
constexpr std::array<uint8_t, 12> kKeyLineSetFrame{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03};
constexpr std::array<uint8_t, 12> kKeyLineClearFrame{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03};

// Builds into a buffer sized for the largest forward, 200 data bytes plus 6 of overhead; a frame
// that does not fit gives 0. Otherwise the result is the 1 of write_data_to_mcu, which only logs a
// short write, so it means the frame was built and handed to the line, not that all of it left.
int send_ctl(McuCtlCommand command, std::span<const uint8_t> params) {
    std::array<uint8_t, kForwardMax + kMcuCtlOverhead> frame{};
    const size_t n = build_mcu_ctl_frame(static_cast<uint8_t>(command), params, frame);
    if (n == 0) return 0;
    return write_data_to_mcu(frame.data(), static_cast<int>(n));
}

// A BusFrame to the BLE microcontroller from the box.
template <size_t N>
size_t ble_request(MsgId id, std::span<const uint8_t> data, std::array<uint8_t, N>& out) {
    return build_bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, id, data,
                           out);
}

}  // namespace

// ---- control frames -----------------------------------------------------------------------------

int forward_date_lte2bt(const void* data, int len) {
    // A negative length has to be refused before the cast, which would turn it into a huge size.
    if (data == nullptr || len <= 0 || static_cast<size_t>(len) > kForwardMax) return 0;
    return send_ctl(McuCtlCommand::FORWARD, {static_cast<const uint8_t*>(data), static_cast<size_t>(len)});
}

int get_bt_mac_info_cmd() { return send_ctl(McuCtlCommand::MAC_REQUEST, kMacRequestParams); }

int disconnect_bt_device() { return send_ctl(McuCtlCommand::DISCONNECT, kDisconnectParams); }

int reboot_bt_device() {
    const int result = send_ctl(McuCtlCommand::REBOOT, kRebootParams);
    mlog(LOG_DEBUG, "%d/%s --------ok\n", __LINE__, __func__);
    return result;
}

// ---- key line, sleep notification, version ------------------------------------------------------

int notify_ble_ctl_key_line(int v) {
    // Only the low byte of v travels, and the answer is compared with that byte, so 256 would
    // count as 0.
    const std::array<uint8_t, 2> data{static_cast<uint8_t>(v), 0};
    std::array<uint8_t, kFrameOverhead + 2> frame{};
    const size_t len = ble_request(kIdKeyLine, data, frame);
    std::array<uint8_t, kMcuAnswerSize> answer{};
    // Each exchange waits up to 2 seconds for its answer, so a silent microcontroller holds the
    // caller for about 10 seconds.
    for (int attempt = 0; attempt < kKeyLineTries; ++attempt) {
        const int n = request_mcu_data(kIdKeyLine, frame.data(), static_cast<int>(len), answer.data());
        if (n == 0) {
            mlog(LOG_DEBUG, "not response \r");
            continue;
        }
        const MsgId id = frame_id(answer);
        // An answer without data confirms nothing: its checksum sits where the data would start.
        // With v = 1 the loop ends early only on an answer whose first data byte is 1; any other
        // answer uses up a try.
        const bool has_data = answer[kFrameLenOffset] != 0 || answer[kFrameLenOffset + 1] != 0;
        if (id == kIdKeyLine && has_data && answer[kFrameDataOffset] == data[0]) return 1;
    }
    return 0;
}

int set_power_key_line(int p) {
    // Both frames carry a ready-made checksum, so changing a data byte means changing the checksum
    // bytes too. Nothing waits for an answer here.
    const auto& frame = p != 0 ? kKeyLineSetFrame : kKeyLineClearFrame;
    dev_send_to_bluetooth(frame.data(), static_cast<int>(frame.size()));
    return 0;
}

int notify_ble_ready_to_sleep() {
    const auto threshold = static_cast<uint16_t>(get_lowpower_threshold());
    // Low byte first: a threshold of 300 is 0x012C and goes out as 0x2C, 0x01.
    const std::array<uint8_t, 2> data{static_cast<uint8_t>(threshold & 0xFF), static_cast<uint8_t>(threshold >> 8)};
    std::array<uint8_t, kFrameOverhead + 2> frame{};
    const size_t len = ble_request(kIdReadyToSleep, data, frame);
    std::array<uint8_t, kMcuAnswerSize> answer{};
    for (int attempt = 0; attempt < kSleepTries; ++attempt) {
        // Any answer with the awaited id ends the loop; unlike for the key line, its data is not
        // looked at.
        if (request_mcu_data(kIdReadyToSleep, frame.data(), static_cast<int>(len), answer.data()) > 0) return 1;
        mlog(LOG_DEBUG, "not response \r");
    }
    return 0;
}

int ping_ble_status() {
    std::array<uint8_t, kBleVersionSize> version{};
    version.fill(0xFF);
    return get_extra_ble_info_t(version.data());
}
