/*
 * Controls two separate power savers: a low-power mode that switches GNSS and the bike link off,
 * and a sleep cycle for a box running on its backup battery. init_lpm loads the settings,
 * registers the wake and timer callbacks and starts a loop; each tick collects inputs, lets
 * lpm_tick choose the next state and the actions, and has apply carry them out. The callbacks and
 * mcu_force_disable_sleeping change the same state from outside, so they share the transition lock
 * with the tick. The hardware is reached partly through kernel nodes, written by small helpers
 * that report 1 for success and 0 for failure.
 */
#include "power/lpm_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "gnss/gps_handle.h"
#include "modem/nx_lpm_api.h"
#include "power/rx820_handle.h"
#include "support/byte_codec.h"
#include "support/device_api.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"
#include "support/unique_fd.h"

// Starts as zeros, which bak_bat_main_battery reads as running on the main battery, so the sleep
// cycle can't begin before real data has arrived.
uint8_t mBakBatInfo[kBakBatInfoSize] = {};

namespace {

constexpr const char* kWakeLockNode = "/sys/power/wake_lock";
constexpr const char* kWakeUnlockNode = "/sys/power/wake_unlock";
constexpr const char* kAutosleepNode = "/sys/power/autosleep";
constexpr const char* kUsbDusb = "/sys/devices/virtual/android_usb/android0/dusb";
constexpr const char* kUsbEnable = "/sys/devices/virtual/android_usb/android0/enable";
constexpr const char* kGpioExport = "/sys/class/gpio/export";
constexpr const char* kAudioPaMode = "/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode";
constexpr size_t kWakeLockRecord = 24;
constexpr const char* kWakeLockTimeout = " 1000";  // ns: the created lock expires at once
constexpr int kSecondsPerMinute = 60;
constexpr int kMinAlarmIntervalS = 4;
constexpr unsigned kReleasePauseS = 1;

// One write to a board-support node. Nodes are never created: a missing one is a missing driver.
enum class Written { OK, NOT_OPENED, SHORT };
// SHORT also covers a write that failed outright, since -1 never equals the length. A caller that
// only needs success compares with OK.
Written write_node(const char* box_path, std::string_view bytes) {
    const std::string path = platform::target_path(box_path);
    UniqueFd f(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (f.get() < 0) return Written::NOT_OPENED;
    const ssize_t n = write(f.get(), bytes.data(), bytes.size());
    return n == static_cast<ssize_t>(bytes.size()) ? Written::OK : Written::SHORT;
}

bool node_exists(const char* box_path) { return access(platform::target_path(box_path).c_str(), F_OK) == 0; }

// A power-management write: existence test, open, write, each failure logged.
int write_power_node(const char* node, std::string_view bytes, std::string_view shown) {
    // Tested separately so that the log tells a missing driver from a node that exists but can't
    // be opened.
    if (!node_exists(node)) {
        mlog(LOG_ERROR, "Sysfs node '%s' does not exist!\n", node);
        return 0;
    }
    switch (write_node(node, bytes)) {
        case Written::OK:
            return 1;
        case Written::NOT_OPENED:
            mlog(LOG_ERROR, "open sysfs node '%s' error!\n", node);
            return 0;
        case Written::SHORT:
            break;
    }
    // The shown text is a view without a promised terminator, so its length is passed to the
    // format.
    mlog(LOG_ERROR, "Failed to write '%.*s' to sysfs node '%s'!\n", static_cast<int>(shown.size()), shown.data(), node);
    return 0;
}

// The name as the caller gives it: at most `length` bytes, up to its terminator.
std::string_view lock_name(const char* name, int length) {
    // A null name or a length of zero or less gives an empty view. strnlen keeps the search for a
    // terminator inside the length the caller stated.
    if (!name || length <= 0) return {};
    return std::string_view(name, strnlen(name, static_cast<size_t>(length)));
}

int write_wake_lock(const char* node, std::string_view text) {
    // The node gets all 24 bytes, zeros included: a 3-byte name is followed by 21 zeros. Text over
    // 23 bytes is cut, and the log shows only the text without the padding.
    std::array<char, kWakeLockRecord> record{};
    const size_t n = std::min(text.size(), record.size() - 1);  // a terminator always stays
    memcpy(record.data(), text.data(), n);
    return write_power_node(node, std::string_view(record.data(), record.size()), std::string_view(record.data(), n));
}

std::string gpio_node(int gpio, const char* leaf) { return "/sys/class/gpio/gpio" + std::to_string(gpio) + "/" + leaf; }

// export, direction "out", value: the three writes of an output line.
int set_gpio_output(int gpio, bool high) {
    const std::string number = std::to_string(gpio);
    write_node(kGpioExport, number);  // an exported line answers busy: it is there all the same
    // Both results are taken before they are combined, so the value is still written when the
    // direction write fails.
    const bool dir = write_node(gpio_node(gpio, "direction").c_str(), "out") == Written::OK;
    const bool val = write_node(gpio_node(gpio, "value").c_str(), high ? "1" : "0") == Written::OK;
    return dir && val ? 1 : 0;
}

// ---- low-power mode ----
struct LowPower {
    std::mutex mutex;  // the flag test and the switch, as one step; the flag is support's status word
};
LowPower low_power;

std::atomic<int> lna_status{0};

// ---- sleep cycle ----
struct Sleep {
    // Atomic because get_lpm_status and the timer callback read it without the transition lock.
    std::atomic<int> m_lpm{static_cast<int>(LpmState::IOT_LPM_MAIN_BATTERY)};
    // Set by goto_sleep and cleared by disable_sleep, which uses it to do its work only once for
    // each sleep.
    std::atomic<int> sys_sleeping{0};
    // 1 means that no alarm timer runs. lpm_tick then holds the main-battery state, so the box
    // isn't put to sleep without a periodic wake-up.
    std::atomic<int> m_disable_rtc{1};
    std::atomic<bool> started{false};
    std::atomic<bool> usb_off{false};  // goto_sleep switched USB off
    // One transition at a time: a wake event or an expiry that lands during a tick of the loop is
    // neither overwritten by the tick's state nor followed by the tick putting the module to sleep.
    std::mutex transitions;
    int interval_s = 0;
    timer_t timer{};
};
Sleep sleep_cycle;

int lpm_state() { return sleep_cycle.m_lpm.load(); }
void set_lpm_state(LpmState s) { sleep_cycle.m_lpm.store(static_cast<int>(s)); }

// Only asks whether a position can be had; the position itself is dropped.
bool position_readable() {
    iot_gps_info info{};
    return iot_get_gps_info(&info) == 1;
}

// The order matters: disable_sleep switches airplane mode off before the modem is told to connect,
// and the modem is released before goto_sleep switches it on again. The one-second pause runs
// under the transition lock, so a wake event arriving then waits until the tick is done.
void apply(const LpmActions& a) {
    if (a.watchdog_on) iot_ctl_mcu_watchdog(1);
    if (a.undo_sleep) {
        disable_sleep();
        // disable_sleep leaves USB as goto_sleep set it.
        if (sleep_cycle.usb_off.exchange(false)) enable_usb();
    }
    if (a.modem_on) lte_connect_ctl(1);
    if (a.release_modem) {
        platform::clock::sleep_s(kReleasePauseS);
        lte_connect_ctl(0);
    }
    if (a.watchdog_off) iot_ctl_mcu_watchdog(0);
    if (a.sleep) goto_sleep();
}

// One 5-second tick of the backup-battery loop, under the transition lock.
void backup_battery_tick(LpmCycle& cycle) {
    std::lock_guard guard(sleep_cycle.transitions);
    LpmInputs in;
    in.main_battery = iot_check_main_battery_mode() == 1;
    in.checknv = check_factory_booting() == 1;
    in.alarm_timer = sleep_cycle.m_disable_rtc.load() == 0;
    in.now = platform::clock::now();
    // The wake events and the alarm timer move the state too: start from what they left.
    cycle.state = static_cast<LpmState>(lpm_state());
    const bool waiting = cycle.state == LpmState::IOT_LPM_WAITING_NET_GPS;
    // The position is queried only while the cycle waits for one; in other states the fix counts
    // as absent.
    in.fix = waiting && position_readable();
    const LpmState before = cycle.state;
    const LpmActions a = lpm_tick(cycle, in);
    // Published before the actions run, so the timer callback, which reads the state without the
    // lock, already sees the new one while they are carried out.
    set_lpm_state(cycle.state);
    // True only in the tick that leaves the main-battery state, so the switches aren't repeated on
    // later ticks.
    if (before == LpmState::IOT_LPM_MAIN_BATTERY && cycle.state != before) {
        // The facade's power switch: module channel on, two others off (no effect here).
        iot_onoff_pwr(0);
        iot_onoff_pwr(9);
        iot_onoff_pwr(5);
    }
    if (cycle.state == LpmState::IOT_LPM_WAITING_NET_GPS && before != LpmState::IOT_LPM_WAITING_NET_GPS)
        mlog(LOG_DEBUG, "%d/%s, IOT_LPM_BEGIN \n", __LINE__, __func__);
    // Tests the state the tick began with, so the tick that ends the wait is reported too, with
    // its reason: a fix or the timeout.
    if (waiting && cycle.state != LpmState::IOT_LPM_MAIN_BATTERY) {
        printf("Waiting goto sleep %lu/%d  ******\n", static_cast<unsigned long>(in.now - cycle.start), kLpmFixWaitS);
        if (a.sleep && in.fix)
            mlog(LOG_DEBUG, "%d/%s, LPW Submit success ... ..., goto Sleep\n", __LINE__, __func__);
        else if (a.sleep)
            mlog(LOG_DEBUG, "%d/%s, IOT_LPM_WAITING_NET_GPS timeout, goto sleep \n", __LINE__, __func__);
        else
            mlog(LOG_DEBUG, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting GPS ok \n", __LINE__, __func__);
    }
    if (a.undo_sleep) mlog(LOG_DEBUG, "%d/%s, main battery back, leaving the sleep cycle\n", __LINE__, __func__);
    apply(a);
}

void rk820_backup_battery_handle() {
    LpmCycle cycle;
    set_lpm_state(cycle.state);
    for (;;) {
        backup_battery_tick(cycle);
        // Sleeps outside the transition lock, which gives wake events and the timer room to act
        // between ticks.
        platform::clock::sleep_s(kLpmTickS);
    }
}

}  // namespace

// ---- low-power mode -------------------------------------------------------------------------------

Upcall<void(int)> low_power_tell_bike;
Upcall<void()> low_power_close_bike_link;
Upcall<void()> low_power_open_bike_link;

// 1 switches the mode on and any other value switches it off. A real change returns 1 in both
// directions; a request for the mode already in force returns its own argument, so 0 while it is
// off returns 0.
int lowPower_ctl(int on) {
    std::lock_guard guard(low_power.mutex);
    const bool enabled = low_power_on();
    if (on == 1 && !enabled) {
        puts(" --- lowPower_enable--- ");
        set_low_power_on(true);
        low_power_tell_bike(1);
        return enter_lowPower_cfg();
    }
    if (on != 1 && enabled) {
        puts(" --- lowPower_disable --- ");
        set_low_power_on(false);
        low_power_tell_bike(0);
        return exit_lowPower_cfg();
    }
    return on;
}

int enter_lowPower_cfg() {
    gps_module_ctl(0);
    low_power_close_bike_link();
    return 1;
}

int exit_lowPower_cfg() {
    gps_module_ctl(1);
    low_power_open_bike_link();
    return 1;
}

int get_lowPower_status() { return low_power_on() ? 1 : 0; }
int get_low_power_report_interval() { return kLowPowerReportIntervalS; }

// ---- board lines ------------------------------------------------------------------------------------

int init_lte_gpio() { return write_node(kAudioPaMode, "4") == Written::OK ? 1 : 0; }

// The export and direction results are ignored because the value write decides: if the line isn't
// there, that write fails and 0 is returned.
int init_lna_gpio() {
    write_node(kGpioExport, std::to_string(kLnaGpio));
    write_node(gpio_node(kLnaGpio, "direction").c_str(), "out");
    return fw_lna_enable();
}

// The stored status follows only a successful write, so after a failure get_lna_status still gives
// the last level that was written.
int fw_lna_enable() {
    const bool ok = write_node(gpio_node(kLnaGpio, "value").c_str(), "1") == Written::OK;
    if (ok) lna_status.store(1);
    return ok ? 1 : 0;
}

int fw_lna_disable() {
    const bool ok = write_node(gpio_node(kLnaGpio, "value").c_str(), "0") == Written::OK;
    if (ok) lna_status.store(0);
    return ok ? 1 : 0;
}

int get_lna_status() { return lna_status.load(); }
int init_can_gpio() { return set_gpio_output(kCanGpio, true); }
int close_can_gpio() { return set_gpio_output(kCanGpio, false); }

// ---- power files --------------------------------------------------------------------------------------

int Nx_wakelock_create(const char* name, int length) {
    // The timeout takes 5 of the 23 usable bytes, so a name of up to 18 bytes keeps it whole; the
    // record cuts longer text from the end.
    std::string text(lock_name(name, length));
    text += kWakeLockTimeout;
    return write_wake_lock(kWakeLockNode, text);
}

// Without a timeout the kernel holds the lock until the same name is written to the unlock node,
// so lock and unlock must be given the same name and length.
int Nx_wakelock_lock(const char* name, int length) { return write_wake_lock(kWakeLockNode, lock_name(name, length)); }
int Nx_wakelock_unlock(const char* name, int length) { return write_wake_lock(kWakeUnlockNode, lock_name(name, length)); }
int Nx_autosleep_enable() { return write_power_node(kAutosleepNode, "mem", "mem"); }
int Nx_autosleep_disable() { return write_power_node(kAutosleepNode, "off", "off"); }

int disable_usb() {
    puts(" --- USB off --- ");
    const bool a = write_node(kUsbDusb, "0") == Written::OK;
    const bool b = write_node(kUsbEnable, "0") == Written::OK;
    return a && b ? 1 : 0;
}

// Writes the two nodes in the reverse order of disable_usb. Both are written even if the first
// fails, and 1 needs both to succeed.
int enable_usb() {
    puts(" --- USB on --- ");
    const bool a = write_node(kUsbEnable, "1") == Written::OK;
    const bool b = write_node(kUsbDusb, "1") == Written::OK;
    return a && b ? 1 : 0;
}

// ---- sleep cycle --------------------------------------------------------------------------------------

int bak_bat_main_battery(const uint8_t* r) {
    // Without data the main battery is assumed, which keeps the box awake.
    if (!r) return 1;
    const std::span<const uint8_t> info(r, 4);
    // The backup battery counts as in use only if the little-endian value in bytes 0 and 1 isn't
    // zero and byte 3 is 1. Bytes 10 0E 00 01 give 0x0E10 = 3600 with the flag set, so the result
    // is 0; with byte 3 at 0 it would be 1.
    return get_le16(info, 0) != 0 && info[3] == 1 ? 0 : 1;
}

int iot_check_main_battery_mode() {
    // Written from outside the service a byte at a time; a torn read is corrected on the next tick.
    std::array<uint8_t, kBakBatInfoSize> copy{};
    for (size_t i = 0; i < copy.size(); ++i) copy[i] = __atomic_load_n(&mBakBatInfo[i], __ATOMIC_RELAXED);
    return bak_bat_main_battery(copy.data());
}

// Decides only: it changes the cycle and returns the wanted actions but touches no hardware, so
// its result depends on nothing but its two arguments.
LpmActions lpm_tick(LpmCycle& c, const LpmInputs& in) {
    LpmActions a;
    // The cycle runs only if all three hold: backup battery, checknv set and an alarm timer.
    // Losing one of them in any state leads straight back to the main-battery state.
    if (in.main_battery || !in.checknv || !in.alarm_timer) {
        // Nothing else wakes a box that sleeps when the main battery comes back, and on mains it
        // must not keep autosleep, a released wake lock or USB off.
        if (c.state != LpmState::IOT_LPM_MAIN_BATTERY) a.undo_sleep = true;
        // Only the step into sleep releases the modem and turns the watchdog off, so only from
        // there do they need restoring. This must be read before the state is overwritten below.
        if (c.state == LpmState::IOT_LPM_SLEEPING) {
            a.watchdog_on = true;
            a.modem_on = true;
        }
        c.state = LpmState::IOT_LPM_MAIN_BATTERY;
        return a;
    }
    switch (c.state) {
        case LpmState::IOT_LPM_MAIN_BATTERY:
            c.state = LpmState::IOT_LPM_BEGIN;
            // Leaving the main battery and starting the wait happen in the same tick, so no tick
            // ends in the begin state.
            [[fallthrough]];
        case LpmState::IOT_LPM_BEGIN:
            a.modem_on = true;
            c.start = in.now;
            c.state = LpmState::IOT_LPM_WAITING_NET_GPS;
            return a;
        case LpmState::IOT_LPM_WAITING_NET_GPS:
            // The clock has just been set: the wait starts again from the real time.
            if (in.now > kLpmClockSetAfter && c.start < kLpmClockSetAfter) c.start = in.now;
            // Exactly kLpmFixWaitS seconds still counts as waiting; the first tick beyond that
            // goes to sleep. A fix ends the wait at once, however little time has passed.
            if (in.now - c.start <= kLpmFixWaitS && !in.fix) return a;
            a.release_modem = true;
            a.watchdog_off = true;
            a.sleep = true;
            c.state = LpmState::IOT_LPM_SLEEPING;
            return a;
        // A tick that still finds this state asks for sleep again, which covers a module that came
        // up without a wake event. The modem isn't released a second time, so there is no pause
        // here.
        case LpmState::IOT_LPM_SLEEPING:
            a.watchdog_off = true;
            a.sleep = true;
            return a;
    }
    return a;
}

bool lpm_event_wakes(int id) {
    return id == NX_MDM_MCU_GPIO_SUSPEND || id == NX_MDM_MCU_GPIO_RESUME || id == NX_MDM_RTC_ALARM;
}

int goto_sleep() {
    network_set_airplane_on();
    Nx_wakelock_unlock(kLpmLockName, kLpmLockLength);
    // With the wake lock gone, the kernel may suspend from this write on, so the lines below may
    // run only after the next resume. Airplane mode therefore has to be set before it.
    Nx_autosleep_enable();
    sleep_cycle.sys_sleeping.store(1);
    if (get_enable_check_nv()) {
        disable_usb();
        // Remembered so that apply turns USB on again only if it was switched off here.
        sleep_cycle.usb_off.store(true);
    }
    puts("goto sleep success");
    return 1;
}

int disable_sleep() {
    if (sleep_cycle.sys_sleeping.load() == 0) return 0;
    network_set_airplane_off();
    // The wake lock is taken before autosleep is turned off, so the kernel can't suspend again
    // between the two writes.
    Nx_wakelock_lock(kLpmLockName, kLpmLockLength);
    sleep_cycle.sys_sleeping.store(0);
    Nx_autosleep_disable();
    return 1;
}

int get_sys_sleeping() { return sleep_cycle.sys_sleeping.load(); }

void nx_wakeup_hander(int id) {
    printf("\n\n%d/%s Wakeup entry <<<<<<<<< %d \n\n", __LINE__, __func__, id);
    if (!lpm_event_wakes(id)) return;
    std::lock_guard guard(sleep_cycle.transitions);
    iot_ctl_mcu_watchdog(1);
    puts("Wakeup success");
    int sleeping = static_cast<int>(LpmState::IOT_LPM_SLEEPING);
    // Only a sleeping cycle is sent back to its beginning, where the next tick starts a fresh wait
    // for a fix. A wait in progress keeps its start time, and the main-battery state stays as it
    // is.
    sleep_cycle.m_lpm.compare_exchange_strong(sleeping, static_cast<int>(LpmState::IOT_LPM_BEGIN));
    disable_sleep();
    lte_connect_ctl(1);
}

void posix_timer_hander(int) {
    mlog(LOG_DEBUG, "%d/%s entry.\n", __LINE__, __func__);
    if (lpm_state() == static_cast<int>(LpmState::IOT_LPM_MAIN_BATTERY)) {
        mlog(LOG_DEBUG, "%d/%s main battery online, don't report.\n", __LINE__, __func__);
        return;
    }
    // Taken after the early return, so an expiry on the main battery never waits for a tick. The
    // exchange below still checks the state, which may have changed while the lock was awaited.
    std::lock_guard guard(sleep_cycle.transitions);
    int sleeping = static_cast<int>(LpmState::IOT_LPM_SLEEPING);
    sleep_cycle.m_lpm.compare_exchange_strong(sleeping, static_cast<int>(LpmState::IOT_LPM_BEGIN));
    disable_sleep();
    lte_connect_ctl(1);
    iot_ctl_mcu_watchdog(1);
}

int init_lpm() {
    bool first = false;
    if (!sleep_cycle.started.compare_exchange_strong(first, true)) return 0;  // one cycle per process
    sleep_cycle.sys_sleeping.store(0);
    // The host may start the cycle before the service's own start-up has loaded the settings.
    init_iotconfig();
    // The setting is in minutes: 30 gives an interval of 1800 s.
    sleep_cycle.interval_s = get_backupbattery_interval() * kSecondsPerMinute;
    printf("%s *** mBackupBattery_interval:%d \n", __func__, sleep_cycle.interval_s);
    if (NX_Lpm_Init(nx_wakeup_hander) != 0) mlog(LOG_ERROR, "%d/%s wake events not watched\n", __LINE__, __func__);
    // Settled before the loop starts, so its first tick already knows whether an alarm timer runs.
    // An interval that is too short and a timer that fails to start have the same effect: the box
    // doesn't enter the sleep cycle.
    if (sleep_cycle.interval_s > kMinAlarmIntervalS &&
        NX_Posix_Timer_Enable(&sleep_cycle.timer, posix_timer_hander, 0, sleep_cycle.interval_s, 1) == 0)
        sleep_cycle.m_disable_rtc.store(0);
    else
        sleep_cycle.m_disable_rtc.store(1);
    start_detached_service_thread("backup-battery", rk820_backup_battery_handle);
    Nx_wakelock_create(kLpmLockName, kLpmLockLength);
    return 1;
}

int mcu_force_disable_sleeping() {
    std::lock_guard guard(sleep_cycle.transitions);
    // Unlike the wake callbacks, this sets the state unconditionally, so a wait for a fix starts
    // over as well. On the main battery the next tick puts the main-battery state back.
    set_lpm_state(LpmState::IOT_LPM_BEGIN);
    disable_sleep();
    lte_connect_ctl(1);
    mlog(LOG_DEBUG, "%d/%s,mcu_force_disable_sleeping \n", __LINE__, __func__);
    return 1;
}

int get_lpm_status() { return lpm_state(); }
