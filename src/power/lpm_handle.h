// Low power, sleep and wake: the low-power mode of a parked bike, the module's sleep cycle while it runs
// from the backup battery, and the board's power and enable lines.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/platform.h"
#include "support/upcall.h"
#include "support/low_power_status.h"

// ---- low-power mode ---------------------------------------------------------------------------
// 1 when the mode is off: mode on (GNSS off, bike-bus link closed). Any other value when it is on:
// mode off (GNSS on, link and its poller back). Otherwise nothing. Each change happens once, whichever
// thread asks. Returns the argument, or the result of the configuration step when the mode changed.
int lowPower_ctl(int on);
int enter_lowPower_cfg();
int exit_lowPower_cfg();
int get_lowPower_status();
// The bike side of the mode, installed by the service: the bike's low-power flag, and the bike-bus
// link the mode closes, then opens again with its reader.
extern Upcall<void(int)> low_power_tell_bike;
extern Upcall<void()> low_power_close_bike_link;
extern Upcall<void()> low_power_open_bike_link;
// The periodic report interval while the mode is on (kLowPowerReportIntervalS).
int get_low_power_report_interval();

// ---- board lines --------------------------------------------------------------------------------
inline constexpr int kLnaGpio = 4;
inline constexpr int kCanGpio = 7;
int init_lte_gpio();
int init_lna_gpio();
int fw_lna_enable();
int fw_lna_disable();
int get_lna_status();
int init_can_gpio();
int close_can_gpio();

// ---- power files ----------------------------------------------------------------------------------
// 1 written, 0 not (node missing, not opened or short write; each logged).
int Nx_wakelock_create(const char* name, int length);
int Nx_wakelock_lock(const char* name, int length);
int Nx_wakelock_unlock(const char* name, int length);
int Nx_autosleep_enable();
int Nx_autosleep_disable();
int disable_usb();
int enable_usb();

// ---- sleep cycle ----------------------------------------------------------------------------------
enum class LpmState : int {
    IOT_LPM_BEGIN = 0,            // start a wake period
    IOT_LPM_WAITING_NET_GPS = 1,  // modem on, waiting for a fix
    IOT_LPM_SLEEPING = 2,         // module asleep
    IOT_LPM_MAIN_BATTERY = 3,     // main battery present, nothing to do
};

inline constexpr int kLpmTickS = 5;
inline constexpr int kLpmFixWaitS = 360;
inline constexpr time_t kLpmClockSetAfter = 1619693336;  // a clock later than this has been set
inline constexpr const char* kLpmLockName = "LPM_LOCK_KEY";
inline constexpr int kLpmLockLength = 13;

// What one tick of the backup-battery loop sees.
struct LpmInputs {
    bool main_battery = true;  // iot_check_main_battery_mode
    bool checknv = false;      // the checknv setting read at start-up is 1
    bool alarm_timer = false;  // an alarm timer is armed
    time_t now = 0;            // wall seconds
    bool fix = false;          // a position can be read
};

// What the tick asks of the module, in this order.
struct LpmActions {
    bool modem_on = false;      // lte_connect_ctl(1)
    bool release_modem = false; // wait 1 s, then lte_connect_ctl(0)
    bool watchdog_off = false;  // iot_ctl_mcu_watchdog(0)
    bool sleep = false;         // goto_sleep
    // Back to state 3 from a wake period or from sleep: undo what the cycle set (disable_sleep, USB
    // on again); from sleep also wake as a wake event does (watchdog on, modem on).
    bool undo_sleep = false;
    bool watchdog_on = false;   // iot_ctl_mcu_watchdog(1)
    bool operator==(const LpmActions&) const = default;
};

struct LpmCycle {
    LpmState state = LpmState::IOT_LPM_MAIN_BATTERY;
    time_t start = 0;  // start of the current wake period
};

// One 5-second tick of the backup-battery loop: the next state and what to do. No I/O.
LpmActions lpm_tick(LpmCycle& cycle, const LpmInputs& in);
// Whether a wake event id wakes the box (MCU GPIO suspend and resume, RTC alarm).
bool lpm_event_wakes(int event_id);

// The backup-battery record written from outside the service: {u16 word, byte, on-backup byte, ...}.
inline constexpr int kBakBatInfoSize = 6;
VELORA_EXPORT uint8_t mBakBatInfo[kBakBatInfoSize];
// 1 when the main battery counts as present, 0 when the box runs from the backup battery.
int bak_bat_main_battery(const uint8_t* record);

VELORA_EXPORT int init_lpm();
VELORA_EXPORT int mcu_force_disable_sleeping();
VELORA_EXPORT int get_lpm_status();
int iot_check_main_battery_mode();
int goto_sleep();
int disable_sleep();
void nx_wakeup_hander(int event_id);
void posix_timer_hander(int value);
// sys_sleeping
int get_sys_sleeping();
