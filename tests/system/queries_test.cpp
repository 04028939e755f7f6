// Extra-data and battery queries end to end: velora-cloud asks on the real broker, the box reads its
// parts in velora-sim (bike bus and BLE chip) and the modem, and the decoded answers come back.
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"

using namespace velora_test;

namespace {

// Runs a box service against a simulated bike and compares what velora-cloud decodes with the
// simulator's own model. The Queries fixture brings up the simulator, then the service, then waits
// for an echo through the broker; after that each test changes the bike through control commands,
// asks through extra() or battery(), and checks the answers. The last test leaves the service out
// and puts questions to the simulator over the bus itself. With this scale ten device seconds pass
// in one real second, while the timeouts given to cloud_query are real seconds.
constexpr double kScale = 10;

// The exit code stays -1 unless the program ended by itself, so a killed run can match neither the
// 0 nor the 3 the tests expect.
struct Answers {
    int exit = -1;
    std::vector<nlohmann::json> lines;  // the decoded answers, one per line
    std::string output;
};

// `velora-cloud KIND --device IMEI ...` against `broker`.
Answers cloud_query(const Broker& broker, const std::string& kind, const std::string& imei,
                    std::vector<std::string> extra, int timeout_s) {
    std::vector<std::string> argv = {build_file("velora-cloud"), kind, "--device", imei, "--timeout",
                                     std::to_string(timeout_s), "--broker", "127.0.0.1:" + std::to_string(broker.port()),
                                     "--user", broker.user(), "--pass", broker.pass()};
    // The extra words go last, so for the kind "cmd" the command and its argument ("echo", "5A")
    // follow the connection options.
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Ten seconds more than the program's own --timeout (20 gives 30), so that it can give up by
    // itself and its exit code can still be read.
    Completed done = run_program(argv, {}, std::chrono::seconds(timeout_s + 10));
    Answers a;
    a.exit = WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1;
    a.output = done.output;
    std::istringstream lines(done.output);
    // Lines that are not JSON are skipped here but remain in the output for failure messages. A
    // line that starts with a brace but does not parse is still kept, as a discarded value, so the
    // size counts answer lines rather than valid ones.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with('{')) a.lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return a;
}

std::string echo_body(const Broker& broker, const std::string& imei) {
    Answers a = cloud_query(broker, "cmd", imei, {"echo", "5A"}, 2);
    // No answer and an answer without a body both give "", which lets the caller simply poll until
    // the text matches.
    return a.lines.empty() ? "" : a.lines.back().value("body", "");
}

class Queries : public ::testing::Test {
protected:
    // Turns device seconds into a real waiting time plus 5 s of unscaled margin: device(30) is 30
    // * 1000 / 10 = 3000 ms, plus 5 s, so 8 s.
    std::chrono::milliseconds device(double device_s) const {
        return std::chrono::milliseconds(static_cast<long>(device_s * 1000 / kScale)) + 5s;
    }

    // What the bike is like before the box starts.
    virtual void before_start() {}

    void SetUp() override {
        ASSERT_TRUE(world_.sim().ready());
        // Must stay between these two steps: the hook sends control commands, so the simulator has
        // to be ready, and the service must not have started yet, or it could see the bike as it
        // was before the change.
        before_start();
        world_.start_service();
        // The IMEI is stored from inside the polled condition; every later query is addressed with
        // it, so nothing can be asked before this succeeds.
        ASSERT_TRUE(eventually([&] { return !(imei_ = box_imei(box_)).empty(); }, 30s));
        ASSERT_TRUE(eventually([&] { return echo_body(world_.broker(), imei_) == "5A"; }, 40s))
            << world_.launcher().output().substr(0, 4000);
    }
    Answers extra(std::vector<std::string> args = {}, int timeout_s = 60) {
        return cloud_query(world_.broker(), "extra", imei_, std::move(args), timeout_s);
    }
    Answers battery(std::vector<std::string> args, int timeout_s = 60) {
        return cloud_query(world_.broker(), "battery", imei_, std::move(args), timeout_s);
    }
    nlohmann::json bike() { return bike_model(world_.sim()); }
    // Waits until the box answers a battery request with `n` answers (the poller has found the packs).
    bool box_counts_packs(size_t n) {
        // No --count is given, so the number of answers is the box's own. The comparison is exact:
        // a run with fewer or more than n is tried again.
        return eventually([&] { return battery({"--gap", "5"}, 20).lines.size() == n; }, 60s);
    }

    // The order matters: world_ is built from box_, and members are destroyed in reverse, so box_
    // outlives it.
    Sandbox box_;
    BikeBox world_{box_, kScale};
    std::string imei_;
};

}  // namespace

TEST_F(Queries, TheExtraAnswerWithTheBikeOffCarriesSimVersionsAndCellButNoParts) {
    const nlohmann::json chip = ble_model(world_.sim());
    const nlohmann::json gd32 = bike()["gd32"];
    const Answers a = extra({"--serial", "305419896", "--id", "x-off"});
    ASSERT_EQ(a.exit, 0) << a.output;
    ASSERT_EQ(a.lines.size(), 1u) << a.output;
    const nlohmann::json& j = a.lines[0];
    EXPECT_EQ(j["record"], "extra_data_response");
    // The last part of the topic is the --id given with the request, which ties the answer to this
    // question.
    EXPECT_EQ(j["topic"], "zq/ebike/devices/" + imei_ + "/extra_data/response/x-off");
    EXPECT_EQ(j["bytes"], 207);
    EXPECT_EQ(j["request_serial"], 305419896);
    EXPECT_EQ(j["iccid"], "89860121801234567890");
    EXPECT_EQ(j["box_model"], "Nubo30");
    EXPECT_EQ(j["gd32_version"], gd32["app_version"]);
    EXPECT_EQ(j["ble_version"], chip["version"]);
    EXPECT_EQ(j["mcc"], 460);
    EXPECT_EQ(j["mnc"], 1);
    EXPECT_EQ(j["lte_variant"], 1) << "the module serial number has an E";
    EXPECT_EQ(j["order_number"], "");
    // Bytes 23 to 104 are 104 - 23 + 1 = 82 bytes, two hex digits each, so 164 times F. The
    // display's 54 bytes below give 108 in the same way.
    EXPECT_EQ(j["motor_controller_info_23_104"], std::string(2 * 82, 'F'));
    EXPECT_EQ(j["display_info"], std::string(2 * 54, 'F'));
    // The same unfilled bytes seen through the decoder: a field that is all 0xFF comes out as
    // null, not as text or a number.
    for (const char* field : {"serial_number", "software_version", "boot_version", "model", "branch"})
        EXPECT_TRUE(j["motor"][field].is_null()) << field;
    for (const char* field : {"software_version", "model", "branch"}) EXPECT_TRUE(j["display"][field].is_null()) << field;
}

TEST_F(Queries, TheExtraAnswerWithTheBikeOnCarriesEveryPartsIdentity) {
    world_.ctl({"bike-power", "on"});
    const nlohmann::json b = bike();
    // The box learns the power state from the display's broadcast; ask until it has.
    Answers a;
    // Each try overwrites the outer answer, so the one that passed is still there for the checks
    // below. The size is tested before the first line is indexed, because a try may bring no
    // answer.
    ASSERT_TRUE(eventually([&] {
        a = extra();
        return a.lines.size() == 1 && !a.lines[0]["motor"]["model"].is_null();
    }, device(30))) << a.output;
    // A reference into the answer above, and it is used again at the end of the test; that is why
    // the later query goes into a variable of its own.
    const nlohmann::json& j = a.lines[0];
    EXPECT_EQ(j["motor"]["serial_number"], b["motor_serial"]);
    EXPECT_EQ(j["motor"]["software_version"], b["motor"]["software_version"]);
    EXPECT_EQ(j["motor"]["boot_version"], b["motor"]["boot_version"]);
    EXPECT_EQ(j["motor"]["model"], b["motor"]["model"]);
    EXPECT_EQ(j["motor"]["branch"], b["motor"]["branch"]);
    EXPECT_EQ(j["display"]["software_version"], b["display"]["software_version"]);
    EXPECT_EQ(j["display"]["model"], b["display"]["model"]);
    EXPECT_EQ(j["display"]["branch"], b["display"]["branch"]);
    EXPECT_EQ(j["gd32_version"], b["gd32"]["app_version"]);

    // The whole bike goes quiet: its parts' fields fall back to 0xFF, the GD32 keeps its last known
    // version.
    world_.ctl({"bike-silent", "on"});
    // Twice the usual limit, in real seconds, since the box now asks parts that do not reply.
    const Answers quiet = extra({}, 120);
    ASSERT_EQ(quiet.lines.size(), 1u) << quiet.output;
    EXPECT_TRUE(quiet.lines[0]["motor"]["model"].is_null());
    EXPECT_TRUE(quiet.lines[0]["display"]["software_version"].is_null());
    EXPECT_EQ(quiet.lines[0]["gd32_version"], b["gd32"]["app_version"]);
    EXPECT_EQ(quiet.lines[0]["ble_version"], j["ble_version"]);
}

TEST_F(Queries, BatteryAnswersOnePerPackAndASilentPackStaysPrefilled) {
    // Adds a second pack at 61 percent beside the one the bike already has. The box must have
    // found it before the real request, or only one answer would come.
    world_.ctl({"bike-battery", "2", "add", "61"});
    ASSERT_TRUE(box_counts_packs(2)) << world_.launcher().output().substr(0, 4000);

    Answers a = battery({"--count", "2", "--id", "bat-1", "--serial", "7"});
    ASSERT_EQ(a.exit, 0) << a.output;
    ASSERT_EQ(a.lines.size(), 2u) << a.output;
    const nlohmann::json packs = bike()["batteries"];
    // The index pairs answer, pack and address, so the order of the answers is checked too: 0x05
    // first, then 0x15.
    const int addresses[] = {0x05, 0x15};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json& j = a.lines[i];
        const nlohmann::json& p = packs[i];
        EXPECT_EQ(j["topic"], "zq/ebike/devices/" + imei_ + "/battery/response/bat-1");
        EXPECT_EQ(j["bytes"], 84);
        EXPECT_EQ(j["request_serial"], 7);
        EXPECT_EQ(j["battery_address"], addresses[i]);
        EXPECT_EQ(j["manufacturer"], p["manufacturer"]);
        EXPECT_EQ(j["model"], p["model"]);
        EXPECT_EQ(j["serial_number"], p["serial_number"]);
        EXPECT_EQ(j["manufacture_date"], p["manufacture_date"]);
        EXPECT_EQ(j["software_version"], p["software_version"]);
        EXPECT_EQ(j["hardware_version"], p["hardware_version"]);
        EXPECT_EQ(j["protocol"], p["protocol"]);
        EXPECT_EQ(j["health"], p["health"]);
        EXPECT_EQ(j["full_capacity"], p["full_capacity"]);
        EXPECT_EQ(j["cycle_count"], p["cycle_count"]);
        EXPECT_EQ(j["last_charged"], p["last_charged"]);
        EXPECT_EQ(j["state_of_charge"], p["soc"]);
        EXPECT_EQ(j["voltage"], p["voltage"]);
        EXPECT_EQ(j["temperature"], p["temperature"]);
    }
    // Checked against the number in the control command, not against the simulator's model as in
    // the loop.
    EXPECT_EQ(a.lines[1]["state_of_charge"], 61);

    // Pack 2 goes quiet: still counted, its 16 fields cost 96 device seconds and stay 0xFF.
    world_.ctl({"bike-part-silent", "battery2", "on"});
    // At this scale 96 device seconds are 9.6 real ones (16 fields at 6 device seconds each), well
    // within the 60 s limit.
    a = battery({"--count", "2", "--id", "bat-2"}, 60);
    ASSERT_EQ(a.lines.size(), 2u) << a.output;
    EXPECT_EQ(a.lines[0]["manufacturer"], packs[0]["manufacturer"]);
    EXPECT_EQ(a.lines[1]["battery_address"], 0x15);
    // Bytes 7 to 83 are 77 bytes and reach the end of the 84-byte answer. The pack's address lies
    // before them, so it is still filled in.
    EXPECT_EQ(a.lines[1]["battery_info_7_83"], std::string(2 * 77, 'F'));
    EXPECT_TRUE(a.lines[1]["manufacturer"].is_null());
    EXPECT_TRUE(a.lines[1]["state_of_charge"].is_null());
}

// Low power closes the bike-bus link; the questions open it for themselves: the parts that answer
// are in the answers, and the link is closed again afterwards.
TEST_F(Queries, InLowPowerTheAnswersComeFromThePartsAndTheLinkClosesAgain) {
    ASSERT_TRUE(box_counts_packs(1));
    const Answers on = cloud_query(world_.broker(), "cmd", imei_, {"low-power", "on"}, 30);
    ASSERT_EQ(on.lines.size(), 1u) << on.output;
    // The command's answer alone does not show that the mode has been entered, so the test waits
    // for the service's log line before it asks anything.
    ASSERT_TRUE(world_.launcher().wait_for(" --- lowPower_enable--- ", device(2)));
    const nlohmann::json b = bike();

    const Answers a = extra();
    ASSERT_EQ(a.lines.size(), 1u) << a.output;
    EXPECT_EQ(a.lines[0]["gd32_version"], b["gd32"]["app_version"]) << "the GD32 answered through the reopened link";
    const Answers packs = battery({"--count", "1"}, 30);
    ASSERT_EQ(packs.lines.size(), 1u) << packs.output;
    EXPECT_EQ(packs.lines[0]["manufacturer"], b["batteries"][0]["manufacturer"]);
    EXPECT_EQ(packs.lines[0]["state_of_charge"], b["batteries"][0]["soc"]);

    auto bus_rx = [&] { return ctl_json(world_.sim(), {"status"})["lines"]["ttyHSL1"]["rx"].get<uint64_t>(); };
    // The link has to be seen closed before the counter is read; otherwise traffic from the
    // queries above could still raise it during the quiet period.
    EXPECT_TRUE(eventually([&] { return ctl_json(world_.sim(), {"status"})["power"]["gpio"]["can"] == "0"; }, device(5)))
        << "the link is closed again";
    const uint64_t rx = bus_rx();
    // Taking the margin off again leaves the bare scaled time: 4 device seconds, or 400 ms. A
    // single further byte in that time fails the comparison below.
    std::this_thread::sleep_for(device(4) - 5s);
    EXPECT_EQ(bus_rx(), rx) << "nothing more reaches the bike";
}

// Removes the bike's own pack through the hook that SetUp calls before the service starts, so the
// box never has a pack to find; all else is inherited.
class QueriesWithoutPacks : public Queries {
protected:
    void before_start() override { world_.ctl({"bike-battery", "1", "remove"}); }
};

TEST_F(QueriesWithoutPacks, ABatteryRequestWithNoPackGetsNoAnswerButTheExtraAnswerComes) {
    const Answers a = battery({"--gap", "5"}, 10);
    // Exit code 3 together with the message below shows that the program waited and gave up by
    // itself; a killed run would give -1.
    EXPECT_EQ(a.exit, 3) << a.output;
    EXPECT_TRUE(a.lines.empty()) << a.output;
    EXPECT_NE(a.output.find("no answer on zq/ebike/devices/" + imei_ + "/battery/response/"), std::string::npos) << a.output;
    // The box was listening all along.
    EXPECT_EQ(extra().lines.size(), 1u);
}

// velora-sim alone: one part falls silent while the others answer, and says so in its status.
TEST(QueriesSim, OnePartFallsSilentAndTheOthersStillAnswer) {
    Sandbox box;
    BikeSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    BusPeer bus(box);
    ASSERT_TRUE(bus.open());
    ASSERT_EQ(sim.ctl({"bike-power", "on"}), "ok bike-power on");
    // Drops the frames received so far, so that the questions start from an empty queue.
    bus.drain();

    const NodeAddress motor = NodeAddress::MOTOR, display = NodeAddress::DISPLAY;
    const NodeAddress pack1 = NodeAddress::BATTERY1, gd32 = NodeAddress::GD32;
    // Shows that the motor answers at first; without this, its silence in the loop would prove
    // nothing.
    ASSERT_TRUE(bus.ask(motor, MsgId::MODEL)) << "the motor tells its model";

    struct Row {
        const char* part;
        NodeAddress dst;
        MsgId id;
    };
    const Row rows[] = {{"motor", motor, MsgId::MODEL},
                        {"display", display, MsgId::SOFTWARE_VERSION},
                        {"battery1", pack1, MsgId::BATTERY_MANUFACTURER},
                        {"gd32", gd32, MsgId::GD32_APP_VERSION}};
    // Just one part is silent at a time: each round silences a part, asks it and the three others,
    // then turns it back on and asks it again before the next round.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.part);
        EXPECT_EQ(sim.ctl({"bike-part-silent", r.part, "on"}), std::string("ok ") + r.part + " silent");
        // This wait is meant to run out, so it is kept short.
        EXPECT_FALSE(bus.ask(r.dst, r.id, {}, 300ms));
        for (const Row& other : rows)
            if (other.dst != r.dst) EXPECT_TRUE(bus.ask(other.dst, other.id)) << other.part << " still answers";
        EXPECT_EQ(sim.ctl({"bike-part-silent", r.part, "off"}), std::string("ok ") + r.part + " answers");
        EXPECT_TRUE(bus.ask(r.dst, r.id));
    }

    // The loop left every part answering, so only this pack may report itself silent and the motor
    // must not.
    sim.ctl({"bike-part-silent", "battery1", "on"});
    const nlohmann::json b = sim.bike();
    EXPECT_EQ(b["batteries"][0]["silent"], true);
    EXPECT_EQ(b["motor"]["silent"], false);
    EXPECT_EQ(b["motor"]["model"], "VDM-250W-M2");

    // Wrong forms must give the usage error: no arguments, a missing state, two unknown part names
    // and a state that is neither on nor off.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"bike-part-silent"}, {"bike-part-silent", "motor"}, {"bike-part-silent", "hub", "on"},
             {"bike-part-silent", "battery4", "on"}, {"bike-part-silent", "motor", "maybe"}})
        EXPECT_TRUE(sim.ctl(bad).starts_with("error usage: bike-part-silent")) << bad.size();
}
