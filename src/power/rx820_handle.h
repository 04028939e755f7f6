// MCU supervision: the ping watchdog of the BLE microcontroller, armed and fed over the BLE line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Watchdog sub-commands of the control frame and their values.
inline constexpr uint8_t kPingSetTimeout = 0xA0;
inline constexpr uint8_t kPingEnable = 0xB1;
inline constexpr uint8_t kPingDisable = 0xB0;
inline constexpr uint8_t kPingTimer = 0xFF;
inline constexpr uint16_t kPingValue = 60;         // time-out, enable and ping
inline constexpr uint16_t kPingDisableValue = 1;

inline constexpr size_t kWatchdogFrameSize = 9;
// 5E 00 09 FF, the sub-command, the value high byte first, the CRC-16/ARC high byte first.
std::array<uint8_t, kWatchdogFrameSize> build_watchdog_frame(uint8_t command, uint16_t value);

int ping_set_timeout();
int ping_enable();
int ping_disable();
int ping_timer();
int mcu_ping_init();
int iot_ctl_mcu_watchdog(int on);
int get_ping_status();
// One ping while the watchdog is armed; for a periodic caller outside the service.
int rk820_timer();
int init_rx820();
