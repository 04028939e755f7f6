// Remote commands end to end: velora-cloud publishes a named command on the real broker, the box
// acts on the simulated bike or on its settings, and the decoded response comes back.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "box_commands.h"
#include "watched_box.h"

using namespace velora_test;

namespace {

constexpr double kScale = 10;
constexpr const char* kImei = "861234567890123";  // a box that is not there

size_t occurrences(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The utc of every tidy-data record `velora-cloud watch` printed.
std::vector<uint32_t> tidy_times(Process& watch) {
    std::vector<uint32_t> out;
    std::istringstream lines(watch.output());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with('{')) continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("record", "") == "tidy_data") out.push_back(j.value("utc", 0u));
    }
    return out;
}

class CmdRemote : public ::testing::Test {
protected:
    explicit CmdRemote(double scale = kScale) : scale_(scale) {}

    // Host time for `device_s` seconds of device time, and the same with room for a loaded machine.
    std::chrono::milliseconds scaled(double device_s) const {
        return std::chrono::milliseconds(static_cast<long>(device_s * 1000 / scale_));
    }
    std::chrono::milliseconds device(double device_s) const { return scaled(device_s) + 5s; }

    void SetUp() override {
        ASSERT_TRUE(online_.ready());
        ASSERT_TRUE(online_.start_answering());
    }
    Answer cmd(const std::vector<std::string>& words, int timeout_s = 30) {
        return cloud_cmd(world_.broker(), imei_, words, timeout_s);
    }
    nlohmann::json bike() { return bike_model(world_.sim()); }
    void bike_on() {
        world_.ctl({"bike-power", "on"});
        ASSERT_TRUE(events_.wait_for(kEventPower, 1, device(5))) << world_.launcher().output().substr(0, 4000);
    }

    const double scale_;
    WatchedBox online_{scale_};
    Sandbox& box_ = online_.box;
    BikeBox& world_ = online_.world;
    EventWatch& events_ = online_.watch;
    const std::string& imei_ = online_.imei;
};

}  // namespace

TEST_F(CmdRemote, LockAndLightCommandsSwitchTheBikeAndTheStatusCheckReportsThem) {
    bike_on();

    Answer a = cmd({"lock", "on"});
    EXPECT_EQ(a.exit, 0) << a.output;
    EXPECT_EQ(a.response["cmd_id"], 2);
    EXPECT_EQ(body_of(a), "0100");
    EXPECT_EQ(bike()["lock"], true);
    EXPECT_TRUE(events_.wait_for(kEventLock, 1, device(3)));

    a = cmd({"light", "on"});
    EXPECT_EQ(body_of(a), "0100") << a.output;
    EXPECT_EQ(bike()["light"], true);
    EXPECT_TRUE(events_.wait_for(kEventLight, 1, device(3)));

    a = cmd({"lock", "off"});
    EXPECT_EQ(body_of(a), "0100") << a.output;
    EXPECT_EQ(bike()["lock"], false);
    EXPECT_TRUE(events_.wait_for(kEventLock, 0, device(3)));

    a = cmd({"skip-password", "on"});
    EXPECT_EQ(body_of(a), "0100") << a.output;
    // At least once: on an accelerated clock a slow answer can miss its one-second wait and be asked again.
    EXPECT_GE(bike()["password_skips"].get<int>(), 1);

    // The serial number travels reversed and reaches the motor in reading order.
    a = cmd({"motor-sn", "SN-4711"});
    EXPECT_EQ(body_of(a), "0100") << a.output;
    EXPECT_TRUE(eventually([&] { return bike()["motor_serial"] == "SN-4711"; }, device(2))) << bike();
}

// The display confirms a power-off only during its five device seconds of shutting down. At scale 10
// those are half a host second, which a loaded machine can spend before the box asks (after the key
// line's own exchange); on the device's own clock the window is what the box was built for.
class CmdRemoteRealTime : public CmdRemote {
protected:
    CmdRemoteRealTime() : CmdRemote(1) {}
};

TEST_F(CmdRemoteRealTime, PowerOffGoesThroughTheKeyLineToo) {
    bike_on();
    const int sets = ctl_json(world_.sim(), {"ble-key"})["sets"];
    const Answer a = cmd({"power", "off"}, 90);
    EXPECT_EQ(body_of(a), "0100") << a.output << world_.launcher().output().substr(0, 4000);
    EXPECT_EQ(bike()["power"], false);
    nlohmann::json key = ctl_json(world_.sim(), {"ble-key"});
    EXPECT_EQ(key["sets"], sets + 1);
    EXPECT_EQ(key["key_line"], false);
    EXPECT_TRUE(events_.wait_for(kEventPower, 0, device(5)));
}

TEST_F(CmdRemote, ASilentMotorAnswers0000AfterItsTenAttempts) {
    bike_on();
    world_.ctl({"bike-silent", "on"});
    constexpr std::string_view kTimeOut = "request_exchange---wait cond faild";
    const size_t before = occurrences(service_log(box_), kTimeOut);
    const auto t0 = std::chrono::steady_clock::now();
    const Answer a = cmd({"lock", "on"});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(a.exit, 2) << "answered, not done: " << a.output;
    EXPECT_EQ(body_of(a), "0000");
    EXPECT_GE(took, scaled(10) - 100ms) << "ten attempts of one second each";
    EXPECT_TRUE(wait_for_log(box_, kTimeOut, 5s, before + 10));
    std::this_thread::sleep_for(scaled(2));  // a status check or two
    EXPECT_EQ(events_.count(kEventLock, 1), 0u) << "the box never saw the motor locked";
}

TEST_F(CmdRemote, IntervalCommandsChangeTheSettingsOnlyWhenTheyDiffer) {
    Process watch({build_file("velora-cloud"), "watch", "--device", imei_, "--broker",
                   "127.0.0.1:" + std::to_string(world_.broker().port()), "--user", world_.broker().user(), "--pass",
                   world_.broker().pass()},
                  {{}, {}, box_.path("/watch.out")});
    ASSERT_TRUE(watch.wait_for("velora-cloud: watching", 10s));
    const std::string ini = box_.path("/iot/conf/iot.ini");

    Answer a = cmd({"tidy-interval", "60"});
    EXPECT_EQ(a.response["cmd_id"], 1003);
    EXPECT_EQ(body_of(a), "0100") << a.output;
    EXPECT_NE(box_.read("/iot/conf/iot.ini").find("TidyDataInterval=60"), std::string::npos);

    // The repeat answers the same and leaves the file as it is.
    const ino_t inode = inode_of(ini);
    a = cmd({"tidy-interval", "60"});
    EXPECT_EQ(body_of(a), "0100") << a.output;
    EXPECT_EQ(inode_of(ini), inode);

    // A threshold below an hour is refused; two hours are stored.
    const std::string settings = box_.read("/iot/conf/iot.ini");
    a = cmd({"low-power-threshold", "1800"});
    EXPECT_EQ(body_of(a), "0000") << a.output;
    EXPECT_EQ(box_.read("/iot/conf/iot.ini"), settings);
    a = cmd({"low-power-threshold", "7200"});
    EXPECT_EQ(body_of(a), "0100") << a.output;
    EXPECT_NE(box_.read("/iot/conf/iot.ini").find("LowPowerThreshold=7200"), std::string::npos);

    // The tidy period now seen by the cloud: 60 seconds of device time between the records that
    // follow the change.
    const size_t seen = tidy_times(watch).size();
    std::vector<uint32_t> times;
    ASSERT_TRUE(eventually([&] { return (times = tidy_times(watch)).size() >= seen + 3; }, device(3 * 60)))
        << watch.output();
    // On the box's own clock, from the report time it set to each record's stamp.
    struct Stamp {
        uint32_t utc;
    };
    std::vector<Stamp> stamps;
    for (uint32_t t : times) stamps.push_back({t});
    const std::vector<ReportGap> gaps = tidy_gaps(world_.launcher().output(), stamps, seen);
    EXPECT_EQ(report_cadence_faults(gaps, 60), "") << watch.output();
}

TEST_F(CmdRemote, TheServerCommandAnswersThenRestartsTheBoxOntoTheNewBroker) {
    Broker second(box_.path("/broker2"), world_.broker().user(), world_.broker().pass());
    ASSERT_TRUE(second.ready());
    const std::string port2 = std::to_string(second.port());
    const std::string settings = box_.read("/iot/conf/iot.ini");

    // A "*" in the host: refused, nothing changed, no restart.
    Answer a = cmd({"server", "127.0.0.*:" + port2});
    EXPECT_EQ(a.response["cmd_id"], 1004);
    EXPECT_EQ(body_of(a), "0000") << a.output;
    EXPECT_EQ(box_.read("/iot/conf/iot.ini"), settings);

    // A good address: the answer still reaches the cloud, then the box restarts onto it.
    a = cmd({"server", "127.0.0.1:" + port2});
    EXPECT_EQ(body_of(a), "0100") << a.output;
    EXPECT_TRUE(world_.launcher().wait_for("module reboot; starting the service again", device(10)))
        << world_.launcher().output().substr(0, 4000);
    EXPECT_NE(box_.read("/iot/conf/iot.ini").find("MqttPort=" + port2), std::string::npos);
    EXPECT_EQ(occurrences(world_.launcher().output(), "module reboot"), 1u);
    const bool on_second = eventually([&] { return body_of(cloud_cmd(second, imei_, {"echo", "A5"}, 2)) == "A5"; }, 40s);
    EXPECT_TRUE(on_second) << world_.launcher().output().substr(0, 4000);
}

TEST(CmdTool, EveryNamedCommandSendsItsNumberAndBody) {
    Sandbox box;
    Broker broker(box.path("/broker"), "tool-user", "tool-pass");
    ASSERT_TRUE(broker.ready());
    struct Row {
        std::vector<std::string> words;
        uint16_t cmd_id;
        std::string body;
    };
    const std::string server_text = "broker.example:8883,alice,pw";
    const std::vector<Row> rows = {
        {{"power", "on"}, 1, "0100"},
        {{"power", "off"}, 1, "0000"},
        {{"lock", "on"}, 2, "0100"},
        {{"light", "off"}, 3, "0000"},
        {{"skip-password", "on"}, 5, "0100"},
        {{"echo", "0a0B"}, 1001, "0A0B"},
        {{"report-interval", "600"}, 1002, "5802"},
        {{"tidy-interval", "60"}, 1003, "3C00"},
        {{"server", server_text}, 1004, hex_encode(Bytes(server_text.rbegin(), server_text.rend()))},
        {{"low-power-threshold", "7200"}, 1005, "201C"},
        {{"battery-interval", "1800"}, 1006, "0807"},
        {{"theft-mode", "off"}, 1008, "0000"},
        {{"low-power", "on"}, 1011, "0100"},
        {{"auto-lock", "on"}, 1015, "01"},
        {{"motor-sn", "SN-1"}, 1017, hex_encode(Bytes{'1', '-', 'N', 'S'})},
        {{"1003", "--body", "3c00"}, 1003, "3C00"},
    };
    Process box_side({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", broker.user(), "-P",
                      broker.pass(), "-v", "-C", std::to_string(rows.size()), "-t", "zq/ebike/devices/+/cmd/request/+"},
                     {{}, {}, box.path("/requests.out")});
    std::this_thread::sleep_for(500ms);  // subscribed

    std::vector<std::unique_ptr<Process>> tools;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<std::string> argv = {build_file("velora-cloud"), "cmd", "--device", kImei, "--id", "t" + std::to_string(i),
                                         "--serial", "1", "--timeout", "1", "--broker",
                                         "127.0.0.1:" + std::to_string(broker.port()), "--user", broker.user(), "--pass",
                                         broker.pass()};
        argv.insert(argv.end(), rows[i].words.begin(), rows[i].words.end());
        tools.push_back(std::make_unique<Process>(argv));
    }
    ASSERT_TRUE(box_side.wait_exit(20s)) << box_side.output();
    const std::string seen = box_side.output();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const uint16_t n = static_cast<uint16_t>(r.body.size() / 2);
        const std::string header = hex_encode(Bytes{0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x00, static_cast<uint8_t>(r.cmd_id & 0xFF),
                                                     static_cast<uint8_t>(r.cmd_id >> 8), static_cast<uint8_t>(n & 0xFF),
                                                     static_cast<uint8_t>(n >> 8)});
        const std::string line = std::string("zq/ebike/devices/") + kImei + "/cmd/request/t" + std::to_string(i) + " " +
                                 header + r.body + "\n";
        EXPECT_NE(seen.find(line), std::string::npos) << r.words[0] << "\n" << seen;
    }
    // Without a box nobody answers: each tool says so and fails.
    for (auto& t : tools) {
        const auto status = t->wait_exit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(WEXITSTATUS(*status), 3) << t->output();
    }
}

TEST(CmdTool, ABadCommandIsRefusedBeforeAnythingIsSent) {
    struct Row {
        std::vector<std::string> words;
        const char* says;
    };
    const Row rows[] = {
        {{"lock", "maybe"}, "lock takes on or off"},
        {{"tidy-interval", "65536"}, "seconds from 0 to 65535"},
        {{"echo", "ABC"}, "an even number of hex digits"},
        {{"frobnicate", "on"}, "unknown command 'frobnicate'"},
        {{"lock"}, "usage: cmd lock on|off"},
        {{"lock", "on", "--body", "00"}, "--body goes with a cmd_id only"},
        {{"1003", "60"}, "a cmd_id takes its body with --body"},
    };
    for (const Row& r : rows) {
        std::vector<std::string> argv = {build_file("velora-cloud"), "cmd", "--device", kImei, "--broker", "127.0.0.1:1"};
        argv.insert(argv.end(), r.words.begin(), r.words.end());
        const Completed done = run_program(argv, {}, 10s);
        EXPECT_EQ(WEXITSTATUS(done.status), 64) << done.output;
        EXPECT_NE(done.output.find(r.says), std::string::npos) << done.output;
    }
}
