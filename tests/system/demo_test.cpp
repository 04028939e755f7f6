// The demo script as a user runs it, and the broker the system tests start.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "world.h"

namespace fs = std::filesystem;
using namespace velora_test;

namespace {

int exit_code(std::optional<int> status) {
    if (!status) return -1000;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

// Processes whose command line mentions `text`.
int processes_mentioning(const std::string& text) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(getpid())) continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        if (cmdline.find(text) != std::string::npos) ++n;
    }
    return n;
}

std::string ini_value(const std::string& ini, const std::string& key) {
    std::smatch m;
    return std::regex_search(ini, m, std::regex("(^|\n)" + key + "=([^\n]*)")) ? m[2].str() : "";
}

std::string demo_script() { return std::string(VELORA_SOURCE_DIR) + "/tools/demo.sh"; }

// The sandbox the demo printed at its start, or "".
std::string demo_root(const std::string& output) {
    std::smatch m;
    return std::regex_search(output, m, std::regex("demo: sandbox (\\S+), broker")) ? m[1].str() : "";
}

// What the demo's milestone check needs: its own sandbox under the test's, no leak report at exit.
Process::Options demo_options(const Sandbox& box, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.insert(env.end(), {{"TMPDIR", box.root()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    return {env, {}, box.path("demo.out")};
}

// The lines of `text` that are a hex dump or a rule of dashes of the box: the bulk a person never reads.
size_t dump_lines(const std::string& text) {
    static const std::regex dump("\\[box\\] *([0-9a-fA-F]{2} +){3,}[0-9a-fA-F]{2} *|\\[box\\] *-{20,}");
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, dump)) ++n;
    return n;
}

}  // namespace

TEST(Demo, RunsTheBoxUntilCtrlCAndLeavesNothingBehind) {
    Sandbox box;  // the demo's own sandbox goes inside, through TMPDIR
    Process demo({demo_script(), VELORA_BINARY_DIR, "--keep"}, demo_options(box));

    ASSERT_TRUE(demo.wait_for("[box] Runing lib:/iot/lib/libVelora.so,nt[1]", 20s)) << demo.output();
    // The broker's log shows while it runs, not only when it ends.
    EXPECT_TRUE(eventually([&] { return std::regex_search(demo.output(), std::regex("\\[broker\\] \\d+: mosquitto version \\S+ running")); }, 5s))
        << demo.output();
    EXPECT_TRUE(demo.wait_for("[sim] sim: ready", 1s)) << demo.output();

    std::smatch m;
    const std::string started = demo.output();
    ASSERT_TRUE(std::regex_search(started, m, std::regex("demo: sandbox (\\S+), broker 127\\.0\\.0\\.1:(\\d+)"))) << started;
    const std::string root = m[1].str();
    const int port = std::stoi(m[2].str());
    EXPECT_TRUE(root.starts_with(box.root() + "/velora-demo-")) << root;
    EXPECT_TRUE(wait_for_port(port, 1s));

    // Per-run credentials: provisioned for the box, known to the broker, never printed.
    const std::string ini = read_file(root + "/iot/conf/iot.ini");
    const std::string user = ini_value(ini, "MqttUserName");
    const std::string pass = ini_value(ini, "MqttUserPass");
    EXPECT_EQ(ini_value(ini, "MqttPort"), std::to_string(port));
    EXPECT_EQ(ini_value(ini, "TidyDataInterval"), "10") << "the demo's first tidy record comes within half a minute";
    ASSERT_GE(pass.size(), 16u);
    EXPECT_NE(read_file(root + "/broker/passwd").find(user + ":"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root + "/dev/ttyHSL1")));
    // The password is on no command line (ps shows those to every user).
    EXPECT_EQ(processes_mentioning(pass), 0) << "a process of the demo has the broker password among its arguments";

    demo.signal_group(SIGINT);  // what Ctrl-C in the terminal does
    EXPECT_EQ(exit_code(demo.wait_exit(20s)), 0) << demo.output();
    const std::string out = demo.output();
    EXPECT_EQ(out.find(pass), std::string::npos) << "the password was printed";
    EXPECT_NE(out.find("[box] velora-launcher: stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("[sim] sim: stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("demo: sandbox kept at " + root), std::string::npos) << out;

    EXPECT_EQ(processes_mentioning(root), 0) << "a process of the demo is still running";
    EXPECT_FALSE(wait_for_port(port, 200ms)) << "the broker still listens";
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/sim/ctl.sock")));
    EXPECT_TRUE(fs::is_directory(root + "/iot/log")) << "--keep keeps the sandbox";
}

// Started in the background by a script, the demo begins with SIGINT ignored (as bash leaves it for
// such jobs); Ctrl-C sent to it alone, or a plain kill, still stops it and everything it started.
TEST(Demo, StopsOnSigintAndSigtermWhenStartedInTheBackground) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        Sandbox box;
        Process shell({"bash", "-c", "\"$0\" \"$1\" & echo \"demo pid $!\"; wait $!", demo_script(), VELORA_BINARY_DIR},
                      demo_options(box));
        ASSERT_TRUE(shell.wait_for("[box] Runing lib:/iot/lib/libVelora.so,nt[1]", 20s)) << shell.output();
        std::smatch m;
        const std::string started = shell.output();
        ASSERT_TRUE(std::regex_search(started, m, std::regex("demo pid (\\d+)"))) << started;
        const std::string root = demo_root(started);
        ASSERT_FALSE(root.empty()) << started;

        kill(std::stoi(m[1].str()), sig);
        EXPECT_EQ(exit_code(shell.wait_exit(20s)), 0) << shell.output();
        EXPECT_NE(shell.output().find("[box] velora-launcher: stopped"), std::string::npos) << shell.output();
        // A clean stop without --keep leaves no sandbox behind, and says where it was.
        EXPECT_NE(shell.output().find("demo: sandbox " + root + " removed (--keep keeps it)"), std::string::npos)
            << shell.output();
        EXPECT_FALSE(fs::exists(root));
        EXPECT_EQ(processes_mentioning(root), 0) << "a process of the demo is still running";
    }
}

// `./velora demo --check`: the same demo, ended by itself once the cloud has decoded a tidy record.
TEST(Demo, CheckPassesOnceTheCloudDecodesTheFirstTidyRecord) {
    Sandbox box;
    Process demo({demo_script(), VELORA_BINARY_DIR, "--check"}, demo_options(box));
    EXPECT_EQ(exit_code(demo.wait_exit(150s)), 0) << demo.output();
    const std::string out = demo.output();
    const std::string root = demo_root(out);
    ASSERT_FALSE(root.empty()) << out;
    for (const char* milestone : {"broker up", "simulator ready", "box subscribed", "velora-cloud watching", "first tidy record decoded"})
        EXPECT_NE(out.find(std::string("demo: check: ") + milestone + " after "), std::string::npos) << milestone << "\n" << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\[cloud\\] \\{.*\"record\":\"tidy_data\""))) << out;
    EXPECT_NE(out.find("demo: check passed"), std::string::npos) << out;
    EXPECT_NE(out.find("[box] velora-launcher: stopped"), std::string::npos) << out;
    EXPECT_EQ(processes_mentioning(root), 0) << "a process of the demo is still running";
    EXPECT_FALSE(fs::exists(root)) << "a passed check leaves no sandbox behind";
}

// The box given a broker port with nothing on it never subscribes: the check says so, in time.
TEST(Demo, CheckNamesTheMilestoneNotReachedWhenTheBrokerIsOutOfReach) {
    Sandbox box;
    Process demo({demo_script(), VELORA_BINARY_DIR, "--check"},
                 demo_options(box, {{"VELORA_DEMO_BOX_BROKER_PORT", std::to_string(free_port())}, {"VELORA_DEMO_CHECK_TIMEOUT", "30"}}));
    EXPECT_EQ(exit_code(demo.wait_exit(90s)), 1) << demo.output();
    const std::string out = demo.output();
    EXPECT_NE(out.find("demo: check: broker up after "), std::string::npos) << out;
    EXPECT_NE(out.find("demo: check failed: not reached: box subscribed, first tidy record decoded (within 30 s)"),
              std::string::npos)
        << out;
    // ... and names the box's last failure (30 s: time for a loaded machine's box to try the broker), with how often it came.
    std::smatch error;
    ASSERT_TRUE(std::regex_search(out, error, std::regex("\\(within 30 s\\); the box's last error: ([^\n]+) × (\\d+)\n")))
        << out;
    EXPECT_TRUE(std::regex_search(error[1].str(), std::regex("Fail|fail"))) << error[1];
    const size_t in_console = out.find("[box] "), named = out.find(error[1].str(), in_console);
    EXPECT_LT(named, out.find("demo: check failed")) << "a line of the box's own: " << error[1];
    EXPECT_GE(std::stoi(error[2].str()), 1);
    // The console showed that failure as it came, without the retry counters and hex dumps around it.
    EXPECT_TRUE(std::regex_search(out, std::regex("\\[box\\] [^\n]*(Fail|fail)"))) << out;
    EXPECT_EQ(out.find("mqtt_failed_count"), std::string::npos) << out;
    EXPECT_EQ(dump_lines(out), 0u) << out;
    const std::string root = demo_root(out);
    EXPECT_NE(out.find("demo: sandbox kept at " + root), std::string::npos) << out;
    EXPECT_EQ(processes_mentioning(root), 0) << "a process of the demo is still running";
}

TEST(Demo, RefusesABuildFolderWithoutTheProducts) {
    Sandbox box;
    Completed done = run_program({demo_script(), box.root()}, {{{"TMPDIR", box.root()}}, {}, ""});
    EXPECT_EQ(exit_code(done.status), 1) << done.output;
    EXPECT_NE(done.output.find("libVelora.so is missing"), std::string::npos) << done.output;
}

TEST(Broker, AcceptsOnlyItsUser) {
    Sandbox box;
    Broker broker(box.path("/broker"), "tester", "right-pass");
    ASSERT_TRUE(broker.ready()) << broker.log();

    struct Case {
        const char* user;
        const char* pass;
        bool accepted;
    };
    for (const Case& c : {Case{"tester", "right-pass", true}, Case{"tester", "wrong-pass", false}, Case{nullptr, nullptr, false}}) {
        std::vector<std::string> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "velora/test", "-m", "x"};
        if (c.user) argv.insert(argv.end(), {"-u", c.user, "-P", c.pass});
        Completed pub = run_program(argv, {}, 10s);
        EXPECT_EQ(exit_code(pub.status) == 0, c.accepted) << (c.user ? c.pass : "anonymous") << ": " << pub.output;
    }
}

// Help of the entry script, for every command: usage on stdout, exit 0, and nothing installed or
// built (a package manager, CMake or a compiler on PATH would leave its mark).
TEST(VeloraScript, HelpOfEveryCommandNeitherInstallsNorBuilds) {
    Sandbox box;
    const std::string bin = box.root() + "/bin", marks = box.root() + "/ran";
    fs::create_directories(bin);
    for (const char* tool : {"apt-get", "sudo", "dpkg-query", "cmake", "ctest", "ninja", "c++", "g++"}) {
        const std::string path = bin + "/" + tool;
        write_file(path, std::string("#!/bin/sh\necho ") + tool + " >>" + marks + "\nexit 1\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    const std::string script = std::string(VELORA_SOURCE_DIR) + "/velora";
    const Process::Options path_first{{{"PATH", bin + ":/usr/bin:/bin"}}, {}, {}};
    struct Row {
        std::vector<std::string> args;
        const char* says;
    };
    const Row rows[] = {
        {{"--help"}, "usage: ./velora <command>"},
        {{"help"}, "usage: ./velora <command>"},
        {{"test", "--help"}, "usage: ./velora test [--tsan]"},
        {{"test", "--tsan", "-h"}, "usage: ./velora test [--tsan]"},
        {{"build", "--help"}, "usage: ./velora build"},
        {{"demo", "--help"}, "usage: ./velora demo"},
        {{"demo", "--check", "--help"}, "--check"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv{script};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const Completed done = run_program(argv, path_first, 20s);
        EXPECT_EQ(WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1, 0) << row.args[0] << "\n" << done.output;
        EXPECT_NE(done.output.find(row.says), std::string::npos) << done.output;
        EXPECT_FALSE(fs::exists(marks)) << row.args[0] << " ran " << read_file(marks);
        fs::remove(marks);
    }
}

// By default the console shows what a person follows: the banner, the milestones, the decoded
// records, the box's trouble; console.log keeps every line. Once subscribed, the demo prints the
// commands for a second terminal, and cloud.env names the device and the sandbox for them.
TEST(Demo, TheConsoleShowsMilestonesAndRecordsAndTheLogKeepsEverything) {
    Sandbox box;
    Process demo({demo_script(), VELORA_BINARY_DIR, "--keep"}, demo_options(box));
    ASSERT_TRUE(demo.wait_for("[cloud] {", 120s)) << demo.output();
    ASSERT_TRUE(demo.wait_for("\"record\":\"tidy_data\"", 60s)) << demo.output();
    const std::string root = demo_root(demo.output());
    ASSERT_FALSE(root.empty()) << demo.output();
    const std::string shown = demo.output();
    for (const char* line : {"demo: sandbox ", "demo: running; Ctrl-C stops everything", "[box] velora-launcher: starting the service",
                             "[box] #imei--> 864100040012345", "[sim] sim: ready",
                             "demo: the box is subscribed (IMEI 864100040012345)", "    . " })
        EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
    EXPECT_NE(shown.find("    . " + root + "/cloud.env\n"), std::string::npos) << shown;
    EXPECT_EQ(dump_lines(shown), 0u) << shown;
    EXPECT_EQ(shown.find("[sim] sim: smd7 <- "), std::string::npos) << "the modem's AT traffic is for the log";

    const std::string log = read_file(root + "/demo/console.log");
    EXPECT_GT(dump_lines(log), 10u) << "console.log keeps the hex dumps";
    EXPECT_NE(log.find("[sim] sim: smd7 <- AT+CSQ"), std::string::npos);
    for (const char* line : {"demo: sandbox ", "demo: the box is subscribed", "[cloud] {", "[box] Runing lib:"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // cloud.env alone (no device, no sandbox named) is enough for both tools, from any folder.
    const std::string session = ". '" + root + "/cloud.env' && cd / && '" + VELORA_BINARY_DIR +
                                "/velora-cloud' cmd echo 0102A0 && '" + VELORA_BINARY_DIR + "/velora-sim' ctl ping";
    const Completed done = run_program({"bash", "-c", session}, {{}, {"VELORA_DEVICE", "VELORA_SIM_ROOT", "VELORA_BROKER"}, {}}, 120s);
    EXPECT_EQ(exit_code(done.status), 0) << done.output;
    EXPECT_TRUE(std::regex_search(done.output, std::regex("\"device\":\"864100040012345\".*\"body\":\"0102A0\""))) << done.output;
    EXPECT_NE(done.output.find("\nok pong\n"), std::string::npos) << done.output;

    demo.signal_group(SIGINT);
    EXPECT_EQ(exit_code(demo.wait_exit(30s)), 0) << demo.output();
    EXPECT_NE(demo.output().find("[box] velora-launcher: stopped"), std::string::npos) << demo.output();
    EXPECT_NE(read_file(root + "/demo/console.log").find("demo: sandbox kept at " + root), std::string::npos);
}

// -v shows every line as it comes, the hex dumps of the bike bus included.
TEST(Demo, VerboseShowsEveryLine) {
    Sandbox box;
    Process demo({demo_script(), VELORA_BINARY_DIR, "-v"}, demo_options(box));
    EXPECT_TRUE(eventually([&] { return dump_lines(demo.output()) > 0; }, 60s)) << demo.output();
    EXPECT_TRUE(demo.wait_for("[sim] sim: smd7 <- ", 1s)) << demo.output();
    demo.signal_group(SIGINT);
    EXPECT_EQ(exit_code(demo.wait_exit(30s)), 0) << demo.output();
}

// --factory: the box opens its factory line, and the station of velora-sim gets answers on it.
TEST(Demo, FactoryOpensTheFactoryLineForTheStation) {
    Sandbox box;
    Process demo({demo_script(), VELORA_BINARY_DIR, "--factory"}, demo_options(box));
    ASSERT_TRUE(demo.wait_for("[box] velora-launcher: factory line: init_factory_usart returned 1", 30s)) << demo.output();
    const std::string root = demo_root(demo.output());
    ASSERT_FALSE(root.empty()) << demo.output();
    ASSERT_TRUE(demo.wait_for("demo: the box is subscribed", 60s)) << demo.output();
    EXPECT_TRUE(demo.wait_for(VELORA_BINARY_DIR "/velora-sim ctl factory-run\n", 1s)) << demo.output();
    const Completed done = run_program({"bash", "-c", ". '" + root + "/cloud.env' && '" + VELORA_BINARY_DIR +
                                                          "/velora-sim' ctl factory-send 0xF418"},
                                       {}, 20s);
    EXPECT_EQ(exit_code(done.status), 0) << done.output;
    EXPECT_NE(done.output.find(" answer     01030503\n"), std::string::npos) << done.output;
    EXPECT_TRUE(demo.wait_for("[sim] factory: {", 5s)) << "the station's result shows on the console\n" << demo.output();
    demo.signal_group(SIGINT);
    EXPECT_EQ(exit_code(demo.wait_exit(30s)), 0) << demo.output();
}
