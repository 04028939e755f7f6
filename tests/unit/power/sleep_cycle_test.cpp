// The backup-battery loop of the sleep cycle, tick by tick, and what counts as running from the
// backup battery or as a wake event.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "modem/nx_lpm_api.h"
#include "platform/platform.h"
#include "power/lpm_handle.h"
#include "sandbox.h"
#include "support/nuvix_common.h"

namespace {

using S = LpmState;
constexpr time_t kNow = 1'700'000'000;  // a set clock
// More than 360 s from kNow by a wide margin: a wait that began at k1970 and is judged at kNow
// looks 1,699,999,000 s old, so the row with the clock jump fails if the tick compares the two
// times as they stand.
constexpr time_t k1970 = 1'000;         // a clock not yet set

// The baseline of the table: all three conditions for sleeping hold, so a row that passes it
// straight to the tick tests only state and time, and with() takes one or more conditions away.
LpmInputs on_backup(time_t now, bool fix = false) {
    LpmInputs in;
    in.main_battery = false;
    in.checknv = true;
    in.alarm_timer = true;
    in.now = now;
    in.fix = fix;
    return in;
}

// Only four of the flags are set here; undo_sleep and watchdog_on stay at the defaults of
// LpmActions, and back_on_mains is the helper that sets them.
LpmActions acts(bool modem_on, bool release, bool watchdog_off, bool sleep) {
    LpmActions a;
    a.modem_on = modem_on;
    a.release_modem = release;
    a.watchdog_off = watchdog_off;
    a.sleep = sleep;
    return a;
}

// Back on the main battery: the sleep settings undone; from sleep also woken as a wake event does.
LpmActions back_on_mains(bool from_sleep) {
    LpmActions a;
    a.undo_sleep = true;
    // Among these expectations only the sleep actions turn the watchdog off, so it is turned on
    // again only when the cycle really was asleep. Leaving the wait or a new wake period undoes
    // the settings and nothing more.
    a.watchdog_on = from_sleep;
    a.modem_on = from_sleep;
    return a;
}

const LpmActions kNothing = acts(false, false, false, false);
const LpmActions kWake = acts(true, false, false, false);
// The modem is released in the tick that enters sleep. Later ticks expect kStayAsleep, which
// repeats the watchdog and sleep flags without the release; the count in the SleepCycle test below
// relies on that difference.
const LpmActions kSleepNow = acts(false, true, true, true);
const LpmActions kStayAsleep = acts(false, false, true, true);

// One row: state and start are loaded into the cycle, in is the input of a single tick, and the
// last three fields are what the cycle and the returned actions must be afterwards.
struct TickCase {
    const char* name;
    S state;
    time_t start;
    LpmInputs in;
    S next;
    time_t next_start;
    LpmActions actions;
};

LpmInputs with(LpmInputs in, bool main, bool checknv, bool timer) {
    in.main_battery = main;
    in.checknv = checknv;
    in.alarm_timer = timer;
    return in;
}

// The limit is strict: with start at kNow, a tick at kNow + 360 still waits and one at kNow + 361
// sleeps. Going to the main battery leaves start as it was, while a new wake period overwrites it,
// as the row that begins with 5 shows. In state 3 a missing condition expects no action, because
// there is nothing to undo.
const std::vector<TickCase> kTicks = {
    {"main battery present keeps state 3", S::IOT_LPM_MAIN_BATTERY, 0, with(on_backup(kNow), true, true, true),
     S::IOT_LPM_MAIN_BATTERY, 0, kNothing},
    {"main battery back while asleep: undone and woken", S::IOT_LPM_SLEEPING, kNow,
     with(on_backup(kNow), true, true, true), S::IOT_LPM_MAIN_BATTERY, kNow, back_on_mains(true)},
    {"main battery back while waiting for a fix: undone", S::IOT_LPM_WAITING_NET_GPS, kNow,
     with(on_backup(kNow), true, true, true), S::IOT_LPM_MAIN_BATTERY, kNow, back_on_mains(false)},
    {"main battery back in a new wake period: undone", S::IOT_LPM_BEGIN, kNow, with(on_backup(kNow), true, true, true),
     S::IOT_LPM_MAIN_BATTERY, kNow, back_on_mains(false)},
    {"checknv not 1", S::IOT_LPM_WAITING_NET_GPS, kNow, with(on_backup(kNow), false, false, true),
     S::IOT_LPM_MAIN_BATTERY, kNow, back_on_mains(false)},
    {"no alarm timer", S::IOT_LPM_MAIN_BATTERY, 0, with(on_backup(kNow), false, true, false),
     S::IOT_LPM_MAIN_BATTERY, 0, kNothing},
    {"backup battery in use: modem on, wait", S::IOT_LPM_MAIN_BATTERY, 0, on_backup(kNow),
     S::IOT_LPM_WAITING_NET_GPS, kNow, kWake},
    {"woken: a new wake period", S::IOT_LPM_BEGIN, 5, on_backup(kNow), S::IOT_LPM_WAITING_NET_GPS, kNow, kWake},
    {"waiting, no fix yet", S::IOT_LPM_WAITING_NET_GPS, kNow, on_backup(kNow + 200), S::IOT_LPM_WAITING_NET_GPS,
     kNow, kNothing},
    {"waiting, exactly 360 s and no fix", S::IOT_LPM_WAITING_NET_GPS, kNow, on_backup(kNow + 360),
     S::IOT_LPM_WAITING_NET_GPS, kNow, kNothing},
    {"waiting, 361 s and no fix: sleep", S::IOT_LPM_WAITING_NET_GPS, kNow, on_backup(kNow + 361), S::IOT_LPM_SLEEPING,
     kNow, kSleepNow},
    {"waiting, a fix: sleep", S::IOT_LPM_WAITING_NET_GPS, kNow, on_backup(kNow + 10, true), S::IOT_LPM_SLEEPING, kNow,
     kSleepNow},
    {"clock set from 1970 during the wait restarts it", S::IOT_LPM_WAITING_NET_GPS, k1970, on_backup(kNow),
     S::IOT_LPM_WAITING_NET_GPS, kNow, kNothing},
    {"1970 clock, 361 s: sleep", S::IOT_LPM_WAITING_NET_GPS, k1970, on_backup(k1970 + 361), S::IOT_LPM_SLEEPING,
     k1970, kSleepNow},
    {"asleep: conditions re-asserted", S::IOT_LPM_SLEEPING, kNow, on_backup(kNow + 5000), S::IOT_LPM_SLEEPING, kNow,
     kStayAsleep},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TickCase. Failures then print the row's name instead of the raw bytes of the struct.
void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }

class Tick : public ::testing::TestWithParam<TickCase> {};

}  // namespace

TEST_P(Tick, NextStateAndActions) {
    const TickCase& c = GetParam();
    LpmCycle cycle{c.state, c.start};
    // The tick changes the cycle in place and returns the actions, so both have to be checked.
    // Comparing the actions flag by flag makes a failure name the flag that differs.
    const LpmActions a = lpm_tick(cycle, c.in);
    EXPECT_EQ(cycle.state, c.next);
    EXPECT_EQ(cycle.start, c.next_start);
    EXPECT_EQ(a.modem_on, c.actions.modem_on);
    EXPECT_EQ(a.release_modem, c.actions.release_modem);
    EXPECT_EQ(a.watchdog_off, c.actions.watchdog_off);
    EXPECT_EQ(a.sleep, c.actions.sleep);
    EXPECT_EQ(a.undo_sleep, c.actions.undo_sleep);
    EXPECT_EQ(a.watchdog_on, c.actions.watchdog_on);
}

INSTANTIATE_TEST_SUITE_P(BackupBattery, Tick, ::testing::ValuesIn(kTicks),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, and the names must be unique within the suite.
                             // "waiting, a fix: sleep" becomes "waiting__a_fix__sleep", so two
                             // rows must not differ in punctuation alone. The cast is needed
                             // because isalnum is undefined for negative char values.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A whole wake period on the backup battery: wake, wait for a fix that never comes, sleep, and a
// tick after the wake event starts the next period.
TEST(SleepCycle, WakePeriodWithoutFixEndsAsleepAndRestartsAfterWake) {
    LpmCycle cycle;
    std::vector<S> states;
    int sleeps = 0;
    // 400 s reaches past the 360 s limit, so the last ticks run with the cycle already asleep and
    // would show a second release or an unwanted change of state.
    for (time_t t = kNow; t <= kNow + 400; t += kLpmTickS) {
        const LpmActions a = lpm_tick(cycle, on_backup(t));
        // Counts the release and not the sleep flag, which is raised again on every tick spent
        // asleep.
        if (a.release_modem) ++sleeps;
        // Records a state only when it differs from the last one, which reduces the run to its
        // transitions whatever the tick length is.
        if (states.empty() || states.back() != cycle.state) states.push_back(cycle.state);
    }
    EXPECT_EQ(states, (std::vector<S>{S::IOT_LPM_WAITING_NET_GPS, S::IOT_LPM_SLEEPING}));
    EXPECT_EQ(sleeps, 1) << "the modem is released once per period";
    cycle.state = S::IOT_LPM_BEGIN;  // as the wake handler leaves it
    EXPECT_EQ(lpm_tick(cycle, on_backup(kNow + 405)), kWake);
    // The old start was kNow, already 405 s back. Had it been kept, the new period would be over
    // its 360 s from the beginning.
    EXPECT_EQ(cycle.start, kNow + 405);
}

TEST(SleepCycle, BackupBatteryRecordDecidesTheBattery) {
    // The backup battery is reported, as 0, only when the first two bytes are not both zero and
    // the fourth byte is 1. Every other record here counts as main battery, and so does a null
    // pointer.
    struct Case {
        std::array<uint8_t, kBakBatInfoSize> record;
        int main_battery;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 0, 0}, 1},        // nothing written: main battery
        {{0x10, 0x0E, 0, 1, 0, 0}, 0},  // word set, on-backup byte 1
        {{0, 0x01, 0, 1, 0, 0}, 0},     // high byte alone makes the word non-zero
        {{0, 0, 0, 1, 0, 0}, 1},        // word zero
        {{0x10, 0x0E, 0, 2, 0, 0}, 1},  // fourth byte not 1
        {{0x10, 0x0E, 1, 0, 0, 0}, 1},  // the third byte is not the flag
    };
    for (const Case& c : cases) EXPECT_EQ(bak_bat_main_battery(c.record.data()), c.main_battery);
    EXPECT_EQ(bak_bat_main_battery(nullptr), 1);
}

TEST(SleepCycle, OnlyMcuGpioAndRtcEventsWake) {
    // Plain numbers on purpose of the boundaries: 3 and 7 lie just outside the waking range of 4
    // to 6.
    const std::vector<std::pair<int, bool>> cases = {{0, false}, {1, false}, {2, false}, {3, false},
                                                     {4, true},  {5, true},  {6, true},  {7, false}};
    for (auto [id, wakes] : cases) EXPECT_EQ(lpm_event_wakes(id), wakes) << "event " << id;
}

namespace {
// Counts matches that do not overlap, since each search resumes behind the previous match: "aa"
// occurs once in "aaa". The searched text must not be empty, or the position would never advance.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}
}  // namespace

// The handlers with no modem behind them (its requests fail at once): which event wakes, and which
// state each handler leaves.
TEST(SleepCycle, HandlersWakeOnlyOnTheirEventsAndMoveOnlyTheSleepingState) {
    velora_test::Sandbox box;
    const velora_test::ChildResult child = velora_test::run_in_child([] {
        platform::clock::reset_for_test(200, 1'700'000'000);
        // Console logging puts the handlers' own messages into the captured output beside the
        // printed marks, and the checks at the end need both.
        mLogInit(LOG_DEBUG, LOG_TYPE_CONSOLE);
        nx_wakeup_hander(NX_MDM_WAKEUP_NEW_SMS);
        printf("\nafter sms: %d\n", get_lpm_status());
        // This event does wake, yet the state stays 3 because the wake moves only a sleeping
        // cycle. The SMS before it leaves the same state, so the two are told apart by the "Wakeup
        // success" message.
        nx_wakeup_hander(NX_MDM_RTC_ALARM);
        printf("\nafter rtc on main battery: %d\n", get_lpm_status());
        posix_timer_hander(0);
        printf("\nafter expiry on main battery: %d\n", get_lpm_status());
        mcu_force_disable_sleeping();
        printf("\nafter force: %d\n", get_lpm_status());
        // _exit skips the flushing of stdio buffers, so without this line the marks could be lost
        // when stdout is not a terminal.
        fflush(stdout);
        _exit(0);
    });
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(occurrences(child.output, "after sms: 3"), 1u) << child.output;
    EXPECT_EQ(occurrences(child.output, "after rtc on main battery: 3"), 1u) << "only state 2 moves to 0";
    EXPECT_EQ(occurrences(child.output, "after expiry on main battery: 3"), 1u);
    // Unlike the wake event and the timer expiry, the forced wake leaves state 3 for 0 without the
    // cycle having been asleep.
    EXPECT_EQ(occurrences(child.output, "after force: 0"), 1u);
    // Both calls of the wake handler log their entry, and only the RTC one goes on to log success.
    EXPECT_EQ(occurrences(child.output, "Wakeup entry <<<<<<<<< "), 2u);
    EXPECT_EQ(occurrences(child.output, "Wakeup success"), 1u) << "the SMS does not wake the box";
    EXPECT_EQ(occurrences(child.output, "main battery online, don't report."), 1u);
    EXPECT_EQ(occurrences(child.output, "mcu_force_disable_sleeping,mcu_force_disable_sleeping \n"), 1u);
}
