// The cellular operations offered to the host and called by nothing inside the service, run against
// the simulated modem (velora-sim's AT port and services socket): the operator's MCC and MNC, the
// dial-success switch of the recovery ladder, the SIM check after a wake-up and the modem restart.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cellular/lte_handle.h"
#include "cellular_world.h"
#include "cloud/mqtt_handle.h"
#include "modem_world.h"
#include "platform/platform.h"
#include "sandbox.h"

using namespace velora_test;
using namespace std::chrono_literals;

namespace {

// Device waits of the box (AT replies 2 s, airplane toggles 2 + 5 s) pass 50 times faster, in the
// simulator as in this process.
constexpr double kScale = 50;
constexpr int kUntouched = -7;

class CellularExports : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("VELORA_TIME_SCALE", std::to_string(kScale).c_str(), 1); }

    ModemSim start_modem(std::vector<std::string> args = {}) { return ModemSim(box_, {std::move(args), kScale}); }

    Sandbox box_;
};

size_t thread_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

std::vector<std::string> at_taken(ModemSim& sim, std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& c : at_commands(sim.process().output()))
        if (c.starts_with(prefix)) out.push_back(c);
    return out;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

}  // namespace

TEST_F(CellularExports, MccAndMncOfTheServingNetwork) {
    ModemSim sim = start_modem();
    ASSERT_TRUE(sim.ready()) << sim.process().output();

    struct Case {
        const char* mcc;
        const char* mnc;
        int want_mcc;
        int want_mnc;
    };
    // MCC and MNC differ in every row, so outputs given back swapped cannot pass.
    const Case cases[] = {
        {"460", "11", 460, 11},
        {"310", "260", 310, 260},  // a three-digit MNC
        {"234", "05", 234, 5},     // a leading zero is a digit of the text, not of the number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mcc) + "-" + c.mnc);
        ASSERT_TRUE(sim.ctl({"modem-cell", c.mcc, c.mnc, "1234", "77"}).starts_with("ok")) << "modem-cell";
        int mcc = kUntouched, mnc = kUntouched;
        EXPECT_EQ(get_lte_mccmnc(&mcc, &mnc), 1);
        EXPECT_EQ(mcc, c.want_mcc);
        EXPECT_EQ(mnc, c.want_mnc);
    }

    // Not registered: the modem names no network, and the outputs stay as they were.
    ASSERT_TRUE(sim.ctl({"modem-register", "off"}).starts_with("ok"));
    int mcc = kUntouched, mnc = kUntouched;
    EXPECT_EQ(get_lte_mccmnc(&mcc, &mnc), 0);
    EXPECT_EQ(mcc, kUntouched);
    EXPECT_EQ(mnc, kUntouched);

    // No modem at all.
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(get_lte_mccmnc(&mcc, &mnc), 0);
    EXPECT_EQ(mcc, kUntouched);
    EXPECT_EQ(mnc, kUntouched);
}

// Without a data call the supervision pass counts up; once the host has told the box that a dial
// and MQTT worked, the count goes back to 0 past 600 passes and the ladder starts over (its first
// re-dial at count 3 again); without that it keeps counting.
TEST_F(CellularExports, DialSuccessLetsTheRecoveryLadderStartOver) {
    ModemSim sim = start_modem();
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    ASSERT_TRUE(sim.ctl({"modem-refuse-call", "on"}).starts_with("ok"));  // no pass ever sees a call

    auto run_ladder = [](bool dial_success) {
        return run_in_child(
            [dial_success] {
                init_mqtt();
                if (dial_success) set_dial_mqtt_success();
                for (int pass = 0; pass < 700; ++pass) check_lte_network();
                printf("ladder done, data status %d\n", get_lte_data_status());
            },
            120);
    };

    ChildResult told = run_ladder(true);
    ASSERT_EQ(exit_code(told.status), 0) << told.output.substr(0, 4000);
    ASSERT_NE(told.output.find("ladder done, data status 0"), std::string::npos);
    EXPECT_NE(told.output.find("lte:invalid_count 600\n"), std::string::npos);
    EXPECT_EQ(told.output.find("lte:invalid_count 601\n"), std::string::npos) << "the count went past 600";
    EXPECT_EQ(count_of(told.output, "lte:invalid_count 3\n"), 2u) << "the ladder did not start over";

    ChildResult untold = run_ladder(false);
    ASSERT_EQ(exit_code(untold.status), 0) << untold.output.substr(0, 4000);
    EXPECT_NE(untold.output.find("lte:invalid_count 699\n"), std::string::npos) << "the count was reset unasked";
    EXPECT_EQ(count_of(untold.output, "lte:invalid_count 3\n"), 1u);
}

TEST_F(CellularExports, WakeUpSimCheckLeavesAReadableSimAlone) {
    // A SIM read waits up to 6 device seconds for the modem: at this suite's scale 120 ms of host time,
    // which a loaded machine can miss, and a missed read is a SIM the box must restart for. Here the
    // box's clock runs only 5 times faster.
    platform::clock::reset_for_test(5, time(nullptr));
    ModemSim sim = start_modem();
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    std::array<char, 32> iccid{};
    ASSERT_EQ(get_iccid(iccid.data()), 20);  // also brings up the modem client and its threads
    const int reads = sim.requests("uim-read");
    const size_t threads = thread_count();

    EXPECT_EQ(wakeup_check_sim_online(), 1);
    ASSERT_TRUE(eventually([&] { return sim.requests("uim-read") > reads; }, 10s)) << "the check never read the SIM";
    ASSERT_TRUE(eventually([&] { return thread_count() == threads; }, 10s)) << "the check thread did not end";
    EXPECT_EQ(sim.requests("uim-read"), reads + 1);
    EXPECT_TRUE(at_taken(sim, "AT+CFUN").empty()) << sim.process().output();
}

// A SIM whose ICCID the box cannot take (10 digits): airplane mode on and off, one more look, then
// the module restarts at once.
TEST_F(CellularExports, WakeUpSimCheckRestartsTheModuleWhenTheSimStaysUnreadable) {
    ModemSim sim = start_modem({"--iccid", "8986012180"});
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    const int reads = sim.requests("uim-read");

    ChildResult child = run_in_child([] {
        wakeup_check_sim_online();
        for (;;) pause();  // the check thread ends the process
    });
    EXPECT_EQ(exit_code(child.status), platform::kExitReboot) << child.output;
    const size_t entry = child.output.find("check_sim_handle entry.");
    const size_t verdict = child.output.find("check_sim_handle get iccid failed. reboot now.");
    ASSERT_NE(entry, std::string::npos) << child.output;
    ASSERT_NE(verdict, std::string::npos) << child.output;
    EXPECT_LT(entry, verdict);
    EXPECT_EQ(sim.requests("uim-read"), reads + 2) << "one look before and one after the airplane toggle";
    const std::vector<std::string> radio = at_taken(sim, "AT+CFUN");
    ASSERT_EQ(radio.size(), 2u) << sim.process().output();
    EXPECT_TRUE(radio[0].starts_with("AT+CFUN=0"));
    EXPECT_TRUE(radio[1].starts_with("AT+CFUN=1"));
}

TEST_F(CellularExports, LteRestartResetsTheModemAndTheModuleWithIt) {
    ModemSim sim = start_modem();
    ASSERT_TRUE(sim.ready()) << sim.process().output();

    ChildResult reset = run_in_child([] {
        int r = lte_restart();
        printf("lte_restart returned %d\n", r);  // not reached: the module restarts
    });
    EXPECT_EQ(exit_code(reset.status), platform::kExitReboot) << reset.output;
    EXPECT_NE(reset.output.find("lte_restart --- entry ---."), std::string::npos) << reset.output;
    EXPECT_EQ(reset.output.find("lte_restart returned"), std::string::npos) << reset.output;
    EXPECT_EQ(at_taken(sim, "AT+RESET").size(), 1u) << sim.process().output();

    // A modem that takes the command and answers nothing: 0, and the service goes on.
    ASSERT_TRUE(eventually([&] { return sim.ctl({"modem-stall-at", "on"}).starts_with("ok"); }, 10s));
    ChildResult silent = run_in_child([] { printf("lte_restart returned %d\n", lte_restart()); });
    EXPECT_EQ(exit_code(silent.status), 0) << silent.output;
    EXPECT_NE(silent.output.find("lte_restart returned 0"), std::string::npos) << silent.output;
}
