/*
 * Arms, feeds and stops the microcontroller's ping watchdog by writing small control frames to its
 * line. Callers switch it through iot_ctl_mcu_watchdog, and rk820_timer adds the periodic pings.
 * The two share one atomic flag that tells whether pings are due.
 */
#include "power/rx820_handle.h"

#include <atomic>

#include "ble/usart_mcu_handle.h"
#include "platform/platform.h"

namespace {

constexpr unsigned kEnableAfterTimeoutMs = 500;
constexpr unsigned kPingSpacingMs = 100;

// Written by the sleep-cycle threads, read by the periodic pinger.
std::atomic<int> mPing_enable{0};

int send_watchdog(uint8_t command, uint16_t value) {
    const auto frame = build_watchdog_frame(command, value);
    write_data_to_mcu(frame.data(), static_cast<int>(frame.size()));
    return 1;
}

}  // namespace

std::array<uint8_t, kWatchdogFrameSize> build_watchdog_frame(uint8_t command, uint16_t value) {
    // High byte first, so kPingValue 60 goes out as 00 3C.
    const std::array<uint8_t, 3> params{command, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
    std::array<uint8_t, kWatchdogFrameSize> frame{};
    build_mcu_ctl_frame(static_cast<uint8_t>(McuCtlCommand::WATCHDOG), params, frame);
    return frame;
}

int ping_set_timeout() { return send_watchdog(kPingSetTimeout, kPingValue); }
int ping_enable() { return send_watchdog(kPingEnable, kPingValue); }
int ping_disable() { return send_watchdog(kPingDisable, kPingDisableValue); }
int ping_timer() { return send_watchdog(kPingTimer, kPingValue); }

int mcu_ping_init() {
    ping_set_timeout();
    platform::clock::sleep_ms(kEnableAfterTimeoutMs);
    ping_enable();
    mPing_enable.store(1);
    return 1;
}

// Switching on holds the calling thread for about 700 ms: 500 before the enable command, then 100
// before each of two pings.
int iot_ctl_mcu_watchdog(int on) {
    if (on) {
        mcu_ping_init();
        platform::clock::sleep_ms(kPingSpacingMs);
        ping_timer();
        platform::clock::sleep_ms(kPingSpacingMs);
        ping_timer();
    } else {
        // Cleared before the disable command goes out, so a periodic ping that checks the flag
        // from here on sends nothing.
        mPing_enable.store(0);
        ping_disable();
    }
    return 1;
}

int get_ping_status() { return mPing_enable.load(); }

int rk820_timer() {
    if (mPing_enable.load() == 1) ping_timer();
    return 1;
}

int init_rx820() { return 1; }
