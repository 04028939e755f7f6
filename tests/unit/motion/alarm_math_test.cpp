// The pitch filter, the pitch windows, the thresholds, the spacing and the per-sample decisions,
// fed with synthetic sample streams. No thread, no file, no clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "motion_stream.h"

using namespace motion_test;

namespace {

// With the warm-up over at sample 99 (its window opens at second 9), the windows close at samples
// 120, 150, 180, ... and the next opens one sample later.
constexpr size_t kWarm = kWarmupSamples;
constexpr size_t kWindowOpens = 121;  // at second 12
constexpr size_t kWindowCloses = 150;  // first sample of second 15

MotionInputs stolen_locked() {
    MotionInputs in;
    in.stolen_mode = true;
    in.motor_locked = true;
    in.bike_on = true;  // keeps the quiet count out of the way
    return in;
}

// The decision of the sample that closes the window with a steady tilt by `deg` inside it.
MotionDecision tilt_in_window(double deg, const MotionInputs& in = stolen_locked()) {
    MotionMonitor m;
    StreamRun r = feed(m, 0, kWindowCloses + 1, ramp(0, deg, kWindowOpens + 1, kWindowOpens + 6), in);
    return r.decisions[kWindowCloses];
}

}  // namespace

TEST(KalmanFilter, FirstStepFromRestFollowsTheGain) {
    KalmanY k;
    // P00 grows by dt * Q_angle; the gain is P00 / (P00 + R).
    const float p00 = 0.1f * 0.001f;
    const float gain = p00 / (p00 + 0.03f);
    EXPECT_NEAR(Kalman_getAngle(&k, 10.0f, 0.0f, 0.1f), 10.0f * gain, 1e-6);
    EXPECT_NEAR(k.P11, 0.003f * 0.1f, 1e-9);
    EXPECT_FLOAT_EQ(k.bias, 0.0f) << "P10 is still 0 after one step";
}

TEST(KalmanFilter, SettlesOnASteadyAngleAndFollowsTheRate) {
    KalmanY k;
    float angle = 0;
    for (int i = 0; i < 300; ++i) angle = Kalman_getAngle(&k, 25.0f, 0.0f, 0.1f);
    EXPECT_NEAR(angle, 25.0f, 0.05f);

    // A rate with the accelerometer agreeing moves the angle by dt * rate before the correction.
    KalmanY still;
    const float a = Kalman_getAngle(&still, 0.0f, 2.0f, 0.1f);
    EXPECT_GT(a, 0.0f);
    EXPECT_LT(a, 0.2f);
}

TEST(AccelPitch, FromGravityLimitedAndSkippedWhenHorizontal) {
    struct Case {
        gsensor_info_t acc;
        std::optional<float> pitch;
    };
    const Case cases[] = {
        {{0, 0, 1, 0}, 0.0f},
        {acc_at(30), 30.0f * 57.32484f / 57.29578f},  // the factor the thresholds were tuned with
        {acc_at(-45), -45.0f * 57.32484f / 57.29578f},
        {{-1.0f, 0, 1e-4f, 0}, 90.0f},  // limited
        {{1.0f, 0, 1e-4f, 0}, -90.0f},
        {{1.0f, 0, 0, 0}, std::nullopt},  // ay and az both 0
        {{0, 0, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<float> p = accel_pitch(c.acc);
        ASSERT_EQ(p.has_value(), c.pitch.has_value()) << c.acc.x << " " << c.acc.z;
        if (p) {
            EXPECT_NEAR(*p, *c.pitch, 0.01f) << c.acc.x << " " << c.acc.z;
        }
    }
}

TEST(PitchWindow, OpensHoldsForTwoSecondsThenReturnsTheChange) {
    PitchWindow w;
    EXPECT_EQ(pitch_offset(w, 5.0f, 100), 0.0f);  // opens
    EXPECT_EQ(pitch_offset(w, 9.0f, 101), 0.0f);
    EXPECT_EQ(pitch_offset(w, 12.0f, 102), 0.0f);  // at most 2 s after: still open
    EXPECT_EQ(pitch_offset(w, -1.5f, 103), 6.5f);  // closes with |5 - (-1.5)|
    EXPECT_FALSE(w.started);
    EXPECT_EQ(pitch_offset(w, 40.0f, 103), 0.0f);  // the next call opens a new one
    EXPECT_EQ(w.ref_angle, 40.0f);
    EXPECT_EQ(pitch_offset(w, 40.0f, 106), 0.0f);
}

TEST(Thresholds, ChangesAtAndAroundTheirLimitsThroughAWindow) {
    struct Case {
        float change;
        Tilt tilt;
    };
    const Case cases[] = {
        {0.0f, Tilt::QUIET},  {3.0f, Tilt::QUIET},  {3.01f, Tilt::MOVE}, {10.0f, Tilt::MOVE},
        {80.0f, Tilt::MOVE},  {80.01f, Tilt::FALL}, {95.0f, Tilt::FALL}, {-3.5f, Tilt::MOVE},
        {-80.5f, Tilt::FALL},
    };
    for (const Case& c : cases) {
        PitchWindow w;
        pitch_offset(w, 2.0f, 0);
        const float offset = pitch_offset(w, 2.0f + c.change, 3);
        EXPECT_EQ(classify_offset(offset), c.tilt) << "change " << c.change;
    }
}

TEST(AlarmSpacing, OncePerSixtySecondsForLife) {
    struct Step {
        int64_t at;
        bool published;
    };
    const Step steps[] = {{1000, true}, {1030, false}, {1059, false}, {1061, true}, {1100, false}, {1121, true}, {1181, true}};
    AlarmRecord r;
    for (const Step& s : steps) EXPECT_EQ(alarm_take(r, s.at), s.published) << "at " << s.at;
    EXPECT_TRUE(r.sent);
    EXPECT_EQ(r.last, 1181);

    AlarmRecord at_start;  // a first alarm is never held back, even at time 0
    EXPECT_TRUE(alarm_take(at_start, 0));
    EXPECT_FALSE(alarm_take(at_start, 59));
    EXPECT_TRUE(alarm_take(at_start, 60));
}

TEST(MotionMonitor, TheFirstHundredSamplesOnlyTrainTheFilter) {
    MotionMonitor m;
    // A wild swing during the warm-up raises nothing; the filter has settled when it ends.
    StreamRun r = feed(m, 0, kWarm + 40, [](size_t i) { return i < kWarm / 2 ? (i % 20 < 10 ? -60.0 : 60.0) : 0.0; },
                       stolen_locked());
    EXPECT_GT(my_fabs(r.decisions[kWarm / 2 - 1].angle), 20.0f) << "the swing reached the filter";
    for (size_t i = 0; i + 1 < kWarm; ++i) {
        EXPECT_TRUE(r.decisions[i].filtered) << i;
        EXPECT_FALSE(r.decisions[i].judged) << i;
    }
    EXPECT_TRUE(r.decisions[kWarm - 1].judged) << "the hundredth sample is the first judged";
    EXPECT_EQ(r.count(&MotionDecision::fall), 0u);
    EXPECT_EQ(r.count(&MotionDecision::theft), 0u);
    EXPECT_EQ(m.samples(), kWarm) << "the count stops at the end of the warm-up";
}

TEST(MotionMonitor, ATiltInsideAWindowIsJudgedByItsSize) {
    struct Case {
        double deg;
        Tilt tilt;
    };
    const Case cases[] = {{1.0, Tilt::QUIET}, {2.5, Tilt::QUIET}, {3.5, Tilt::MOVE}, {-4.0, Tilt::MOVE},
                          {10.0, Tilt::MOVE}, {60.0, Tilt::MOVE}, {88.0, Tilt::FALL}, {-88.0, Tilt::FALL}};
    for (const Case& c : cases) {
        const MotionDecision d = tilt_in_window(c.deg);
        EXPECT_TRUE(d.judged);
        EXPECT_EQ(d.tilt, c.tilt) << c.deg << " degrees, window offset " << d.offset;
        EXPECT_EQ(d.fall, c.tilt == Tilt::FALL) << c.deg;
        EXPECT_EQ(d.moving, c.tilt == Tilt::MOVE) << c.deg;
        EXPECT_EQ(d.theft, c.tilt == Tilt::MOVE) << c.deg;
    }
}

TEST(MotionMonitor, TheftNeedsStolenModeAndTheMotorLocked) {
    struct Case {
        bool stolen;
        bool locked;
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        MotionInputs in;
        in.stolen_mode = c.stolen;
        in.motor_locked = c.locked;
        const MotionDecision d = tilt_in_window(10.0, in);
        EXPECT_TRUE(d.moving) << "moving is marked whatever the settings";
        EXPECT_EQ(d.theft, c.stolen && c.locked) << c.stolen << c.locked;
    }
}

TEST(MotionMonitor, OnlyWindowEndsSeeAChange) {
    MotionMonitor m;
    StreamRun r = feed(m, 0, 400, ramp(0, 10, kWindowOpens + 1, kWindowOpens + 6), stolen_locked());
    size_t moves = 0;
    for (size_t i = 0; i < r.decisions.size(); ++i) {
        if (!r.decisions[i].moving) continue;
        ++moves;
        EXPECT_EQ(i, kWindowCloses) << "a move is judged when its window closes";
    }
    EXPECT_EQ(moves, 1u) << "the tilt settles: later windows are quiet";
}

TEST(MotionMonitor, SkippedSamplesLeaveTheFilterAlone) {
    MotionMonitor m;
    feed(m, 0, 20, [](size_t) { return 12.0; });
    const KalmanY before = m.filter();
    const float raw = m.pitch_raw();

    // Horizontal acceleration: no pitch, nothing changes.
    const MotionDecision flat = m.step({1.0f, 0.0f, 0.0f, 0.0f}, gyroscope_info_t{0, 0.5f, 0}, 2, {});
    EXPECT_FALSE(flat.filtered);
    EXPECT_EQ(m.pitch_raw(), raw);
    // A failed gyroscope read: the pitch is kept, the filter is not fed.
    const MotionDecision no_rate = m.step(acc_at(40), std::nullopt, 2, {});
    EXPECT_FALSE(no_rate.filtered);
    EXPECT_NEAR(m.pitch_raw(), 40.0f * 57.32484f / 57.29578f, 0.01f);

    EXPECT_EQ(m.samples(), 20u);
    EXPECT_EQ(m.filter().angle, before.angle);
    EXPECT_EQ(m.filter().P00, before.P00);
    EXPECT_EQ(m.filter().bias, before.bias);
}

TEST(MotionMonitor, AQuietParkedBikeAsksForLowPowerOnceAfterNineThousandSamples) {
    MotionMonitor m;
    const auto still = [](size_t) { return 4.0; };
    MotionInputs parked;  // bike off, low power off
    StreamRun warm = feed(m, 0, kWarm - 1, still, parked);
    EXPECT_EQ(m.quiet(), 0u);

    StreamRun r = feed(m, kWarm - 1, kQuietSamplesForLowPower + 50, still, parked);
    ASSERT_EQ(r.count(&MotionDecision::enter_low_power), 1u);
    EXPECT_TRUE(r.decisions[kQuietSamplesForLowPower - 1].enter_low_power) << "at the 9000th quiet sample";

    // Low power on: the count restarts from 0 and stays there.
    MotionInputs sleeping = parked;
    sleeping.low_power = true;
    feed(m, kWarm + kQuietSamplesForLowPower + 49, 30, still, sleeping);
    EXPECT_EQ(m.quiet(), 0u);
    // Back out of low power, parked again: another full quiet period before the next request.
    StreamRun again = feed(m, kWarm + kQuietSamplesForLowPower + 79, kQuietSamplesForLowPower, still, parked);
    EXPECT_EQ(again.count(&MotionDecision::enter_low_power), 1u);
    EXPECT_TRUE(again.decisions.back().enter_low_power);
}

TEST(MotionMonitor, MovementOrASwitchedOnBikeRestartsTheQuietCount) {
    MotionMonitor m;
    MotionInputs parked;
    feed(m, 0, 140, [](size_t) { return 0.0; }, parked);
    EXPECT_GT(m.quiet(), 30u);
    feed(m, 140, 11, ramp(0, 10, 141, 145), parked);  // closes the window at sample 150 with a move
    EXPECT_EQ(m.quiet(), 0u);
    feed(m, 151, 20, [](size_t) { return 10.0; }, parked);
    EXPECT_GT(m.quiet(), 0u);
    MotionInputs on = parked;
    on.bike_on = true;
    feed(m, 171, 1, [](size_t) { return 10.0; }, on);
    EXPECT_EQ(m.quiet(), 0u);
}
