// The box and its broker going wrong: a restart while the cellular re-attach holds the radio off,
// and broker changes the box cannot use. A real mosquitto that can die, the simulated modem and the
// real service under velora-launcher.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "cellular_world.h"
#include "cloud_world.h"
#include "sandbox.h"
#include "world.h"

using namespace velora_test;

namespace {

struct CloudAnswer {
    int exit = -1;
    std::string body = "<none>";
    std::string output;
};

class OnlineBroker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.ready());
        sim_.emplace(std::vector<std::string>{build_file("velora-sim"), "run", "--root", box_.root(), "--broker-port",
                                              std::to_string(broker_.port()), "--user", broker_.user(), "--pass",
                                              broker_.pass(), "--lib", build_file("libVelora.so")},
                     Process::Options{{}, {}, box_.path("/sim.out")});
        ASSERT_TRUE(sim_->wait_for("sim: ready", 10s)) << sim_->output();
    }

    void start_box() {
        ++starts_;
        launcher_.emplace(std::vector<std::string>{build_file("velora-launcher"), "--root", box_.root()},
                          Process::Options{{}, {}, box_.path("/launcher" + std::to_string(starts_) + ".out")});
    }

    // `velora-cloud cmd WORDS...` on the broker at `port` with the test's account.
    CloudAnswer cmd(int port, const std::vector<std::string>& words, int timeout_s = 3) {
        std::vector<std::string> argv = {build_file("velora-cloud"), "cmd", "--device", imei_, "--timeout",
                                         std::to_string(timeout_s), "--broker", "127.0.0.1:" + std::to_string(port),
                                         "--user", broker_.user(), "--pass", broker_.pass()};
        argv.insert(argv.end(), words.begin(), words.end());
        const Completed done = run_program(argv, {}, std::chrono::seconds(timeout_s + 10));
        CloudAnswer a;
        a.exit = WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1;
        a.output = done.output;
        std::istringstream lines(done.output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with('{')) continue;
            const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object()) a.body = j.value("body", "");
        }
        return a;
    }

    // True once the box answers an echo on the broker at `port` within `timeout`.
    bool answers_on(int port, std::chrono::seconds timeout) {
        if (imei_.empty() && !eventually([&] { return !(imei_ = box_imei(box_)).empty(); }, 30s)) return false;
        return eventually([&] { return cmd(port, {"echo", "5A"}, 2).body == "5A"; }, timeout);
    }

    nlohmann::json modem() {
        const Completed c = run_program({build_file("velora-sim"), "ctl", "--root", box_.root(), "status"});
        if (!c.output.starts_with("ok ")) return nullptr;
        const nlohmann::json j = nlohmann::json::parse(c.output.substr(3), nullptr, false);
        return j.is_object() ? j["lines"]["smd7"]["model"] : nlohmann::json(nullptr);
    }

    // Every line the service logged to its files so far, in file order.
    std::string service_log() {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(box_.path("/iot/log"), ec))
            if (e.is_regular_file() && e.path().extension() == ".log") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::string all;
        for (const auto& f : files) all += read_file(f.string());
        return all;
    }
    size_t logged(const std::string& text) {
        const std::string log = service_log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
        return n;
    }

    std::string launcher_output() { return launcher_ ? launcher_->output().substr(0, 6000) : ""; }

    Sandbox box_;
    CloudBroker broker_{box_.path("/broker")};
    std::optional<Process> sim_;
    std::optional<Process> launcher_;
    std::string imei_;
    int starts_ = 0;
};

}  // namespace

// The broker dies; after five reconnects the box releases the data call and holds the radio off for
// two seconds. A box that restarts inside those two seconds finds the radio off, and used to wait
// for the re-dial ladder's first airplane toggle, 300 passes later, to turn it on again.
TEST_F(OnlineBroker, ARestartWhileTheReattachHoldsTheRadioOffComesStraightBackOnline) {
    start_box();
    ASSERT_TRUE(answers_on(broker_.port(), 60s)) << launcher_output();

    broker_.stop();
    ASSERT_TRUE(eventually([&] { return modem()["radio"] == "off"; }, 90s)) << launcher_output();
    launcher_->signal_group(SIGKILL);  // the instance ends between airplane on and off
    ASSERT_TRUE(launcher_->wait_exit(5s).has_value());
    ASSERT_EQ(modem()["radio"], "off");

    ASSERT_TRUE(broker_.start());
    const size_t mark = sim_->output().size();
    start_box();
    EXPECT_TRUE(answers_on(broker_.port(), 60s)) << launcher_output();
    EXPECT_EQ(modem()["radio"], "on");
    // The new instance asked, and turned the radio on itself.
    const std::vector<std::string> at = at_commands(sim_->output().substr(mark));
    const auto query = std::find(at.begin(), at.end(), "AT+CFUN?");
    ASSERT_NE(query, at.end());
    EXPECT_NE(std::find(query, at.end(), "AT+CFUN=1"), at.end());
}

// A cloud broker change names a host name or an IPv4 address, or it is refused and nothing changes.
// One the box cannot reach is on trial: after its connects (BrokerTrialConnects, 4) the box goes back
// to the broker it had, keeps it, and says so once it is online there.
TEST_F(OnlineBroker, ACloudBrokerChangeTheBoxCannotUseNeverLeavesItOffline) {
    start_box();
    ASSERT_TRUE(answers_on(broker_.port(), 60s)) << launcher_output();
    const std::string settings = box_.read("/iot/conf/iot.ini");
    const std::string old_port = std::to_string(broker_.port());
    for (const char* host : {"$(touch hacked)", "a_b.example", "10.0.0.256", "x-.example", "x..example"}) {
        SCOPED_TRACE(host);
        const CloudAnswer a = cmd(broker_.port(), {"server", std::string(host) + ":1883"}, 10);
        EXPECT_EQ(a.body, "0000") << a.output;
        EXPECT_EQ(box_.read("/iot/conf/iot.ini"), settings);
    }
    EXPECT_FALSE(box_.exists("/hacked"));
    EXPECT_EQ(launcher_->count("module reboot"), 0u);

    const int dead = free_port();
    const CloudAnswer a = cmd(broker_.port(), {"server", "127.0.0.1:" + std::to_string(dead)}, 10);
    EXPECT_EQ(a.body, "0100") << a.output;
    ASSERT_TRUE(launcher_->wait_for("module reboot; starting the service again", 20s)) << launcher_output();
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(answers_on(broker_.port(), 60s)) << launcher_output();
    const auto back_after = std::chrono::steady_clock::now() - restarted;
    const std::string now = box_.read("/iot/conf/iot.ini");
    EXPECT_NE(now.find("\nMqttPort=" + old_port + "\n"), std::string::npos) << now;
    EXPECT_EQ(now.find("MqttFallback"), std::string::npos) << now;
    const std::string back = "online again on 127.0.0.1:" + old_port + ": the change to 127.0.0.1:" + std::to_string(dead) +
                             " could not be used";
    EXPECT_TRUE(eventually([&] { return logged(back) == 1; }, 10s)) << service_log().substr(0, 4000);
    EXPECT_EQ(logged("broker change to 127.0.0.1:" + std::to_string(dead) + " given up after 4 failed connects"), 1u);
    EXPECT_EQ(launcher_->count("release lte"), 0u) << "the cellular link was not cycled for the trial";
    RecordProperty("back_online_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(back_after).count()));
}
