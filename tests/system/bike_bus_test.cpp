// The box and the simulated bike together: a real broker, velora-sim and velora-launcher with the
// service. The box polls the bike, folds the answers into its bike state and tells the cloud when
// the bike is switched on or off, its light or lock changes, or the bike falls silent.
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "bike_world.h"
#include "serial/message_ids.h"
#include "watched_box.h"

using namespace velora_test;

namespace {

constexpr double kScale = 20;
constexpr NodeAddress kBroadcast = NodeAddress::BROADCAST;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;

// Host time for `device_s` seconds of device time.
std::chrono::milliseconds scaled(double device_s) { return std::chrono::milliseconds(static_cast<long>(device_s * 1000 / kScale)); }
// The same with room for a loaded machine, for waits.
std::chrono::milliseconds device(double device_s) { return scaled(device_s) + 5s; }

// The device-time stamp (whole seconds) of the last log message containing `text`.
std::optional<uint32_t> last_log_stamp(const std::string& log, std::string_view text) {
    const size_t at = log.rfind(text);
    if (at == std::string::npos) return std::nullopt;
    const std::string_view tag = "IOT-DEBUG-";
    const size_t line = log.rfind(tag, at);
    if (line == std::string::npos) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(log.substr(line + tag.size(), 12)));
}

}  // namespace

TEST(BikeBus, ThePollerAsksEveryRowAndTheBikeAnswersThem) {
    Sandbox box;
    BikeBox world(box, kScale);
    world.ctl({"bike-power", "on"});
    world.ctl({"bike-battery", "2", "add", "62"});
    world.ctl({"bike-battery", "3", "add", "43"});
    world.start_service();

    std::set<std::string> keys;
    for (const PollRow& row : polling_rows()) keys.insert(poll_key(row.dst, row.id));
    nlohmann::json polls;
    // One cycle is 78 rows 300 ms apart: 23.4 device seconds.
    bool complete = eventually(
        [&] {
            polls = world.sim().bike()["polls"];
            if (!polls.is_object()) return false;
            for (const std::string& k : keys) {
                if (!polls.contains(k)) return false;
                if (!k.starts_with("BROADCAST") && polls[k]["answered"] < 1) return false;
            }
            return true;
        },
        device(2 * 23.4) + 20s);
    ASSERT_TRUE(complete) << polls.dump() << "\n" << world.launcher().output().substr(0, 4000);

    std::set<std::string> seen;
    for (const auto& [k, v] : polls.items()) seen.insert(k);
    EXPECT_EQ(seen, keys) << "the box polls the table and nothing else";
    // Group by group: each broadcast and both motor light and lock queries once per group, ten
    // times as often as a row of the groups' own.
    const int cycles = polls[poll_key(kMotor, MsgId::ODOMETER)]["asked"];
    for (MsgId id : {MsgId::LTE_SIGNAL, MsgId::GPS_VALID, MsgId::GPS_SIGNAL}) {
        const int n = polls[poll_key(kBroadcast, id)]["asked"];
        EXPECT_GE(n, 10 * (cycles - 1)) << poll_key(kBroadcast, id);
        EXPECT_LE(n, 10 * cycles) << poll_key(kBroadcast, id);
        EXPECT_EQ(polls[poll_key(kBroadcast, id)]["answered"], 0);
    }
    EXPECT_GE(polls[poll_key(kMotor, MsgId::MOTOR_LIGHT)]["asked"].get<int>(), 10 * (cycles - 1));
    EXPECT_EQ(world.sim().bike()["bad_frames"], 0) << "every frame of the box checks out";
}

TEST(BikeBus, TheBikeStateFillsInFromTheAnswers) {
    WatchedBox t(kScale, "events.out");
    ASSERT_TRUE(t.ready());
    t.world.ctl({"bike-battery", "1", "add", "81"});
    t.world.ctl({"bike-battery", "2", "add", "62"});
    t.world.ctl({"bike-battery", "3", "add", "43"});
    t.world.ctl({"bike-power", "on"});
    t.world.start_service();
    Process& service = t.world.launcher();

    // The packs' states of charge, each from its own address.
    EXPECT_TRUE(wait_for_log(t.box, "## battery_info.BatterySoC = 81", device(2 * 23.4) + 20s)) << service.output().substr(0, 4000);
    EXPECT_TRUE(wait_for_log(t.box, "## battery_info.Battery2SoC = 62", device(23.4)));
    EXPECT_TRUE(wait_for_log(t.box, "## battery_info.Battery3SoC = 43", device(23.4)));

    // Light and lock as the motor reports them, switched on the bike itself.
    ASSERT_TRUE(t.online());
    std::this_thread::sleep_for(scaled(5));
    t.world.ctl({"bike-light", "on"});
    EXPECT_TRUE(t.watch.wait_for(kEventLight, 1, device(2 * 23.4)));
    t.world.ctl({"bike-lock", "on"});
    EXPECT_TRUE(t.watch.wait_for(kEventLock, 1, device(2 * 23.4)));
    t.world.ctl({"bike-lock", "off"});
    EXPECT_TRUE(t.watch.wait_for(kEventLock, 0, device(2 * 23.4)));
    EXPECT_EQ(t.watch.count(kEventLight, 1), 1u);
    for (const EventRecord& r : t.watch.events()) {
        EXPECT_EQ(r.bytes, 11);
        EXPECT_TRUE(r.value) << "bike events carry their new state";
        EXPECT_EQ(r.device.size(), 15u) << "the topic names the box by its IMEI: " << r.device;
    }

    // A pack's new charge is read at its next turn.
    t.world.ctl({"bike-battery", "2", "add", "17"});
    EXPECT_TRUE(wait_for_log(t.box, "## battery_info.Battery2SoC = 17", device(2 * 23.4)));
}

TEST(BikeBus, SwitchingTheBikeOnAndOffPublishesPowerEvents) {
    WatchedBox t(kScale, "events.out");
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.start_online());
    std::this_thread::sleep_for(scaled(5));  // the subscription after the connection
    EXPECT_EQ(t.watch.count(kEventPower, 1), 0u) << "the bike is off";

    t.world.ctl({"bike-power", "on"});
    ASSERT_TRUE(t.watch.wait_for(kEventPower, 1, device(5))) << t.world.launcher().output().substr(0, 4000);
    t.world.ctl({"bike-power", "off"});
    ASSERT_TRUE(t.watch.wait_for(kEventPower, 0, device(5)));
    t.world.ctl({"bike-power", "on"});
    ASSERT_TRUE(t.watch.wait_for(kEventPower, 1, device(5), 2));
    EXPECT_EQ(t.watch.count(kEventPower, 0), 1u);
    EXPECT_EQ(t.watch.count(kEventPower, 1), 2u);
}

TEST(BikeBus, ASilentBikeAgesOutAndComesBack) {
    WatchedBox t(kScale, "events.out");
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.start_online());
    std::this_thread::sleep_for(scaled(5));
    t.world.ctl({"bike-power", "on"});
    t.world.ctl({"bike-light", "on"});
    ASSERT_TRUE(t.watch.wait_for(kEventPower, 1, device(5)));
    ASSERT_TRUE(t.watch.wait_for(kEventLight, 1, device(2 * 23.4)));

    // Ten seconds without a status broadcast: the bike counts as off and its light as out.
    t.world.ctl({"bike-silent", "on"});
    ASSERT_TRUE(t.watch.wait_for(kEventPower, 0, device(15)));
    // Timed on the box's own clock, from the last status broadcast it took in to the event's stamp:
    // host time would also count the simulator's and the control command's scheduling.
    const std::optional<uint32_t> last_status = last_log_stamp(service_log(t.box), "## msg_id =f107 ");
    ASSERT_TRUE(last_status) << "the box logged no status broadcast";
    std::optional<uint32_t> off_at;
    for (const EventRecord& r : t.watch.events())
        if (r.type == kEventPower && r.value == 0) off_at = r.utc;
    ASSERT_TRUE(off_at);
    // Ten checks a second apart, the first after the broadcast: more than nine whole seconds.
    EXPECT_GE(*off_at - *last_status, 9u) << "not before the ten seconds";
    EXPECT_TRUE(t.watch.wait_for(kEventLight, 0, device(3)));

    t.world.ctl({"bike-silent", "off"});
    EXPECT_TRUE(t.watch.wait_for(kEventPower, 1, device(5), 2));
    EXPECT_TRUE(t.watch.wait_for(kEventLight, 1, device(2 * 23.4), 2));
}
