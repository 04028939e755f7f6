// The low-power status word: set by the power manager, read by the bike bus, the BLE poller and the
// cloud link, none of which need reach into the power manager to know it.
#pragma once

// The report interval while the box is in low power, in seconds.
inline constexpr int kLowPowerReportIntervalS = 120;

// A plain status word: one writer (the power manager, under its own lock), read without a lock.
bool low_power_on();
void set_low_power_on(bool on);
