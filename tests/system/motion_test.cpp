// The motion alarms of a whole box: velora-sim's inertial sensor rocked or tipped over by its motion
// model, the service's motion thread judging the pitch, the event records on the broker and the
// theft frame at the simulated motor.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bike_world.h"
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
    t.world.ctl({"motion-push", "15"});
    ASSERT_TRUE(t.world.launcher().wait_for(" move: pitch offset", device(15))) << "the push is seen as movement";
    std::this_thread::sleep_for(scaled(15));
    EXPECT_EQ(events_of(t.watch, kEventMove), 0u);
    EXPECT_EQ(t.world.launcher().count("  stolen event \r"), 0u);
    EXPECT_EQ(t.world.sim().bike()["theft_notices"], 0);
}

TEST(MotionAlarms, AFallPublishesItsEvent) {
    WatchedBox t(kScale, "events.out");
    ASSERT_TRUE(t.ready());
    t.world.start_service();
    wait_until_watching(t.world);

    // The pitch is judged over windows of three seconds, and the filter takes about two to follow a
    // fall: a fall late in a window is split into two smaller changes, neither of them a fall. So
    // the bike falls, is stood up again slowly and falls again, each fall half a second later in
    // the windows' cycle than the one before, until one lands early enough in its window.
    constexpr int kAttempts = 12;
    constexpr double kAttemptS = 12.5;  // 4 windows and a half second
    constexpr double kJudgedS = 6.5;    // the second window end after the fall has passed
    const auto start = std::chrono::steady_clock::now();
    int attempts = 0;
    for (; attempts < kAttempts && events_of(t.watch, kEventFall) == 0; ++attempts) {
        std::this_thread::sleep_until(start + attempts * scaled(kAttemptS));
        t.world.ctl({"motion-fall"});
        std::this_thread::sleep_until(start + attempts * scaled(kAttemptS) + scaled(kJudgedS));
        if (events_of(t.watch, kEventFall) == 0) t.world.ctl({"motion-park"});
    }
    ASSERT_TRUE(eventually([&] { return events_of(t.watch, kEventFall) >= 1; }, device(kJudgedS)))
        << attempts << " falls\n" << t.world.launcher().output().substr(0, 6000);
    EXPECT_GE(t.world.launcher().count(" publish_fall_alarm_msg\r"), 1u);
    EXPECT_EQ(events_of(t.watch, kEventMove), 0u) << "the bike is not locked: no theft";
    // Lying still, nothing more is published.
    std::this_thread::sleep_for(scaled(20));
    EXPECT_EQ(events_of(t.watch, kEventFall), 1u);
}
