// A cold start of the whole box on its simulated modem: the data call with the APN the IMSI
// selects, the default route and DNS, and the clock set from a real NTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>

#include "cellular_world.h"
#include "sandbox.h"
#include "world.h"

using namespace velora_test;

namespace {

constexpr const char* kAccountUser = "box@cdma.operator.example";
constexpr const char* kAccountPass = "k9-Operator-Secret";

std::string ntp_settings(int port) {
    std::string s;
    for (int i = 1; i <= 10; ++i) s += "NtpServer" + std::to_string(i) + "=127.0.0.1:" + std::to_string(port) + "\n";
    return s;
}

// The time stamps of the service's log lines, with the line each belongs to.
struct Stamped {
    long long at;
    std::string text;
};
std::vector<Stamped> stamped_lines(const std::string& log) {
    static const std::regex line(R"(IOT-[A-Z]+-(\d+)- ([^\n]*))");
    std::vector<Stamped> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back({std::stoll((*it)[1]), (*it)[2]});
    return out;
}

// The box waits 2 s for each AT reply; ten times faster that is still 200 ms of host time for the
// simulated modem to answer on a loaded machine.
constexpr double kColdStartScale = 10;

TEST(OnlineStart, ColdStartDialsTheImsisApnInstallsRoutesAndSetsTheClock) {
    Sandbox box;
    OnlineBox world(box, kColdStartScale);
    ASSERT_TRUE(world.ready()) << world.sim().output();
    // A CDMA operator's SIM: its APN row takes the provisioned account.
    ASSERT_EQ(world.ctl({"modem-imsi", "460031234567890"}).rfind("ok", 0), 0u);
    const int ntp_port = free_udp_port();
    world.add_settings(ntp_settings(ntp_port) + "CdmaApnUser=" + kAccountUser + "\nCdmaApnPass=" + kAccountPass + "\n");
    world.start_service();

    ASSERT_TRUE(world.service().wait_for("APPS connect wwan done", std::chrono::seconds(20))) << world.service().output();
    nlohmann::json items = world.ctl_json({"modem-nv", "show"});
    ASSERT_TRUE(items.is_object()) << world.ctl({"modem-nv", "show"});
    EXPECT_EQ(items["profiles"]["1"]["apn"], "ctnet");
    EXPECT_EQ(items["profiles"]["1"]["user"], kAccountUser);
    EXPECT_EQ(items["profiles"]["1"]["password"], kAccountPass);

    EXPECT_TRUE(eventually([&] { return box.read("/etc/resolv.conf") == "nameserver 10.72.0.53\nnameserver 10.72.0.54\n"; },
                           std::chrono::seconds(5)))
        << box.read("/etc/resolv.conf");
    const std::string commands = box.read("/sim/commands.log");
    EXPECT_NE(commands.find("ip route add default via 10.72.0.2 dev rmnet_data0\n"), std::string::npos) << commands;
    // The identity list: ICCID, module serial number, IMEI, and no BLE address yet.
    EXPECT_TRUE(eventually([&] { return box.exists("/iot/conf/sn_list.txt"); }, std::chrono::seconds(5)));
    EXPECT_EQ(box.read("/iot/conf/sn_list.txt"), "89860121801234567890;MN81E2207A0012345;864100040012345;;");

    // The service clock runs ten times faster than the host's until a server answers; the time
    // server comes up only once the service's own stamps are well ahead, so the set clock jumps
    // back to the server's (the host's) time.
    auto latest_stamp = [&] {
        long long latest = 0;
        for (const Stamped& l : stamped_lines(world.service_log())) latest = std::max(latest, l.at);
        return latest;
    };
    ASSERT_TRUE(eventually([&] { return latest_stamp() > static_cast<long long>(time(nullptr)) + 90; }, std::chrono::seconds(60)))
        << "the service clock never ran ahead: " << latest_stamp() << " at " << time(nullptr);
    ChronyServer chrony(box.path("/chrony"), ntp_port);
    ASSERT_TRUE(chrony.ready()) << chrony.log();
    const std::string ok_line = "host:127.0.0.1:" + std::to_string(ntp_port) + " get time ok";
    // The log as it stands when the answer shows: the lines written after it are a few device
    // seconds at most, far below what the clock ran ahead before it.
    std::string log_at_ok;
    ASSERT_TRUE(eventually([&] { return (log_at_ok = world.service_log()).find(ok_line) != std::string::npos; },
                           std::chrono::seconds(15)))
        << world.service().output();

    const std::vector<Stamped> lines = stamped_lines(log_at_ok);
    auto ok = std::find_if(lines.begin(), lines.end(), [&](const Stamped& l) { return l.text.find(ok_line) != std::string::npos; });
    ASSERT_NE(ok, lines.end());
    EXPECT_LE(std::llabs(ok->at - static_cast<long long>(time(nullptr))), 5) << "the clock was set to the server's time";
    // Every line but the answer counts: a fast clock that crossed an hour wrote its lines into a
    // later hour's file, which sorts after the answer's.
    long long latest_other = 0;
    for (auto it = lines.begin(); it != lines.end(); ++it)
        if (it != ok) latest_other = std::max(latest_other, it->at);
    EXPECT_GT(latest_other, ok->at + 60) << "before the answer the service clock ran ahead";

    const std::string everything = world.service().output() + world.service_log();
    EXPECT_EQ(everything.find(kAccountPass), std::string::npos) << "the operator's password was printed";
    EXPECT_EQ(everything.find(kAccountUser), std::string::npos) << "the operator's account was printed";
}

TEST(OnlineStart, WithoutAnImsiNoCallIsRequestedUntilTheSimAnswers) {
    Sandbox box;
    OnlineBox world(box, 50);
    ASSERT_TRUE(world.ready()) << world.sim().output();
    ASSERT_EQ(world.ctl({"modem-imsi", "none"}).rfind("ok", 0), 0u);
    world.start_service();

    ASSERT_TRUE(world.service().wait_for("--get_imsi:0/ failed", std::chrono::seconds(20))) << world.service().output();
    // The supervision pass tries again at its third pass, and then every twenty.
    ASSERT_TRUE(world.service().wait_for("lte:invalid_count 4", std::chrono::seconds(20))) << world.service().output();
    EXPECT_EQ(world.service().count("APPS connect wwan done"), 0u);
    ASSERT_EQ(world.ctl({"modem-imsi", "460011234567890"}).rfind("ok", 0), 0u);
    ASSERT_TRUE(world.service().wait_for("APPS connect wwan done", std::chrono::seconds(20))) << world.service().output();
    const std::string out = world.service().output();
    const size_t connected = out.find("APPS connect wwan done");
    const size_t dial = out.rfind("lte:invalid_count 19", connected);
    EXPECT_NE(dial, std::string::npos) << "the call came with the re-dial at 19";
    nlohmann::json items = world.ctl_json({"modem-nv", "show"});
    EXPECT_EQ(items["profiles"]["1"]["apn"], "3gnet");
}

}  // namespace
