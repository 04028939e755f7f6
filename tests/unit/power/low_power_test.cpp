// The low-power switch (as a table of call sequences) and the power and board-line files, on real
// files in a sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ble/usart_mcu_handle.h"
#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_state.h"
#include "power/lpm_handle.h"
#include "sandbox.h"
#include "support/nuvix_common.h"

using velora_test::ChildResult;
using velora_test::run_in_child;
using velora_test::Sandbox;

namespace {

// The bit of the second bike status byte that has to follow the low-power flag.
constexpr uint8_t kLowPowerBit = 0x02;

// Counts occurrences that do not overlap, since each search resumes behind the last match. The
// text looked for must not be empty, or the loop would find the same position forever.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The board's sysfs as the module's drivers provide it: nodes exist, nothing is created by writing.
void lay_out_board(const Sandbox& box) {
    for (const char* dir : {"/sys/class/gpio/gpio4", "/sys/class/gpio/gpio7", "/sys/power",
                            "/sys/devices/virtual/android_usb/android0",
                            "/sys/bus/platform/drivers/mdm9607-asoc-tomtom"})
        std::filesystem::create_directories(box.path(dir));
    // The nodes start empty, so any content a test reads back was written by the code under test.
    for (const char* f : {"/sys/class/gpio/export", "/sys/class/gpio/gpio4/direction", "/sys/class/gpio/gpio4/value",
                          "/sys/class/gpio/gpio7/direction", "/sys/class/gpio/gpio7/value", "/sys/power/wake_lock",
                          "/sys/power/wake_unlock", "/sys/power/autosleep",
                          "/sys/devices/virtual/android_usb/android0/dusb",
                          "/sys/devices/virtual/android_usb/android0/enable",
                          "/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode"})
        box.write(f, "");
}

struct SwitchCase {
    const char* name;
    std::vector<int> calls;
    int flag;       // low power on at the end
    size_t enters;  // mode switched on
    size_t leaves;  // mode switched off
    const char* can;  // the CAN transceiver line at the end
};

// In the last row the first 1 enters, the first 0 leaves, the second 0 changes nothing and the
// final 1 enters again: two enters, one leave, and the transceiver line at "0". Rows that end
// outside low power expect "1" on that line, even when no switch took place.
const std::vector<SwitchCase> kSwitches = {
    {"on", {1}, 1, 1, 0, "0"},
    {"on twice switches once", {1, 1}, 1, 1, 0, "0"},
    {"off while off does nothing", {0}, 0, 0, 0, "1"},
    {"on then off", {1, 0}, 0, 1, 1, "1"},
    {"any value but 1 leaves", {1, 7}, 0, 1, 1, "1"},
    {"only 1 enters", {2}, 0, 0, 0, "1"},
    {"on off on", {1, 0, 0, 1}, 1, 2, 1, "0"},
};

// googletest finds this by the argument's type and prints the case name in a failure message
// instead of the raw bytes of the struct.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class Switch : public ::testing::TestWithParam<SwitchCase> {};

}  // namespace

TEST_P(Switch, ChangesTheModeOncePerChange) {
    const SwitchCase& c = GetParam();
    Sandbox box;
    lay_out_board(box);
    // The low-power flag lives in the process, so every row gets a child of its own and starts
    // with the mode off.
    const ChildResult child = run_in_child([&] {
        // The log has to go to the console because the mode changes are counted in the child's
        // output.
        mLogInit(LOG_DEBUG, LOG_TYPE_CONSOLE);
        // Done before any switching, so that the line has its direction and its level of "1" even
        // in the rows that never change the mode.
        init_can_gpio();
        init_lock_usart();  // no bike on the line: the link counts as open all the same
        for (int v : c.calls) lowPower_ctl(v);
        // The leading newline separates the result from any unfinished log line. Flag and status
        // bit are printed together, as the two must agree at the end.
        printf("\nflag=%d status_bit=%d\n", get_lowPower_status(), (get_bike_status2() & kLowPowerBit) ? 1 : 0);
        // Needed because _exit skips the flushing of stdio buffers.
        fflush(stdout);
        _exit(0);
    });
    ASSERT_EQ(child.status, 0) << child.output;
    const std::string bit = std::to_string(c.flag);
    EXPECT_EQ(count(child.output, "flag=" + bit + " status_bit=" + bit), 1u) << child.output;
    EXPECT_EQ(count(child.output, " --- lowPower_enable--- "), c.enters);
    EXPECT_EQ(count(child.output, " --- lowPower_disable --- "), c.leaves);
    EXPECT_EQ(count(child.output, "close_lock_uart_task"), c.enters) << "the bike-bus link closes with the mode";
    EXPECT_EQ(count(child.output, "open_lock_uart_task"), c.leaves) << "and opens again when it ends";
    EXPECT_EQ(box.read("/sys/class/gpio/gpio7/value"), c.can);
    EXPECT_EQ(box.read("/sys/class/gpio/gpio7/direction"), "out");
}

// Test names may hold only letters, digits and underscores, so "on off on" becomes "on_off_on".
// The case names must remain distinct after this replacement.
INSTANTIATE_TEST_SUITE_P(LowPower, Switch, ::testing::ValuesIn(kSwitches), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(LowPower, ReportIntervalIs120Seconds) { EXPECT_EQ(get_low_power_report_interval(), 120); }

TEST(BoardLines, LinesWriteTheirNodes) {
    Sandbox box;
    lay_out_board(box);
    EXPECT_EQ(init_lte_gpio(), 1);
    EXPECT_EQ(box.read("/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode"), "4");
    EXPECT_EQ(init_lna_gpio(), 1);
    EXPECT_EQ(box.read("/sys/class/gpio/gpio4/direction"), "out");
    EXPECT_EQ(box.read("/sys/class/gpio/gpio4/value"), "1");
    EXPECT_EQ(get_lna_status(), 1);
    EXPECT_EQ(fw_lna_disable(), 1);
    EXPECT_EQ(box.read("/sys/class/gpio/gpio4/value"), "0");
    EXPECT_EQ(get_lna_status(), 0);
    // Works without a preceding init_can_gpio: the line is exported by its number, 7, and driven
    // to "0", the same level that low power leaves.
    EXPECT_EQ(close_can_gpio(), 1);
    EXPECT_EQ(box.read("/sys/class/gpio/export"), "7");
    EXPECT_EQ(box.read("/sys/class/gpio/gpio7/value"), "0");
}

TEST(BoardLines, MissingLineIsAFailureAndCreatesNothing) {
    Sandbox box;  // no board nodes at all
    EXPECT_EQ(init_can_gpio(), 0);
    EXPECT_EQ(fw_lna_enable(), 0);
    // A failed enable must not be remembered as success, so the status still reads 0.
    EXPECT_EQ(get_lna_status(), 0);
    EXPECT_FALSE(box.exists("/sys/class/gpio/export"));
}

TEST(PowerFiles, WakeLockIsA24ByteRecordAndAutosleepPlainText) {
    Sandbox box;
    lay_out_board(box);
    EXPECT_EQ(Nx_wakelock_create(kLpmLockName, kLpmLockLength), 1);
    // The name takes 12 bytes, the blank and "1000" five more, and seven zero bytes fill the
    // record to 24. Locking and unlocking write the name alone, followed by 12 zero bytes.
    EXPECT_EQ(box.read("/sys/power/wake_lock"), std::string("LPM_LOCK_KEY 1000") + std::string(7, '\0'));
    EXPECT_EQ(Nx_wakelock_lock(kLpmLockName, kLpmLockLength), 1);
    EXPECT_EQ(box.read("/sys/power/wake_lock"), std::string("LPM_LOCK_KEY") + std::string(12, '\0'));
    EXPECT_EQ(Nx_wakelock_unlock(kLpmLockName, kLpmLockLength), 1);
    EXPECT_EQ(box.read("/sys/power/wake_unlock"), std::string("LPM_LOCK_KEY") + std::string(12, '\0'));
    EXPECT_EQ(Nx_autosleep_enable(), 1);
    // Unlike the lock record, this text has no padding and no newline.
    EXPECT_EQ(box.read("/sys/power/autosleep"), "mem");
    EXPECT_EQ(Nx_autosleep_disable(), 1);
    EXPECT_EQ(box.read("/sys/power/autosleep"), "off");
    EXPECT_EQ(disable_usb(), 1);
    EXPECT_EQ(box.read("/sys/devices/virtual/android_usb/android0/dusb"), "0");
    EXPECT_EQ(box.read("/sys/devices/virtual/android_usb/android0/enable"), "0");
}

TEST(PowerFiles, MissingNodeIsReportedAndNotCreated) {
    Sandbox box;
    // Run in a child to collect the messages printed for the missing nodes along with the two
    // results.
    const ChildResult child = run_in_child([] {
        const int lock = Nx_wakelock_lock(kLpmLockName, kLpmLockLength);
        const int sleep = Nx_autosleep_enable();
        printf("\nresults %d %d\n", lock, sleep);
        fflush(stdout);
        _exit(0);
    });
    EXPECT_EQ(count(child.output, "results 0 0"), 1u) << child.output;
    EXPECT_EQ(count(child.output, "Sysfs node '/sys/power/wake_lock' does not exist!"), 1u) << child.output;
    EXPECT_EQ(count(child.output, "Sysfs node '/sys/power/autosleep' does not exist!"), 1u) << child.output;
    EXPECT_FALSE(box.exists("/sys/power/autosleep"));
}

TEST(PowerFiles, UnwritableNodeIsReported) {
    Sandbox box;
    // A directory passes a check for existence, but opening it for writing fails for every user.
    // Removing write permission instead would have no effect when the tests run as root.
    std::filesystem::create_directories(box.path("/sys/power/autosleep"));  // there, but cannot be opened for writing
    const ChildResult child = run_in_child([] {
        printf("\nresult %d\n", Nx_autosleep_enable());
        fflush(stdout);
        _exit(0);
    });
    EXPECT_EQ(count(child.output, "result 0"), 1u) << child.output;
    EXPECT_EQ(count(child.output, "open sysfs node '/sys/power/autosleep' error!"), 1u) << child.output;
}

// The midnight refresh opens the bike-bus link for its requests and shuts it after them, unless low
// power was left meanwhile: then the link stays open for the poller that leaving started.
TEST(LowPower, MidnightRefreshLeavesTheLinkAsTheModeWants) {
    struct Case {
        bool low_power_at_end;
        size_t closes_by_refresh;
        const char* can;
    };
    for (const Case& c : {Case{true, 1, "0"}, Case{false, 0, "1"}}) {
        Sandbox box;
        lay_out_board(box);
        const ChildResult child = run_in_child([&] {
            // At 200 times normal speed the waits within the refresh pass quickly.
            platform::clock::reset_for_test(200, 1'700'000'000);
            mLogInit(LOG_DEBUG, LOG_TYPE_CONSOLE);
            init_lock_usart();
            lowPower_ctl(1);
            // Leaving before the refresh starts stands for a mode that ended meanwhile.
            if (!c.low_power_at_end) lowPower_ctl(0);
            // Entering low power already logs a closing of the link. The marker lets the test
            // count only what the refresh itself does.
            printf("\n--- refresh ---\n");
            lowPower_soc_loop();
            fflush(stdout);
            _exit(0);
        });
        ASSERT_EQ(child.status, 0) << child.output;
        // Everything before the marker is cut off, so closes_by_refresh is compared with the
        // refresh's own messages.
        const std::string refresh = child.output.substr(child.output.find("--- refresh ---"));
        EXPECT_EQ(count(refresh, "exit lowPower_handle_loop"), 1u) << refresh;
        EXPECT_EQ(count(refresh, "close_lock_uart_task"), c.closes_by_refresh) << refresh;
        // The transceiver line has to match the mode at the end: "0" if low power is still on, "1"
        // if it was left.
        EXPECT_EQ(box.read("/sys/class/gpio/gpio7/value"), c.can);
    }
}
