// The motion alarms of a whole box: velora-sim's inertial sensor rocked or tipped over by its motion
// model, the service's motion thread judging the pitch, the event records on the broker and the
// theft frame at the simulated motor.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bike_world.h"
#include "ble_world.h"
#include "box_commands.h"
#include "watched_box.h"

using namespace velora_test;

namespace {

constexpr double kScale = 20;
constexpr int kEventFall = 1;
constexpr int kEventMove = 2;
// The motion thread waits 10 s, then trains its filter for 100 samples.
constexpr double kMotionReadyS = 10 + 10 + 4;

std::chrono::milliseconds scaled(double device_s) { return std::chrono::milliseconds(static_cast<long>(device_s * 1000 / kScale)); }
std::chrono::milliseconds device(double device_s) { return scaled(device_s) + 5s; }

nlohmann::json sim_status(BikeSim& sim) {
    const std::string answer = sim.ctl({"status"});
    if (!answer.starts_with("ok ")) return {};
    return nlohmann::json::parse(answer.substr(3), nullptr, false);
}

size_t events_of(EventWatch& watch, int type) {
    size_t n = 0;
    for (const EventRecord& r : watch.events()) n += r.type == type ? 1 : 0;
    return n;
}

// The box is online, has switched its sensor on and its motion thread is past the warm-up.
void wait_until_watching(BikeBox& world) {
    ASSERT_TRUE(world.launcher().wait_for(" : adv topic:", 30s)) << world.launcher().output().substr(0, 4000);
    nlohmann::json motion;
    ASSERT_TRUE(eventually(
        [&] {
            motion = sim_status(world.sim())["motion"];
            return motion.is_object() && motion["accel_enabled"] == true && motion["gyro_enabled"] == true &&
                   motion["codec_power"] == true;
        },
        device(kMotionReadyS)))
        << "the service never switched the sensor on: " << motion;
    EXPECT_EQ(motion["scene"], "parked");
    std::this_thread::sleep_for(scaled(kMotionReadyS));
}

const std::string kAccel = "/sys/devices/virtual/input/input1/";
const std::string kGyro = "/sys/devices/virtual/input/input2/";

// The three counts of a value attribute.
std::array<long, 3> counts(const Sandbox& box, const std::string& path) {
    std::istringstream in(box.read(path));
    std::array<long, 3> c{};
    in >> c[0] >> c[1] >> c[2];
    EXPECT_TRUE(in) << box.read(path);
    return c;
}

// The pitch the accelerometer's counts show, in degrees.
double pitch_of(const std::array<long, 3>& c) { return std::atan2(-static_cast<double>(c[0]), static_cast<double>(c[2])) * 180 / M_PI; }

}  // namespace

TEST(MotionSensorSim, TheAttributesFollowTheScenesOnceSwitchedOn) {
    Sandbox box;
    BikeSim::Options o;
    o.time_scale = kScale;
    BikeSim sim(box, o);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    EXPECT_EQ(box.read(kAccel + "name"), "icm42607_accel\n");
    EXPECT_EQ(box.read(kGyro + "name"), "icm42607_gyro\n");
    EXPECT_EQ(box.read("/sys/devices/virtual/input/input0/name"), "qpnp_pon\n") << "another input device first";
    EXPECT_EQ(counts(box, kAccel + "acc_value"), (std::array<long, 3>{0, 0, 0})) << "switched off, the driver gives nothing";

    // Switched on as the service does it, at range 1 (8192 counts per g).
    box.write(kAccel + "acc_range", "1");
    box.write(kAccel + "enable", "1");
    box.write(kGyro + "gyro_enable", "1");
    box.write("/sys/bus/i2c/drivers/bmi160/codec_power", "1");
    ASSERT_TRUE(eventually([&] { return counts(box, kAccel + "acc_value")[2] != 0; }, device(2))) << sim.ctl({"status"});
    std::array<long, 3> c = counts(box, kAccel + "acc_value");
    EXPECT_NEAR(std::hypot(c[0], c[2]), 8192, 2) << "one g at range 1";
    EXPECT_NEAR(pitch_of(c), 2.0, 0.2) << "parked";
    EXPECT_LE(std::abs(counts(box, kGyro + "gyro_value")[1]), 1) << "standing still";

    ASSERT_TRUE(sim.ctl({"motion-push", "30"}).starts_with("ok motion-push"));
    bool turning = false;
    double lowest = 90;
    double highest = -90;
    eventually(
        [&] {
            const double p = pitch_of(counts(box, kAccel + "acc_value"));
            lowest = std::min(lowest, p);
            highest = std::max(highest, p);
            turning = turning || std::abs(counts(box, kGyro + "gyro_value")[1]) > 100;
            return highest - lowest > 20 && turning;
        },
        device(10));
    EXPECT_GT(highest - lowest, 20) << "rocked back and forth";
    EXPECT_TRUE(turning) << "the gyroscope feels the rocking";

    ASSERT_TRUE(sim.ctl({"motion-fall"}).starts_with("ok motion-fall"));
    EXPECT_TRUE(eventually([&] { return pitch_of(counts(box, kAccel + "acc_value")) > 87; }, device(2)))
        << box.read(kAccel + "acc_value");
    nlohmann::json motion = sim_status(sim)["motion"];
    EXPECT_EQ(motion["scene"], "fallen");
    EXPECT_EQ(motion["accel_enabled"], true);
    EXPECT_EQ(motion["acc_range"], 1);

    EXPECT_TRUE(sim.ctl({"motion-push", "0"}).starts_with("error usage"));
    EXPECT_TRUE(sim.ctl({"motion-fall", "now"}).starts_with("error usage"));
    EXPECT_NE(sim.ctl({"help"}).find("motion-push [SECONDS]"), std::string::npos);
}

TEST(MotionAlarms, APushedLockedBikeInStolenModeRaisesTheftOnceAndTellsTheMotor) {
    WatchedBox t(kScale, "events.out");
    ASSERT_TRUE(t.ready());
    t.world.start_service();  // stolenMode is 1 unless set otherwise
    wait_until_watching(t.world);
    // The motor is locked; it stays switched on, so it hears (and counts) what the bus brings it.
    t.world.ctl({"bike-power", "on"});
    t.world.ctl({"bike-lock", "on"});
    ASSERT_TRUE(t.watch.wait_for(kEventLock, 1, device(2 * 23.4))) << "the box learns of the lock";
    EXPECT_EQ(events_of(t.watch, kEventMove), 0u) << "a parked bike raises nothing";
    EXPECT_EQ(t.world.sim().bike()["theft_notices"], 0);

    // Rocked and pushed for 20 s: several windows see movement, the spacing lets one event through.
    t.world.ctl({"motion-push", "20"});
    ASSERT_TRUE(eventually([&] { return events_of(t.watch, kEventMove) >= 1; }, device(20))) << t.world.launcher().output().substr(0, 4000);
    ASSERT_TRUE(eventually([&] { return t.world.sim().bike()["theft_notices"] == 1; }, device(2)))
        << t.world.sim().bike().dump();
    std::this_thread::sleep_for(scaled(25));  // the rest of the push and a few quiet windows
    EXPECT_GE(t.world.launcher().count("  stolen event \r"), 2u) << "more than one window saw the push";
    EXPECT_EQ(events_of(t.watch, kEventMove), 1u);
    const nlohmann::json bike = t.world.sim().bike();
    EXPECT_EQ(bike["theft_notices"], 1);
    EXPECT_EQ(bike["polls"]["MOTOR 0xF433"]["asked"], 1) << "one theft frame on the bus";
    EXPECT_EQ(bike["bad_frames"], 0) << "the theft frame checks out at the bike";
    EXPECT_EQ(sim_status(t.world.sim())["motion"]["scene"], "parked");
}

TEST(MotionAlarms, AnUnlockedBikeThatIsPushedRaisesNoTheft) {
    WatchedBox t(kScale, "events.out");
    ASSERT_TRUE(t.ready());
    t.world.start_service();
    wait_until_watching(t.world);
    // The filter trains on a count of samples, and a loaded host stretches their spacing: the push
    // goes on until several windows have judged it as movement, each of which could have been a theft.
    t.world.ctl({"motion-push", "600"});
    ASSERT_TRUE(t.world.launcher().wait_for(" move: pitch offset", device(600), 3)) << "the push is seen as movement";
    t.world.ctl({"motion-park"});
    std::this_thread::sleep_for(scaled(15));
    EXPECT_EQ(events_of(t.watch, kEventMove), 0u);
    EXPECT_EQ(t.world.launcher().count("  stolen event \r"), 0u);
    EXPECT_EQ(t.world.sim().bike()["theft_notices"], 0);
}

TEST(MotionAlarms, EveryFallPublishesItsEventWhereverItLands) {
    WatchedBox t(kScale, "events.out");
    ASSERT_TRUE(t.ready());
    t.world.start_service();
    wait_until_watching(t.world);

    // Falls further apart than the alarm spacing (with room for a slow control command), each 1.75 s
    // later in a three-second cycle than the one before: whatever the moment, the fall is published.
    constexpr int kFalls = 4;
    constexpr double kEveryS = 85.75;
    constexpr double kLyingS = 10;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFalls; ++i) {
        std::this_thread::sleep_until(start + i * scaled(kEveryS));
        t.world.ctl({"motion-fall"});
        EXPECT_TRUE(eventually([&] { return events_of(t.watch, kEventFall) >= static_cast<size_t>(i + 1); }, device(3)))
            << "fall " << i + 1 << " of " << kFalls << "\n" << t.world.launcher().output().substr(0, 6000);
        std::this_thread::sleep_until(start + i * scaled(kEveryS) + scaled(kLyingS));
        t.world.ctl({"motion-park"});  // stood up again over 5 s
    }
    std::this_thread::sleep_for(scaled(20));
    EXPECT_EQ(events_of(t.watch, kEventFall), static_cast<size_t>(kFalls)) << "one event per fall";
    EXPECT_EQ(t.world.launcher().count(" publish_fall_alarm_msg\r"), static_cast<size_t>(kFalls));
    EXPECT_EQ(events_of(t.watch, kEventMove), 0u) << "the bike is not locked: no theft";
}

TEST(MotionAlarms, ATheftInLowPowerLeavesItBeforeTheFrameGoesToTheMotor) {
    WatchedBox t(kScale, "events.out");
    ASSERT_TRUE(t.ready());
    t.world.start_service();
    wait_until_watching(t.world);
    std::string imei;
    ASSERT_TRUE(eventually([&] { return !(imei = box_imei(t.box)).empty(); }, 30s));

    // Parked as a theft-mode bike is: locked, switched off, the box in low power with the bike-bus
    // link closed.
    t.world.ctl({"bike-power", "on"});
    t.world.ctl({"bike-lock", "on"});
    ASSERT_TRUE(t.watch.wait_for(kEventLock, 1, device(2 * 23.4))) << "the box learns of the lock";
    t.world.ctl({"bike-power", "off"});
    ASSERT_TRUE(t.watch.wait_for(kEventPower, 0, device(2 * 23.4))) << "the box learns the bike is off";
    ASSERT_EQ(body_of(cloud_cmd(t.world.broker(), imei, {"low-power", "on"})), "0100");
    ASSERT_TRUE(t.world.launcher().wait_for(" --- lowPower_enable--- ", device(2)));
    ASSERT_TRUE(eventually([&] { return ctl_json(t.world.sim(), {"status"})["power"]["gpio"]["can"] == "0"; }, device(2)))
        << "the link is closed";
    const auto theft_frames = [&] {
        const nlohmann::json polls = t.world.sim().bike()["polls"];
        return polls.contains("MOTOR 0xF433") ? polls["MOTOR 0xF433"]["asked"].get<int>() : 0;
    };
    EXPECT_EQ(theft_frames(), 0);

    t.world.ctl({"motion-push", "20"});
    ASSERT_TRUE(eventually([&] { return events_of(t.watch, kEventMove) >= 1; }, device(20))) << t.world.launcher().output().substr(0, 4000);
    // Only one alarm per minute: a frame written to the closed link is not sent again.
    EXPECT_TRUE(eventually([&] { return theft_frames() == 1; }, device(5)))
        << "the theft frame reached the bus\n" << t.world.sim().bike().dump();
    const std::string out = t.world.launcher().output();
    const size_t left = out.find(" --- lowPower_disable --- ");
    const size_t published = out.find(" publish_move_alarm_msg\r");
    ASSERT_NE(left, std::string::npos) << "the theft left low power";
    ASSERT_NE(published, std::string::npos);
    EXPECT_LT(left, published) << "low power was left before the alarm and its frame";
    EXPECT_EQ(t.world.sim().bike()["bad_frames"], 0);
}
