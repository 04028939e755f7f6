// Wake events of the module's power manager and alarm timers.
#pragma once

#include <ctime>

inline constexpr const char* kWakeFifoPath = "/tmp/wakemsgid_fifo";

enum nx_wake_event : int {
    NX_MDM_WAKEUP_NEW_SMS = 1,
    NX_MDM_VOICE_NEW_CALL = 2,
    NX_MDM_VOICE_CALL_END = 3,
    NX_MDM_MCU_GPIO_SUSPEND = 4,
    NX_MDM_MCU_GPIO_RESUME = 5,
    NX_MDM_RTC_ALARM = 6,
};

using nx_wake_handler_t = void (*)(int event_id);
using nx_timer_handler_t = void (*)(int value);

// Makes the FIFO when missing and starts the thread that hands each id written into it to `handler`.
int NX_Lpm_Init(nx_wake_handler_t handler);

// A timer whose expiry runs handler(value) on a thread of its own: first after `seconds`, then every
// `seconds` when `periodic` is 1. The box uses the boot-time alarm clock, which also wakes it from
// suspend; a host has no suspend and uses the monotonic clock, with the seconds in device time.
int NX_Posix_Timer_Enable(timer_t* id, nx_timer_handler_t handler, int value, int seconds, int periodic);
