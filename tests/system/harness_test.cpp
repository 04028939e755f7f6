// The system-test harness itself: a child's sanitizer report or an unasked death fails the test
// that started it, and the ends a test expects do not.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "sandbox.h"
#include "world.h"

namespace fs = std::filesystem;
using namespace velora_test;

namespace {

// The head of a report as the address sanitizer writes it, for the checks that need no fault.
constexpr const char* kFixtureReport =
    "=================================================================\n"
    "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000014\n"
    "READ of size 4 at 0x602000000014 thread T3\n"
    "    #0 0x7f0000001000 in read_freed_block images/crash_once.cpp:25\n";

Process shell(const std::string& script, Process::Options options = {}) {
    return Process({"/bin/sh", "-c", script}, std::move(options));
}

}  // namespace

TEST(Harness, ChildrenWriteTheirSanitizerReportsWhereTheHarnessLooks) {
    Sandbox box;
    Process p = shell("echo \"[$ASAN_OPTIONS] [$UBSAN_OPTIONS] [$LSAN_OPTIONS]\"",
                      {{{"ASAN_OPTIONS", "handle_segv=0"}}, {}, box.path("child.out")});
    ASSERT_TRUE(p.wait_for("]\n", 10s)) << p.output();
    const std::string out = p.output();
    // A test's own options are kept, and the log path comes last so that it wins.
    EXPECT_NE(out.find("[handle_segv=0:log_path=" + p.sanitizer_log("asan") + "]"), std::string::npos) << out;
    EXPECT_NE(out.find("log_path=" + p.sanitizer_log("ubsan")), std::string::npos) << out;
    EXPECT_TRUE(p.sanitizer_log("asan").starts_with(box.root())) << "reports stay in the sandbox";
    const std::string supp = VELORA_SOURCE_DIR "/tests/lsan.supp";
    EXPECT_NE(out.find("[suppressions=" + supp + "]"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(supp));
}

TEST(Harness, AReportOfAChildOrOfItsChildrenFailsTheTest) {
    Sandbox box;
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "the child's own report" : "a report of a process it started");
        EXPECT_NONFATAL_FAILURE(
            {
                Process p = shell("sleep 30", {{}, {}, box.path(own ? "own.out" : "grandchild.out")});
                const std::string pid = std::to_string(own ? p.pid() : p.pid() + 1);
                write_file(p.sanitizer_log("asan") + "." + pid, kFixtureReport);
            },
            "AddressSanitizer: heap-use-after-free on address 0x602000000014");
    }
    // The chatter of a runtime asked to be verbose is no report; a finding of the UB sanitizer is.
    {
        Process verbose = shell("sleep 30", {{}, {}, box.path("verbose.out")});
        write_file(verbose.sanitizer_log("asan") + "." + std::to_string(verbose.pid()),
                   "==4242==AddressSanitizer: libc interceptors initialized\n==4242==T1 exited\n");
        EXPECT_EQ(verbose.sanitizer_reports().size(), 1u);
    }
    EXPECT_NONFATAL_FAILURE(
        {
            Process p = shell("sleep 30", {{}, {}, box.path("ub.out")});
            write_file(p.sanitizer_log("ubsan") + "." + std::to_string(p.pid()),
                       "src/x.cpp:12:7: runtime error: signed integer overflow\n");
        },
        "runtime error: signed integer overflow");
}

TEST(Harness, AChildThatDiesUnaskedFailsTheTest) {
    struct Case {
        const char* script;
        const char* failure;
    };
    const Case cases[] = {
        {"kill -SEGV $$", "was killed by SIGSEGV while the test still ran"},
        {"echo last words; exit 3", "ended with status 3 while the test still ran"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_NONFATAL_FAILURE(
            {
                Process p = shell(c.script);
                p.wait_for("never printed", 10s);  // returns once it has ended, without asking how
            },
            c.failure);
    }
    EXPECT_NONFATAL_FAILURE(
        {
            Process p = shell("echo last words; exit 3");
            p.wait_for("never printed", 10s);
        },
        "last words");
}

TEST(Harness, EndsTheTestExpectsPass) {
    {
        Process clean = shell("exit 0");
        clean.wait_for("never printed", 10s);
    }
    {
        Process asked = shell("exit 3");
        std::optional<int> status = asked.wait_exit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(WEXITSTATUS(*status), 3);
    }
    {
        Process stopped = shell("sleep 30");
        stopped.signal(SIGTERM);
        stopped.wait_for("never printed", 10s);
    }
    Process still_running = shell("sleep 30");  // killed by the harness at the end: expected
}

// The real thing: the service under the launcher reads a freed block; the address sanitizer's
// report lands in the sandbox and fails the test, naming the fault.
TEST(Harness, TheServicesSanitizerReportFailsTheTest) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the sanitizer build";
#else
    Sandbox box;
    Completed laid = run_program({build_file("velora-sim"), "layout", "--root", box.root(), "--broker-port",
                                  std::to_string(free_port()), "--lib",
                                  std::string(VELORA_TEST_IMAGE_DIR) + "/libVelora-crash_once.so"});
    ASSERT_EQ(laid.status, 0) << laid.output;
    box.write("/use-after-free-once", "");
    EXPECT_NONFATAL_FAILURE(
        {
            Process launcher({build_file("velora-launcher"), "--root", box.root()}, {{}, {}, box.path("launcher.out")});
            std::optional<int> status = launcher.wait_exit(30s);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << launcher.output();
        },
        "AddressSanitizer: heap-use-after-free");
#endif
}
