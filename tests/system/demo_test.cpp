// The demo script as a user runs it, and the broker the system tests start.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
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

}  // namespace

TEST(Demo, RunsTheBoxUntilCtrlCAndLeavesNothingBehind) {
    Sandbox box;  // the demo's own sandbox goes inside, through TMPDIR
    Process demo({std::string(VELORA_SOURCE_DIR) + "/tools/demo.sh", VELORA_BINARY_DIR},
                 {{{"TMPDIR", box.root()}, {"ASAN_OPTIONS", "detect_leaks=0"}}, {}, box.path("demo.out")});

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
    ASSERT_GE(pass.size(), 16u);
    EXPECT_NE(read_file(root + "/broker/passwd").find(user + ":"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root + "/dev/ttyHSL1")));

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
    EXPECT_TRUE(fs::is_directory(root + "/iot/log")) << "the sandbox is kept";
}

TEST(Demo, RefusesABuildFolderWithoutTheProducts) {
    Sandbox box;
    Completed done = run_program({std::string(VELORA_SOURCE_DIR) + "/tools/demo.sh", box.root()}, {{{"TMPDIR", box.root()}}, {}, ""});
    EXPECT_EQ(exit_code(done.status), 1) << done.output;
    EXPECT_NE(done.output.find("libVelora.so is missing"), std::string::npos) << done.output;
}

TEST(Broker, AcceptsOnlyItsUser) {
    Sandbox box;
    Broker broker(box.path("/broker"), "tester", "right-pass");
    ASSERT_TRUE(broker.ready()) << broker.process().output();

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
