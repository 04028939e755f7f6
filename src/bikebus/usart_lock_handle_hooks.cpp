// Stand-ins for operations of the power and firmware-update subsystems that the bike bus calls.
// Each moves to its own subsystem's file when that subsystem is written.
#include "bikebus/usart_lock_handle.h"

namespace {
constexpr int kLowPowerReportIntervalS = 120;
}

int close_can_gpio() { return 1; }
int get_lowPower_status() { return 0; }
int get_low_power_report_interval() { return kLowPowerReportIntervalS; }
