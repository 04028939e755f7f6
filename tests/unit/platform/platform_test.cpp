/*
 * Checks the layer between the service and its host: box paths are mapped below a sandbox root,
 * power actions end the process with an agreed status, and the service keeps a clock of its own
 * that can be set and sped up. Code that ends the process or depends on the environment at startup
 * runs in a child, whose exit status and output are then examined. The clock is shared by the
 * whole process, so tests that use it here reset it first.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/platform.h"
#include "sandbox.h"

using velora_test::Sandbox;

TEST(Paths, BoxPathsMapUnderTheRootAndCannotLeaveIt) {
    Sandbox box;
    const std::string& r = box.root();
    EXPECT_EQ(platform::target_path("/iot/conf/iot.ini"), r + "/iot/conf/iot.ini");
    EXPECT_EQ(platform::target_path("iot/conf/iot.ini"), r + "/iot/conf/iot.ini");
    EXPECT_EQ(platform::target_path("/dev/ttyHSL1"), r + "/dev/ttyHSL1");
    // The first ".." cancels "iot" and the second finds nothing left to climb, so the path stays
    // below the root.
    EXPECT_EQ(platform::target_path("/iot/../../etc/passwd"), r + "/etc/passwd");
    EXPECT_TRUE(platform::environment_ready());
}

TEST(Paths, WithoutASandboxNothingOfTheHostIsOpened) {
    // Removed before the child starts, because the child inherits this environment.
    unsetenv("VELORA_ROOT");
    auto r = velora_test::run_in_child([] { _exit(platform::environment_ready() ? 0 : 3); });
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    EXPECT_NE(r.output.find("VELORA_ROOT is not set"), std::string::npos) << r.output;
    // Searching backwards from position 0 is a prefix test: without a root the path is still
    // mapped, but to a place below /nonexistent.
    EXPECT_EQ(platform::target_path("/etc/passwd").rfind("/nonexistent/", 0), 0u);
}

TEST(Power, HostPowerActionsEndTheServiceWithTheLauncherStatuses) {
    Sandbox box;
    struct Case {
        void (*action)();
        int status;
    } cases[] = {
        {platform::kernel_reboot, platform::kExitReboot},
        {platform::sysrq_reboot_written, platform::kExitReboot},
        {platform::modem_reset_sent, platform::kExitReboot},
        {platform::modem_poweroff_sent, platform::kExitPowerOff},
    };
    for (const auto& c : cases) {
        auto r = velora_test::run_in_child([&] {
            c.action();
            _exit(0);  // not reached on a host
        });
        // The exit status has a meaning only if the child ended by itself and not by a signal.
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), c.status) << r.output;
    }
}

TEST(Clock, SettingTheClockMovesOnlyTheServicesTime) {
    platform::clock::reset_for_test(1.0, time(nullptr));
    const time_t host_before = time(nullptr);
    ASSERT_TRUE(platform::clock::set_wall(86400 * 365));  // early 1971
    EXPECT_NEAR(static_cast<double>(platform::clock::now()), 86400.0 * 365, 1.0);
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(host_before), 2.0);
    timeval tv = platform::clock::wall();
    EXPECT_EQ(tv.tv_sec, platform::clock::now());
    EXPECT_LT(tv.tv_usec, 1000000);
}

TEST(Clock, TheTimeScaleRunsSleepsAndWaitsFaster) {
    // At 200 device seconds per host second, the sleep of 4 s and the wait of 2 s take about 30 ms
    // in reality.
    platform::clock::reset_for_test(200.0, 1'700'000'000);
    const auto host_start = std::chrono::steady_clock::now();
    const uint64_t mono_start = platform::clock::monotonic_ms();
    platform::clock::sleep_s(4);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&m);
    // Nobody signals the condition, so only the timeout can end the wait. The mutex must be held
    // on entry, as for any condition wait.
    EXPECT_EQ(platform::clock::cond_timedwait_ms(&c, &m, 2000), ETIMEDOUT);
    pthread_mutex_unlock(&m);
    const auto host_elapsed = std::chrono::steady_clock::now() - host_start;
    // Six device seconds have passed; far less than that on the host.
    EXPECT_GE(platform::clock::monotonic_ms() - mono_start, 6000u);
    EXPECT_GE(platform::clock::now(), 1'700'000'006);
    EXPECT_LT(host_elapsed, std::chrono::seconds(3));
    EXPECT_EQ(platform::clock::host_duration(std::chrono::seconds(2)), std::chrono::milliseconds(10));
}

TEST(Clock, TheWallClockCanStartAt1970LikeABoxWithoutItsOwnClock) {
    setenv("VELORA_CLOCK_START", "0", 1);
    auto r = velora_test::run_in_child([] { _exit(platform::clock::now() < 60 ? 0 : 1); });
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    // A start value that is no number must not count as 0: the clock then shows a present-day time
    // and the reason is printed.
    setenv("VELORA_CLOCK_START", "soon", 1);
    r = velora_test::run_in_child([] { _exit(platform::clock::now() > 1'700'000'000 ? 0 : 1); });
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("VELORA_CLOCK_START=soon is not epoch seconds"), std::string::npos) << r.output;
}

TEST(Clock, LocalTimeFollowsTheServiceClock) {
    // Fixes the time zone, since the expected hour would otherwise depend on the host's setting.
    setenv("TZ", "UTC", 1);
    tzset();
    platform::clock::reset_for_test(1.0, 1'616'223'268);  // 2021-03-20 06:54:28 UTC
    tm t{};
    ASSERT_TRUE(platform::clock::local(platform::clock::now(), &t));
    EXPECT_EQ(t.tm_year + 1900, 2021);
    EXPECT_EQ(t.tm_mon + 1, 3);
    EXPECT_EQ(t.tm_mday, 20);
    EXPECT_EQ(t.tm_hour, 6);
}
