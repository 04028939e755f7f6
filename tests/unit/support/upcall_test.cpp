// Upward calls: an uninstalled call does nothing, an installed one forwards, and every one the
// subsystems make is in place before a program on the library starts.
#include <gtest/gtest.h>

#include <string>

#include "cellular/lte_handle.h"
#include "gnss/gps_handle.h"
#include "motion/sensor_handle.h"
#include "platform/system_actions.h"
#include "power/lpm_handle.h"
#include "support/nuvix_common.h"
#include "support/upcall.h"

namespace {

// Shared by both callees: twice stores its argument here and note adds one, so the value tells
// which of them ran and with what.
int last_seen = 0;
int twice(int v) {
    last_seen = v;
    return 2 * v;
}
void note() { ++last_seen; }

TEST(Upcall, UninstalledDoesNothingAndGivesZeroInstalledForwards) {
    Upcall<int(int)> value;
    Upcall<void()> action;
    last_seen = 0;
    EXPECT_FALSE(value.installed());
    // A call that reached twice would give 42 and leave 21 in last_seen, so the 0 here and the 0
    // checked after action() exclude both.
    EXPECT_EQ(value(21), 0);
    action();
    EXPECT_EQ(last_seen, 0);
    value.install(twice);
    action.install(note);
    EXPECT_TRUE(value.installed());
    EXPECT_EQ(value(21), 42);
    EXPECT_EQ(last_seen, 21);
    action();
    // The 21 left by twice plus one from note: the action ran exactly once.
    EXPECT_EQ(last_seen, 22);
}

TEST(Upcall, EveryUpwardCallOfTheSubsystemsIsInstalledAtLoad) {
    struct Case {
        const char* name;
        bool installed;
    };
    // The flags are read when the test body runs and nothing here installs a call, so each one
    // must have been put in place before.
    const Case cases[] = {
        {"gps_wake_check", gps_wake_check.installed()},
        {"motion_low_power_ctl", motion_low_power_ctl.installed()},
        {"motion_low_power_status", motion_low_power_status.installed()},
        {"motion_event_report", motion_event_report.installed()},
        {"low_power_tell_bike", low_power_tell_bike.installed()},
        {"low_power_close_bike_link", low_power_close_bike_link.installed()},
        {"low_power_open_bike_link", low_power_open_bike_link.installed()},
        {"lte_release_session", lte_release_session.installed()},
        {"system_exec_at", system_exec_at.installed()},
    };
    // EXPECT lets the loop go on after a failure, so one run names every call that is not
    // installed.
    for (const Case& c : cases) EXPECT_TRUE(c.installed) << c.name;
}

}  // namespace
