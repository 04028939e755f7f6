/*
 * Checks start-up, the supervision counter, the command verbs and the signal handlers of the
 * service. Code that ends the process, never returns or raises signals runs in a child process,
 * and the test judges it by exit status, captured output and the files left in the sandbox.
 * run_in_child serves code that finishes by itself, while run_for kills code that would loop
 * without end. Sandbox files and the test clock are set before the child starts, so that the child
 * begins with them.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <regex>

#include "sandbox.h"
#include "service/iotsdk_main.h"
#include "service/velora_main.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

using velora_test::run_in_child;
using velora_test::Sandbox;

namespace {

constexpr const char* kSettings =
    "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=300\nMqttUserName=box\nMqttUserPass=secret\n";

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Runs fn in a child that is stopped after `seconds`; returns its output.
std::string run_for(const std::function<void()>& fn, int seconds, int* status = nullptr) {
    // The parent reads only after the child is dead, so the output has to fit in the pipe's
    // buffer. A child that fills it blocks in write and gets no further.
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    // Text still waiting in stdio buffers would be copied by the fork and could come out a second
    // time, inside the captured output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        fn();
        _exit(0);
    }
    // The read loop below ends only when no write end is open, so the parent has to give up its
    // own copy first.
    close(pipefd[1]);
    sleep(static_cast<unsigned>(seconds));
    // If fn has already returned, the child stays a zombie until waitpid, so the pid is still its
    // own and the status shows a normal exit instead of SIGKILL.
    kill(pid, SIGKILL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status) *status = st;
    return out;
}

}  // namespace

// The text up to and including ".so" decides and any ending after it is accepted. The two prefixes
// cannot both match, since "libVelora" is followed by "." in one and by "E" in the other.
TEST(Entry, LoadedPathIsClassifiedByPrefix) {
    struct Case {
        const char* path;
        int type;
    } cases[] = {
        {"/iot/lib/libVelora.so", 1},       {"/iot/lib/libVeloraEx.so", 2}, {"/iot/lib/libVelora.so.bak", 1},
        {"/iot/lib/libVeloraEx.so.1", 2},   {"/usr/lib/libVelora.so", 0},   {"/iot/lib/libVelora", 0},
        {"", 0},                            {nullptr, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_lib_path(c.path), c.type) << (c.path ? c.path : "NULL");
}

TEST(Entry, NullPathEndsTheProcessWithStatusZero) {
    Sandbox box;
    auto r = run_in_child([] { call_iotmain(nullptr); });
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.output.find("call_iotmain error ."), std::string::npos);
}

TEST(Entry, AHostBuildRefusesToStartWithoutASandbox) {
    // Removed before the child starts, because the child takes its environment from this process.
    unsetenv("VELORA_ROOT");
    auto r = run_in_child([] { call_iotmain("/iot/lib/libVelora.so"); });
    EXPECT_EQ(WEXITSTATUS(r.status), platform::kExitNoSandbox);
    EXPECT_NE(r.output.find("VELORA_ROOT is not set"), std::string::npos) << r.output;
    // This is the first visible step of a normal start, so its absence shows that the refusal
    // comes before it.
    EXPECT_EQ(r.output.find("Runing lib"), std::string::npos);
}

TEST(Entry, StartUpRunsInOrderLogsIntoTheSandboxAndSupervises) {
    Sandbox box;
    box.write("/iot/conf/iot.ini", kSettings);
    box.write("/iot/conf/auth.bin", std::string(40, '\x5a'));
    for (const char* line : {"/dev/ttyHSL1", "/dev/ttyHSL2"}) box.write(line, "");  // the serial lines exist
    // Has to come before the fork in run_for. The same number of seconds is used below to work out
    // the name of the log folder.
    platform::clock::reset_for_test(20.0, 1'800'000'000);
    int status = 0;
    // The ".new" ending still classifies as type 2, which is the "nt[2]" expected in the first
    // step.
    std::string out = run_for([] { call_iotmain("/iot/lib/libVeloraEx.so.new"); }, 2, &status);

    // The fixed order of the visible steps.
    const char* steps[] = {
        "Runing lib:/iot/lib/libVeloraEx.so.new,nt[2]",
        "IoT Version:RX823.910T.v1.2.2.1.2023.11.21\r\nLoad ...",
        "SDK Version:iot_zirko_V1.2.2.1-2023.04.10",
        "70/factory_test_init **************** factory test init ****************",
        "1013/init_iotconfig",
        "iot_get_measure_gsensor: 1 - 1/10/60",
    };
    // Each search starts where the previous step was found, so a step that was printed too early
    // is reported as missing.
    size_t at = 0;
    for (const char* step : steps) {
        size_t found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << out;
        at = found;
    }
    // True only if the child was still running when run_for killed it; had call_iotmain returned,
    // the child would have left through _exit(0).
    EXPECT_TRUE(WIFSIGNALED(status)) << "start-up must end in the endless supervision loop";

    // The auth block read at start-up is logged into the daily file of the service's own clock.
    tm t{};
    time_t when = 1'800'000'000;
    localtime_r(&when, &t);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d", &t);
    bool logged = false;
    // Both texts must stand in the same file, since the && is evaluated per file before the result
    // is merged into logged.
    for (const auto& f : std::filesystem::directory_iterator(box.path(std::string("/iot/log/") + day)))
        logged |= velora_test::read_file(f.path()).find("IOT-TRACE-") != std::string::npos &&
                  velora_test::read_file(f.path()).find("restore auth from file") != std::string::npos;
    EXPECT_TRUE(logged);

    // The out-of-memory exemption went through the shell runner into the sandbox.
    bool oom = false;
    // run_for does not hand back the child's pid, so the folders are searched for the one that
    // holds oom_adj.
    for (const auto& d : std::filesystem::directory_iterator(box.path("/proc")))
        if (std::filesystem::exists(d.path() / "oom_adj")) oom = velora_test::read_file(d.path() / "oom_adj") == "-17\n";
    EXPECT_TRUE(oom);
}

TEST(Entry, CalibrationModeHoldsStartUpAfterTheCloudWorker) {
    Sandbox box;
    box.write("/iot/conf/iot.ini", kSettings);
    box.write("/media/ram/iotdebug.ini", "1\n");
    platform::clock::reset_for_test(10.0, 1'800'000'000);
    std::string out = run_for([] { call_iotmain("/iot/lib/libVelora.so"); }, 2);
    EXPECT_NE(out.find("1013/init_iotconfig"), std::string::npos) << out;
    // The line has to repeat at least five times within the two seconds, which shows a waiting
    // loop and not a single message.
    EXPECT_GE(count(out, "----------lte calibration ...\r"), 5u) << out;
    EXPECT_EQ(out.find("iot_get_measure_gsensor"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(box.path("/proc/" + std::to_string(getpid()) + "/oom_adj")));
}

TEST(Entry, SupervisionCleanupFirstAfter21600PassesThenEvery21601) {
    // Starting at 1 and not 0 makes the first round one pass shorter than the later ones. The due
    // passes are 21600, 43201 and 64802, and the loop ends exactly on the last.
    int counter = 1;
    std::vector<int> due;
    for (int pass = 1; pass <= 21600 + 2 * 21601; ++pass)
        if (supervision_counter_step(counter)) due.push_back(pass);
    EXPECT_EQ(due, (std::vector<int>{21600, 21600 + 21601, 21600 + 2 * 21601}));
}

TEST(Entry, ExecuteCommandVerbs) {
    Sandbox box;
    EXPECT_EQ(execute_command(nullptr), 0);
    auto r = run_in_child([] {
        execute_command("execute_start");
        // Exactly as long as the verb: the number is looked for only inside the text.
        std::string exact = "set_imei";
        execute_command(exact.c_str());
        execute_command("set_imei:861234567890123");
        // The one character after the verb is skipped whatever it is, so "X" serves as well as ":"
        // and "-42" is read as a signed number.
        execute_command("set_imeiX-42");
        execute_command("unknown verb");
        // _exit does not flush stdio, so without this the buffered lines checked below could be
        // lost.
        fflush(stdout);
        // The stored number lives in the child's memory, so the verdict travels in the exit
        // status. It also shows that the unknown verb left -42 in place.
        _exit(getimei() == -42 ? 0 : 1);
    });
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("200/execute_command -----------------\r\n201/execute_command -----------------\r\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("imei --------- [] ------[0]-\r\n"), std::string::npos);
    EXPECT_NE(r.output.find("imei --------- [861234567890123] ------[861234567890123]-\r\n"), std::string::npos);
    EXPECT_NE(r.output.find("imei --------- [-42] ------[-42]-\r\n"), std::string::npos);
}

TEST(Signals, UserSignalsAndIgnoredSignalsOnceSetUp) {
    Sandbox box;
    auto r = run_in_child([] {
        // The handlers must be in place before the first raise, as the default action of these
        // signals would end the child.
        init_platform_sig();
        mLogInit(LOG_TRACE, LOG_TYPE_FILE);
        iot_log_init(LOG_TRACE, LOG_TYPE_FILE);
        raise(SIGUSR1);
        // raise returns only after the handler has run, so the state can be read at once. SIGUSR1
        // must leave logging on; only SIGUSR2 below turns both logs off.
        bool still_on = mlog_type() == LOG_TYPE_FILE;
        raise(SIGTERM);
        raise(SIGPIPE);
        raise(SIGQUIT);
        raise(SIGUSR2);
        bool off = mlog_type() == LOG_TYPE_OFF && nuvix_log_type() == LOG_TYPE_OFF && mlog_level() == 2 &&
                   nuvix_log_level() == 2;
        fflush(stdout);
        _exit(still_on && off ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.output.find("136SignalUser_Handle sig_num:10\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("136SignalUser_Handle sig_num:12\n"), std::string::npos) << r.output;
}

TEST(Signals, ACrashWritesTheCrashLogAndExitsWithStatusOne) {
    Sandbox box;
    platform::clock::reset_for_test(1.0, 1'800'000'000);
    auto r = run_in_child([] {
        name_this_thread("crashing-one");
        raise(SIGSEGV);  // the handler installed at load time
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    std::string log = box.read("/iot/log/iot_seg.txt");
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(log.rfind("\n--- RX823.910T.v1.2.2.1.2023.11.21 ---\n", 0), 0u) << log;
    const time_t when = 1'800'000'000;
    char date[32] = "";
    // The text from ctime_r ends in a line feed of its own, which is why the seconds stand on the
    // next line and why the header has four line ends.
    ctime_r(&when, date);  // the handler writes the same text without calling it
    EXPECT_NE(log.find(std::string(date) + " --- 1800000000 \n--- sigsegv_handler ---entry---\n--- thread crashing-one ---\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(log.ends_with("--- sigsegv_handler ---end---\n")) << log;
    // With 12 line ends in the log, 5 are frames. The value is unsigned, so fewer than 7 would
    // wrap to a huge number and fail the upper limit below.
    size_t frames = count(log, "\n") - 7;  // header (4 line ends), entry, thread, end
    EXPECT_GE(frames, 2u);
    EXPECT_LE(frames, 20u);
    EXPECT_NE(log.find("test_service"), std::string::npos) << "frames name the program";
}

TEST(Signals, WithoutALogFolderTheCrashStillExitsWithOne) {
    Sandbox box;
    std::filesystem::remove_all(box.path("/iot/log"));
    auto r = run_in_child([] { raise(SIGSEGV); });
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    // Called in the test process itself: with the folder gone the call returns 0.
    EXPECT_EQ(mlog_seg(1, "x"), 0);
}
