// The box and its broker going wrong: a restart while the cellular re-attach holds the radio off,
// and broker changes the box cannot use. A real mosquitto that can die, the simulated modem and the
// real service under velora-launcher.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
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
