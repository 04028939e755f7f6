// Shell commands, platform facts, file checks and the reboot / power-off actions, in a sandbox.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/system_actions.h"
#include "sandbox.h"
#include "support/nuvix_common.h"

namespace {

using velora_test::Sandbox;

constexpr const char* kOnReason = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason";
constexpr const char* kOffReason = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason";
// Where the boot loader signature starts in the flash image; the test images are padded up to this
// offset.
constexpr long kSblOffset = 14392;

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// A child ended by a signal gives -1, which no real exit code (0 to 255) can equal.
int exit_code(const velora_test::ChildResult& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

// Keeps a child alive while a detached action thread works; device time runs fast meanwhile.
[[noreturn]] void wait_forever() {
    for (;;) platform::clock::sleep_s(1);
}

// Keeps the present time but lets it run 1000 times faster, so a delay of one device second passes
// in a millisecond.
void speed_up_clock() { platform::clock::reset_for_test(1000.0, platform::clock::now()); }

// ---- shell commands -------------------------------------------------------------------------------

TEST(SystemCmd, FailingCommandReportsStatus256) {
    Sandbox sb;
    testing::internal::CaptureStdout();
    EXPECT_EQ(execute_cmd_ignore_output("cat /proc/nonexistent"), 0);
    // 256 is the raw wait status, not the exit code: cat exits with 1, and the code sits in the
    // second byte, 1 * 256.
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(),
                         "shell cmd fail, cmd:cat /proc/nonexistent,status:256"));
}

TEST(SystemCmd, SucceedingCommandReturnsOneQuietly) {
    Sandbox sb;
    sb.write("/proc/uptime", "1.00 2.00\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(execute_cmd_ignore_output("cat /proc/uptime"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SystemCmd, RefusedCommandIsThePopenFailure) {
    Sandbox sb;
    // A value that no call here would store, so finding it again shows that status was left alone.
    int status = 12345;
    testing::internal::CaptureStdout();
    // A refused command counts as not started and gives -1, unlike one that ran and failed, which
    // leaves its result in status.
    EXPECT_EQ(execute_cmd("wget http://example.invalid/x", &status, nullptr, 0), -1);
    EXPECT_EQ(status, 12345);  // not stored on failure
    EXPECT_EQ(execute_cmd_ignore_output("wget http://example.invalid/x"), 0);
    // The text covers both calls above, so it does not tell which of them printed which message.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "popen fail!"));
    EXPECT_TRUE(contains(out, "exec_cmd fail, cmd:wget http://example.invalid/x,ret:-1"));
}

TEST(SystemCmd, OutputIsClearedAndCutToBufferSize) {
    Sandbox sb;
    struct Case {
        std::string file;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"123456789012345678901234.56 99.00\n", "123456789012345"},  // 15 characters and terminator
        {"12\n", "12\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        sb.write("/proc/uptime", c.file);
        // Four bytes longer than the size passed below; the '#' at index 16 shows whether the call
        // wrote past that size.
        std::array<char, 20> buf;
        buf.fill('#');
        // Neither 0 nor a likely status, so the 0 checked below must have been stored by the call.
        int status = -7;
        ASSERT_EQ(execute_cmd("cat /proc/uptime", &status, buf.data(), 16), 0) << c.file;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(std::string(buf.data()), c.want);
        // The rest of the given size has to be zero, not just the terminator: for "12\n" that is
        // bytes 3 to 15.
        for (size_t i = c.want.size(); i < 16; ++i) EXPECT_EQ(buf[i], '\0') << "byte " << i;
        EXPECT_EQ(buf[16], '#');  // nothing written past the given size
    }
}

TEST(SystemCmd, WithOutputCapturesAndJudgesStatus) {
    Sandbox sb;
    std::array<char, 32> buf{};
    EXPECT_EQ(execute_cmd_with_output("echo hello", buf.data(), static_cast<int>(buf.size())), 1);
    EXPECT_STREQ(buf.data(), "hello\n");
    testing::internal::CaptureStdout();
    // The same call returns 0 once the command's status is not 0. The message it may print is
    // captured only to keep the test output quiet.
    EXPECT_EQ(execute_cmd_with_output("cat /proc/nonexistent", buf.data(), static_cast<int>(buf.size())), 0);
    testing::internal::GetCapturedStdout();
}

// ---- platform facts -------------------------------------------------------------------------------

TEST(SystemFacts, UptimeIsTheWholeSecondsOfTheFirstField) {
    Sandbox sb;
    // The fraction is cut, not rounded: 7.99 gives 7. The value 4294967296 is 2 to the power of 32
    // and would become 0 in a 32-bit variable.
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"12345.67 2345.20\n", 12345},
        {"7.99 1.00\n", 7},
        {"4294967296.10 1.00\n", 4294967296LL},  // beyond 32 bits
    };
    for (const auto& [file, want] : cases) {
        sb.write("/proc/uptime", file);
        // Starts at -1, a value no case expects, so the result must have been stored by the call.
        int64_t seconds = -1;
        ASSERT_EQ(get_system_uptime(&seconds), 1) << file;
        EXPECT_EQ(seconds, want) << file;
    }
}

TEST(SystemFacts, RebootFlagRecordsAfterUptimeRead) {
    Sandbox sb;
    sb.write("/proc/uptime", "321.50 100.00\n");
    // Read before it is set, so that the 1 below is known to come from set_reboot_flag.
    EXPECT_EQ(get_sys_reboot_flag(), 0);
    EXPECT_EQ(set_reboot_flag(), 1);
    EXPECT_EQ(get_sys_reboot_flag(), 1);
}

TEST(SystemFacts, ProcessListCommandSucceedsOrIsRefused) {
    Sandbox sb;
    // The result tells whether the command succeeded; it is not a process number.
    EXPECT_EQ(get_process_id("test_support"), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_process_id("x;y"), 0);  // the runner refuses a command list
    testing::internal::GetCapturedStdout();
}

TEST(SystemFacts, BootVersion) {
    Sandbox sb;
    const std::string kDefault = "RX820-V0000-20190909";
    struct Case {
        const char* name;
        bool present;
        std::string file;
        std::string want;
    };
    // Fewer than 11 bytes count as no version: 10 give the default, 11 are taken as they are.
    // Otherwise the text ends at the first CR or LF, even one in the middle, and at 24 bytes at
    // the latest.
    const std::vector<Case> cases = {
        {"missing", false, "", kDefault},
        {"5 bytes", true, "abcde", kDefault},
        {"10 bytes", true, "0123456789", kDefault},
        {"11 bytes", true, "0123456789A", "0123456789A"},
        {"20 chars and LF", true, "RX820-V0102-20220101\n", "RX820-V0102-20220101"},
        {"20 chars and CRLF", true, "RX820-V0102-20220101\r\n", "RX820-V0102-20220101"},
        {"CR inside", true, "RX820-V01\r02-20220101", "RX820-V01"},
        {"24 bytes, no line end", true, "ABCDEFGHIJKLMNOPQRSTUVWX-more", "ABCDEFGHIJKLMNOPQRSTUVWX"},
    };
    for (const auto& c : cases) {
        // Removes what the previous row left; for a file that does not exist, remove just returns
        // false.
        std::filesystem::remove(sb.path("/proc/boot_version"));
        if (c.present) sb.write("/proc/boot_version", c.file);
        // Exactly the longest version, with no room for a terminator. The text is therefore built
        // from the returned length and not read as a C string.
        std::array<char, 24> out;
        out.fill('#');
        const int len = get_bootversion(out.data());
        EXPECT_EQ(len, static_cast<int>(c.want.size())) << c.name;
        // A negative length turned into size_t would be huge, so it is raised to 0 first; the
        // length check above has then already failed.
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(std::max(len, 0))), c.want) << c.name;
    }
    EXPECT_EQ(get_bootversion(nullptr), 0);
}

// Started with its standard input closed, the service gets descriptor 0 for the file it opens
// first: that is the file, read and closed like any other.
TEST(SystemFacts, BootVersionReadThroughDescriptorZero) {
    Sandbox sb;
    sb.write("/proc/boot_version", "RX820-V0102-20220101\n");
    // Keeps the real standard input under another number so that it can be put back for the tests
    // that follow.
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    // The system hands out the lowest free descriptor, so the next file opened gets 0. Code that
    // takes 0 for "not open" would skip reading or closing it.
    close(0);
    std::array<char, 24> out{};
    const int len = get_bootversion(out.data());
    // Must be asked before the dup2 below, which makes descriptor 0 valid again in either case.
    const bool zero_left_open = fcntl(0, F_GETFD) != -1;
    dup2(saved_stdin, 0);
    close(saved_stdin);
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(std::max(len, 0))), "RX820-V0102-20220101");
    EXPECT_FALSE(zero_left_open) << "descriptor 0 was never closed";
}

TEST(SystemFacts, SecondaryBootLoaderVersion) {
    Sandbox sb;
    constexpr std::array<uint8_t, 16> kSignature{0x38, 0x67, 0x08, 0x72, 0xE6, 0xF8, 0xBB, 0xFA,
                                                 0x00, 0x23, 0xF7, 0x3C, 0xAD, 0x72, 0x97, 0xE4};
    // Built from the range because the signature contains a zero byte at index 8, where a string
    // made from a C pointer would end.
    const std::string signature(kSignature.begin(), kSignature.end());
    std::string almost = signature;
    // Changes the last byte from E4 to 00, so a comparison that stops before the 16th byte would
    // wrongly accept it.
    almost.back() = 0x00;
    struct Case {
        const char* name;
        bool present;
        std::string image;
        std::string want;  // "" for a result of 0
    };
    // The image must hold 32 bytes from the offset on, 14424 in all: one byte less gives 0, and
    // the signature row has exactly that many. An image that is long enough but has no match gives
    // the V0 name, not a failure.
    const std::vector<Case> cases = {
        {"missing", false, "", ""},
        {"one byte short", true, std::string(kSblOffset + 31, 'x'), ""},
        {"signature", true, std::string(kSblOffset, 'x') + signature + std::string(16, 'y'), "RX820-sblV1-20211220"},
        {"last byte differs", true, std::string(kSblOffset, 'x') + almost + std::string(16, 'y'),
         "RX820-sblV0-20190909"},
        {"blank flash", true, std::string(kSblOffset + 64, '\xFF'), "RX820-sblV0-20190909"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(sb.path("/dev/mtd0"));
        if (c.present) sb.write("/dev/mtd0", c.image);
        std::array<char, 32> out;
        out.fill('#');
        // The result is the length of the name, 20 for both versions, or 0 when the image cannot
        // be read in full. In that case the buffer keeps its '#'.
        EXPECT_EQ(get_sblversion(out.data()), static_cast<int>(c.want.size())) << c.name;
        if (!c.want.empty()) EXPECT_STREQ(out.data(), c.want.c_str()) << c.name;
        else EXPECT_EQ(out[0], '#') << c.name;
    }
}

TEST(SystemFacts, PowerReasons) {
    Sandbox sb;
    struct Case {
        bool present;
        std::string file;
        int want;
    };
    // An empty node reads as 0 and a missing one as -1, so callers can tell them apart. Of the ten
    // digits the first eight are used, which gives 12345678.
    const std::vector<Case> cases = {
        {true, "128\n", 128},
        {true, "", 0},
        {true, "1234567890", 12345678},  // only 8 bytes are read
        {false, "", -1},
    };
    for (const char* path : {kOnReason, kOffReason}) {
        for (const auto& c : cases) {
            std::filesystem::remove(sb.path(path));
            if (c.present) sb.write(path, c.file);
            // Each function reads its own node, so the one under test has to follow the path
            // written above.
            const int got = std::string(path) == kOnReason ? check_on_reson() : check_off_reson();
            EXPECT_EQ(got, c.want) << path << " [" << c.file << "]";
        }
    }
}

// ---- files ----------------------------------------------------------------------------------------

TEST(SystemFiles, ExistAndEmpty) {
    Sandbox sb;
    sb.write("/iot/conf/ff.bin", "\xFF\x01\x02");
    sb.write("/iot/conf/data.bin", "A");
    sb.write("/iot/conf/empty.bin", "");
    // The result runs against the name: 1 means the file has content. A file whose first byte is
    // FF counts as empty even with more bytes after it, a missing file gives -1, and a null path
    // gives 0.
    const std::vector<std::pair<const char*, int>> empty_cases = {
        {"/iot/conf/ff.bin", 0},
        {"/iot/conf/data.bin", 1},
        {"/iot/conf/empty.bin", 0},
        {"/iot/conf/missing.bin", -1},
        {nullptr, 0},
    };
    for (const auto& [path, want] : empty_cases) EXPECT_EQ(check_file_empty(path), want) << (path ? path : "NULL");

    EXPECT_EQ(check_file_exist("/iot/conf/empty.bin"), 1);
    EXPECT_EQ(check_file_exist("/iot/conf/missing.bin"), 0);
    // A directory counts as existing too, so a 1 does not promise a regular file.
    EXPECT_EQ(check_file_exist("/iot/conf"), 1);
}

TEST(SystemFiles, RemoveReportsEachOutcome) {
    Sandbox sb;
    const std::string path = "/iot/conf/x.bin";

    sb.write(path, "data");
    testing::internal::CaptureStdout();
    // system_remove_file announces a successful removal, while remove_file further down does the
    // same without a word. Both report a missing file.
    EXPECT_EQ(system_remove_file(path.c_str()), 1);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), "/iot/conf/x.bin delete OK!\n"));
    EXPECT_FALSE(sb.exists(path));

    testing::internal::CaptureStdout();
    EXPECT_EQ(system_remove_file(path.c_str()), 0);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), ":/iot/conf/x.bin does not exist!\n"));

    sb.write(path, "data");
    testing::internal::CaptureStdout();
    EXPECT_EQ(remove_file(path.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(sb.exists(path));

    testing::internal::CaptureStdout();
    EXPECT_EQ(remove_file(path.c_str()), 0);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), ":/iot/conf/x.bin does not exist!\n"));

    // A folder that is not empty cannot be removed.
    sb.write("/iot/conf/full/inner.txt", "x");
    testing::internal::CaptureStdout();
    EXPECT_EQ(remove_file("/iot/conf/full"), 0);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), ":/iot/conf/full delete failed!\n"));
    // The failed call must leave the folder's content alone; nothing is removed recursively.
    EXPECT_TRUE(sb.exists("/iot/conf/full/inner.txt"));
}

// ---- reboot and power-off -------------------------------------------------------------------------

TEST(SystemPower, RebootNowEndsWithRebootStatus) {
    Sandbox sb;
    // Runs in a child because the call ends its process; the exit status tells the parent which
    // action took place.
    auto r = velora_test::run_in_child([] { reboot_system_now(); });
    EXPECT_EQ(exit_code(r), platform::kExitReboot) << r.output;
}

TEST(SystemPower, SysrqRebootWritesTheTriggerFiles) {
    Sandbox sb;
    auto r = velora_test::run_in_child([] { reboot_system_immediately(); });
    EXPECT_EQ(exit_code(r), platform::kExitReboot) << r.output;
    // The first write, which enables the key, goes to a node of its own; the three letters then go
    // to the trigger file one after another.
    EXPECT_EQ(sb.read("/proc/sys/kernel/sysrq"), "1\n");
    EXPECT_EQ(sb.read("/proc/sysrq-trigger"), "b\n");  // the last of s, u, b
}

TEST(SystemPower, SysrqRebootStopsAtTheFirstFailedWrite) {
    Sandbox sb;
    // A folder where a node should be makes that echo fail.
    std::filesystem::create_directories(sb.path("/proc/sysrq-trigger"));
    testing::internal::CaptureStdout();
    // This can run in the test process itself because the failed write makes the function return 0
    // before anything ends the process.
    EXPECT_EQ(reboot_system_immediately(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "cmd:echo s > /proc/sysrq-trigger")) << out;
    // After the failed "s" the next letter, "u", must not be tried.
    EXPECT_FALSE(contains(out, "echo u")) << out;
    // The enabling write comes before the trigger and is not undone when a later one fails.
    EXPECT_EQ(sb.read("/proc/sys/kernel/sysrq"), "1\n");

    // The second round moves the obstacle to the first node: the file there becomes a folder, and
    // the empty folder at the trigger path is removed.
    std::filesystem::remove(sb.path("/proc/sys/kernel/sysrq"));
    std::filesystem::create_directories(sb.path("/proc/sys/kernel/sysrq"));
    std::filesystem::remove(sb.path("/proc/sysrq-trigger"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(reboot_system_immediately(), 0);
    testing::internal::GetCapturedStdout();
    // With the very first write failing, the trigger file must not even be created.
    EXPECT_FALSE(sb.exists("/proc/sysrq-trigger"));
}

TEST(SystemPower, DelayedActionsEndTheProcessFromTheirThread) {
    Sandbox sb;
    struct Case {
        const char* name;
        void (*action)();
        int status;
    };
    const std::vector<Case> cases = {
        {"reboot_system", reboot_system, platform::kExitReboot},
        {"reboot_sys", reboot_sys, platform::kExitReboot},
        {"poweroff_system", poweroff_system, platform::kExitPowerOff},
    };
    for (const auto& c : cases) {
        auto r = velora_test::run_in_child([&] {
            // Comes before the action so that the action's delay already runs on the fast clock.
            // It happens in the child, so the parent's clock stays as it was.
            speed_up_clock();
            c.action();
            // The action returns at once and its thread ends the process later. If the child's
            // main thread returned first, the child would end without the expected status.
            wait_forever();
        });
        EXPECT_EQ(exit_code(r), c.status) << c.name << "\n" << r.output;
    }
}

TEST(SystemPower, PoweroffNowSendsOnceAndPowersOff) {
    Sandbox sb;
    auto r = velora_test::run_in_child([] { poweroff_system_now(); });
    // The power-off status differs from the reboot one, so the two actions cannot be confused
    // here.
    EXPECT_EQ(exit_code(r), platform::kExitPowerOff) << r.output;
    EXPECT_TRUE(contains(r.output, "......at+Poweroff........\r")) << r.output;
}

}  // namespace
