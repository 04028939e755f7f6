// velora-launcher with the real service image in a laid-out sandbox: which image it loads, how it
// turns reboots, crashes and Ctrl-C into the box's behaviour, and its refusal outside a sandbox.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bike_world.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "world.h"

namespace fs = std::filesystem;
using namespace velora_test;

namespace {

std::string test_image(const std::string& name) { return std::string(VELORA_TEST_IMAGE_DIR) + "/" + name; }

// Lays out the sandbox, with `image` (default: the real libVelora.so) as iot/lib/libVelora.so.
void lay_out(const Sandbox& box, const std::string& image = build_file("libVelora.so")) {
    Completed done = run_program({build_file("velora-sim"), "layout", "--root", box.root(), "--broker-port",
                                  std::to_string(free_port()), "--lib", image});
    // A fatal gtest assertion is a plain return, so it needs a void function and leaves only this
    // helper: after a failed layout the calling test is marked failed but its body goes on.
    ASSERT_EQ(done.status, 0) << done.output;
}

// Declare the sandbox before the returned Process: locals die in reverse order, so the launcher is
// ended while its folder and output file still exist. Two launchers in one sandbox need different
// names, or they would share an output file.
Process start_launcher(const Sandbox& box, std::vector<std::pair<std::string, std::string>> env = {},
                       const std::string& name = "launcher.out") {
    return Process({build_file("velora-launcher"), "--root", box.root()}, {env, {}, box.path(name)});
}

// Steps on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t count_in(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Folds a wait status into one number that a single comparison can check: exit(3) gives 3, death
// by SIGSEGV gives -11, and a wait that timed out gives -1000, which neither of the other two can
// produce.
int exit_code(std::optional<int> status) {
    if (!status) return -1000;  // still running
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

}  // namespace

TEST(Launcher, LoadsTheImageNamedByTheLibraryPathFile) {
    Sandbox box;
    lay_out(box);
    // The copy has the same contents as the default image, so the path and the nt number in the
    // launcher's line are what show which of the two was chosen.
    fs::copy_file(box.path("/iot/lib/libVelora.so"), box.path("/iot/lib/libVeloraEx.so"));

    struct Case {
        const char* file;  // content of iot/conf/libiot.ini; nullptr: no file
        const char* expected;
    };
    // The three libVeloraEx entries hold the same path ended by a newline, by the end of the file
    // and by CR LF with more text behind it. All must give the same clean path, so whatever
    // follows the line end must not reach the loader.
    const Case cases[] = {
        {nullptr, "Runing lib:/iot/lib/libVelora.so,nt[1]"},
        {"/iot/lib/libVeloraEx.so\n", "Runing lib:/iot/lib/libVeloraEx.so,nt[2]"},
        {"/iot/lib/libVeloraEx.so", "Runing lib:/iot/lib/libVeloraEx.so,nt[2]"},
        {"/iot/lib/libVeloraEx.so\r\ngarbage", "Runing lib:/iot/lib/libVeloraEx.so,nt[2]"},
        {"/iot", "Runing lib:/iot/lib/libVelora.so,nt[1]"},  // shorter than 6 bytes: no setting
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        // The sandbox is shared by all cases, so the previous setting has to go first, or the case
        // without a file would still find one. Removing a file that is not there is no error.
        fs::remove(box.path("/iot/conf/libiot.ini"));
        if (c.file) box.write("/iot/conf/libiot.ini", c.file);
        // The launcher lives for one pass of the loop and is gone before the next case rewrites
        // the settings. The counter gives the passes launcher-0.out to launcher-4.out, so an
        // earlier run's line cannot satisfy a later wait.
        Process launcher = start_launcher(box, {}, "launcher-" + std::to_string(n++) + ".out");
        EXPECT_TRUE(launcher.wait_for(c.expected, 10s)) << launcher.output();
        EXPECT_EQ(launcher.count("Runing lib:"), 1u) << launcher.output();
    }
}

TEST(Launcher, StartsTheServiceAgainAfterItsOwnReboot) {
    Sandbox box;
    lay_out(box, test_image("libVelora-reboot_once.so"));
    // The trigger must exist before the launcher starts, because the image looks for it in a
    // constructor, while it is being loaded.
    box.write("/reboot-once", "");
    Process launcher = start_launcher(box, {{"VELORA_TIME_SCALE", "10"}});

    // The 2 asks for the second appearance of the line, so the output read next already holds both
    // starts and the reboot between them.
    ASSERT_TRUE(launcher.wait_for("Runing lib:/iot/lib/libVelora.so,nt[1]", 20s, 2)) << launcher.output();
    const std::string out = launcher.output();
    size_t first = out.find("Runing lib:");
    size_t reboot = out.find("velora-launcher: module reboot; starting the service again");
    size_t second = out.find("Runing lib:", first + 1);
    // npos is the largest size_t, so a missing reboot line would pass the "first < reboot" check
    // below. It has to be ruled out before the positions are compared.
    ASSERT_NE(reboot, std::string::npos) << out;
    EXPECT_LT(first, reboot);
    EXPECT_LT(reboot, second);
    EXPECT_NE(out.find("velora-launcher: starting the service (start 2)"), std::string::npos) << out;
    // The image unlinks the trigger as it arms itself, which is why the second start does not
    // reboot again.
    EXPECT_FALSE(box.exists("/reboot-once"));
    EXPECT_TRUE(launcher.running()) << "the second run has no trigger and keeps going";
}

// A reload (status 0) is a restart like a reboot; the service restarts the BLE chip on its way out.
// Its threads still run while it ends: nothing may be torn down under them (a sanitizer report of
// the service fails the test), and a sanitizer build checks the service for leaks on the way out.
TEST(Launcher, StartsTheServiceAgainAfterItReloadedItself) {
    Sandbox box;
    lay_out(box, test_image("libVelora-end_once.so"));
    box.write("/reload-once", "");
    Process launcher = start_launcher(box, {{"VELORA_TIME_SCALE", "10"}});

    ASSERT_TRUE(launcher.wait_for("Runing lib:/iot/lib/libVelora.so,nt[1]", 30s, 2)) << launcher.output();
    const std::string out = launcher.output();
    size_t first = out.find("Runing lib:");
    size_t reload = out.find("velora-launcher: the service reloaded itself; starting it again");
    // This also fails when the platform line is missing, since npos is not less than any position.
    // A missing reload line would slip through here and is caught by the assertion further down.
    EXPECT_LT(out.find("platform: reload: the service ends with status 0"), reload) << out;
    size_t second = out.find("Runing lib:", first + 1);
    ASSERT_NE(reload, std::string::npos) << out;
    EXPECT_LT(first, reload);
    EXPECT_LT(reload, second);
    EXPECT_NE(out.find("velora-launcher: starting the service (start 2)"), std::string::npos) << out;
    EXPECT_EQ(launcher.count("module reboot"), 0u) << out;
    // The launcher's prefix is part of the needle, so "reloaded itself; starting it again" is not
    // counted, only the line that announces a start.
    EXPECT_EQ(launcher.count("velora-launcher: starting the service"), 2u) << out;
    // The service has been loaded twice by now, so a count of one also shows that the second start
    // did not restart the chip.
    EXPECT_EQ(count_in(service_log(box), "reboot_bt_device --------ok"), 1u) << "the BLE chip is restarted once";
    EXPECT_FALSE(box.exists("/reload-once"));
    EXPECT_TRUE(launcher.running()) << "the second run has no trigger and keeps going";
}

TEST(Launcher, StopsOnPowerOff) {
    Sandbox box;
    lay_out(box, test_image("libVelora-end_once.so"));
    box.write("/poweroff-once", "");
    Process launcher = start_launcher(box, {{"VELORA_TIME_SCALE", "10"}});

    // The service ends with 76 but the launcher with 0: a power-off is a normal end for whoever
    // started the launcher.
    EXPECT_EQ(exit_code(launcher.wait_exit(30s)), 0) << launcher.output();
    const std::string out = launcher.output();
    size_t service = out.find("platform: modem power-off: the service ends with status 76");
    size_t stop = out.find("velora-launcher: module power-off; stopping");
    ASSERT_NE(service, std::string::npos) << out;
    ASSERT_NE(stop, std::string::npos) << out;
    EXPECT_LT(service, stop);
    EXPECT_EQ(launcher.count("velora-launcher: starting the service"), 1u) << "a power-off is not restarted";
    EXPECT_FALSE(box.exists("/poweroff-once"));
    EXPECT_FALSE(launcher.group_alive());
}

TEST(Launcher, GivesUpOnAServiceThatKeepsEndingAtOnce) {
    Sandbox box;
    lay_out(box, test_image("libVelora-reboot_once.so"));
    // Unlike reboot-once, this file is only tested for and never unlinked, so every start arms the
    // reboot again.
    box.write("/reboot-always", "");
    Process launcher = start_launcher(box, {{"VELORA_TIME_SCALE", "100"}});

    // Each start waits the image's one second before it reboots, so five starts take at least five
    // seconds of the 25 allowed.
    EXPECT_EQ(exit_code(launcher.wait_exit(25s)), 1) << launcher.output();
    // Starts 1 to 5 each end in a reboot and each end prints this line, the fifth included. The
    // launcher then gives up instead of making start 6, so five lines go with five starts, not
    // six.
    EXPECT_EQ(launcher.count("velora-launcher: module reboot; starting the service again"), 5u) << launcher.output();
    EXPECT_NE(launcher.output().find("giving up"), std::string::npos) << launcher.output();
    EXPECT_EQ(launcher.count("velora-launcher: starting the service (start 6)"), 0u);
}

TEST(Launcher, ReportsACrashAndStops) {
    Sandbox box;
    lay_out(box, test_image("libVelora-crash_once.so"));
    box.write("/crash-once", "");
    // The service's own crash handler, not the sanitizer's, must see the SIGSEGV.
    Process launcher = start_launcher(box, {{"ASAN_OPTIONS", "handle_segv=0"}});

    // The 1 is the launcher's own orderly exit. Had the signal taken the launcher down as well,
    // exit_code would give -11.
    EXPECT_EQ(exit_code(launcher.wait_exit(20s)), 1) << launcher.output();
    const std::string out = launcher.output();
    EXPECT_NE(out.find("velora-launcher: the service crashed"), std::string::npos) << out;
    EXPECT_NE(out.find("crash log: " + box.path("/iot/log/iot_seg.txt")), std::string::npos) << out;
    EXPECT_EQ(launcher.count("velora-launcher: starting the service"), 1u) << "a crash is not restarted";

    const std::string crash_log = box.read("/iot/log/iot_seg.txt");
    size_t entry = crash_log.find("--- sigsegv_handler ---entry---");
    // The end marker shows that the handler ran through to its last line and did not fault again
    // halfway.
    size_t end = crash_log.find("--- sigsegv_handler ---end---");
    ASSERT_NE(entry, std::string::npos) << crash_log;
    ASSERT_NE(end, std::string::npos) << crash_log;
    EXPECT_LT(entry, end);
    EXPECT_FALSE(launcher.group_alive());
}

TEST(Launcher, CtrlCStopsTheServiceAndTheLauncher) {
    Sandbox box;
    lay_out(box);
    Process launcher = start_launcher(box);
    // Waiting for this line makes the signal arrive once the launcher has got as far as picking
    // the image, not while it is still reading its arguments.
    ASSERT_TRUE(launcher.wait_for("Runing lib:", 10s)) << launcher.output();

    launcher.signal(SIGINT);  // the launcher alone: it must pass the stop on itself
    EXPECT_EQ(exit_code(launcher.wait_exit(10s)), 0) << launcher.output();
    EXPECT_NE(launcher.output().find("velora-launcher: stopped"), std::string::npos) << launcher.output();
    EXPECT_FALSE(launcher.group_alive()) << "the service outlived its launcher";
    EXPECT_EQ(launcher.count("velora-launcher: starting the service"), 1u);
}

TEST(Launcher, SigtermStopsAsWell) {
    Sandbox box;
    lay_out(box);
    Process launcher = start_launcher(box);
    ASSERT_TRUE(launcher.wait_for("Runing lib:", 10s)) << launcher.output();
    launcher.signal(SIGTERM);
    EXPECT_EQ(exit_code(launcher.wait_exit(10s)), 0) << launcher.output();
    EXPECT_FALSE(launcher.group_alive());
}

TEST(Launcher, AnImageThatCannotBeLoadedIsNotRetried) {
    Sandbox box;
    lay_out(box);
    box.write("/iot/conf/libiot.ini", "/iot/lib/libMissing.so");
    Process launcher = start_launcher(box);
    EXPECT_EQ(exit_code(launcher.wait_exit(10s)), 1) << launcher.output();
    // The settings file names the path as the box sees it; the message must show it under the
    // sandbox root, where the launcher really looked.
    EXPECT_NE(launcher.output().find("cannot load " + box.path("/iot/lib/libMissing.so")), std::string::npos)
        << launcher.output();
    EXPECT_EQ(launcher.count("velora-launcher: starting the service"), 1u);
}

TEST(Launcher, RefusesToRunWithoutASandbox) {
    Sandbox box;
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "no sandbox: pass --root DIR or set VELORA_ROOT"},
        {{"--root", box.path("/no-such-folder")}, "is not a folder"},
        {{"--bogus"}, "unexpected argument '--bogus'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{build_file("velora-launcher")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // VELORA_ROOT is taken out of the child's environment, because a value inherited from the
        // shell that runs the tests would count as a sandbox and the first case would not be
        // refused.
        Completed done = run_program(argv, {{}, {"VELORA_ROOT"}, ""});
        EXPECT_EQ(exit_code(done.status), 2) << done.output;
        EXPECT_NE(done.output.find(c.expected), std::string::npos) << done.output;
        // The refusal has to come before an image is chosen, so not even the start of that line
        // may appear.
        EXPECT_EQ(done.output.find("Runing lib"), std::string::npos) << done.output;
    }
}

TEST(Launcher, TheServiceItselfRefusesWithoutVeloraRoot) {
    // As a launcher that forgot the sandbox would start it: load the image, call the entry.
    Completed done = [] {
        Sandbox box;  // for the output file only; the child runs without VELORA_ROOT
        const std::string out = box.path("service.out");
        pid_t pid = fork();
        if (pid == 0) {
            // This must precede dlopen, which already runs the image's constructors. The child
            // leaves through _exit, so it never returns into the test runner it was forked from.
            unsetenv("VELORA_ROOT");
            freopen(out.c_str(), "w", stdout);
            dup2(fileno(stdout), STDERR_FILENO);
            // RTLD_NOW resolves all functions at once, so an unresolved one fails here and ends in
            // 120 rather than in the middle of the entry point.
            void* image = dlopen(build_file("libVelora.so").c_str(), RTLD_NOW);
            auto entry = image ? reinterpret_cast<void (*)(const char*)>(dlsym(image, "call_iotmain")) : nullptr;
            if (!entry) _exit(120);
            // An entry point that does not refuse but keeps running is killed by SIGALRM after ten
            // seconds, and the WIFEXITED check below then fails. One that simply returns ends in
            // 121.
            alarm(10);
            entry("/iot/lib/libVelora.so");
            _exit(121);
        }
        Completed c;
        waitpid(pid, &c.status, 0);
        // Read after waitpid, when the child has written everything, and before the lambda
        // returns, because the sandbox with the file goes away with it.
        c.output = read_file(out);
        return c;
    }();
    ASSERT_TRUE(WIFEXITED(done.status)) << done.output;
    EXPECT_EQ(WEXITSTATUS(done.status), platform::kExitNoSandbox) << done.output;
    EXPECT_NE(done.output.find("VELORA_ROOT is not set"), std::string::npos) << done.output;
}
