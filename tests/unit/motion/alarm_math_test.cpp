// The pitch filter, the pitch windows, the thresholds, the spacing and the per-sample decisions,
// fed with synthetic sample streams. No thread, no file, no clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "motion_stream.h"

using namespace motion_test;

namespace {

// Tests the alarm calculation from its parts up to the whole: filter, accelerometer pitch, window,
// limits and spacing first, then MotionMonitor, which combines them sample by sample. feed() turns
// a pitch profile into sensor readings with time stamps and collects one decision per sample;
// count() and where() then pick out the raised flags. Samples before kWarm only train the filter,
// so most tilts start at kSettled, when the window is already full of steady pitch. A monitor
// keeps its state between feeds, so a later feed has to carry on the sample numbers of the one
// before.
constexpr size_t kWarm = kWarmupSamples;
constexpr size_t kSettled = kWarm + kWindowSamples;  // past the warm-up with a full window

// Both settings a theft needs are on, so with these inputs the tilt alone decides whether theft is
// raised.
MotionInputs stolen_locked() {
    MotionInputs in;
    in.stolen_mode = true;
    in.motor_locked = true;
    in.bike_on = true;  // keeps the quiet count out of the way
    return in;
}

// Samples of a run that raised `flag`.
std::vector<size_t> where(const StreamRun& r, bool MotionDecision::*flag) {
    // These are indices into r.decisions; they equal sample numbers only if the feed started at
    // sample 0.
    std::vector<size_t> at;
    for (size_t i = 0; i < r.decisions.size(); ++i)
        if (r.decisions[i].*flag) at.push_back(i);
    return at;
}

}  // namespace

TEST(KalmanFilter, FirstStepFromRestFollowsTheGain) {
    KalmanY k;
    // P00 grows by dt * Q_angle; the gain is P00 / (P00 + R).
    const float p00 = 0.1f * 0.001f;
    // With these numbers the gain is 0.0001 / 0.0301, about 0.0033, so a measured 10 degrees moves
    // the angle by only about 0.033 in the first step.
    const float gain = p00 / (p00 + 0.03f);
    EXPECT_NEAR(Kalman_getAngle(&k, 10.0f, 0.0f, 0.1f), 10.0f * gain, 1e-6);
    EXPECT_NEAR(k.P11, 0.003f * 0.1f, 1e-9);
    EXPECT_FLOAT_EQ(k.bias, 0.0f) << "P10 is still 0 after one step";
}

TEST(KalmanFilter, SettlesOnASteadyAngleAndFollowsTheRate) {
    KalmanY k;
    float angle = 0;
    // 300 steps of 0.1 s are 30 s of steady input, needed because the small gain closes the gap
    // slowly.
    for (int i = 0; i < 300; ++i) angle = Kalman_getAngle(&k, 25.0f, 0.0f, 0.1f);
    EXPECT_NEAR(angle, 25.0f, 0.05f);

    // A rate with the accelerometer agreeing moves the angle by dt * rate before the correction.
    KalmanY still;
    // The prediction is 0.1 * 2 = 0.2 and the measured 0 pulls it back a little, so the result
    // must lie strictly between 0 and 0.2.
    const float a = Kalman_getAngle(&still, 0.0f, 2.0f, 0.1f);
    EXPECT_GT(a, 0.0f);
    EXPECT_LT(a, 0.2f);
}

TEST(AccelPitch, FromGravityLimitedAndSkippedWhenHorizontal) {
    struct Case {
        gsensor_info_t acc;
        std::optional<float> pitch;
    };
    // The factor makes 30 degrees come out as about 30.015, which the 0.01 tolerance below can
    // tell from a plain 30. The nearly horizontal cases would reach about 90.04 without the limit.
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
        // Has to stop the test on a mismatch, since *c.pitch below may only be read when the case
        // holds a value.
        ASSERT_EQ(p.has_value(), c.pitch.has_value()) << c.acc.x << " " << c.acc.z;
        if (p) {
            EXPECT_NEAR(*p, *c.pitch, 0.01f) << c.acc.x << " " << c.acc.z;
        }
    }
}

TEST(PitchWindow, TheLargestChangeFromAnyOfTheLastThreeSeconds) {
    PitchWindow w;
    EXPECT_EQ(pitch_offset(w, 5.0f, 1000), 0.0f) << "nothing held yet";
    EXPECT_EQ(pitch_offset(w, 9.0f, 1100), 4.0f);
    // The window holds 5 and 9 here, at distances 6.5 and 10.5 from -1.5; the larger distance is
    // returned, without a sign.
    EXPECT_EQ(pitch_offset(w, -1.5f, 1200), 10.5f) << "against the farthest held, not the first";
    EXPECT_EQ(pitch_offset(w, 5.0f, 1300), 6.5f);

    // Three seconds later the early ones have left the window, whatever the samples' pace.
    for (const int64_t period : {100, 250, 700}) {
        // The 40 goes in at time 0 and only zeros follow, so a non-zero offset can come from
        // nothing else. At 700 ms the zeros go in at 700, 1400, 2100 and 2800, far fewer than at
        // 100 ms, which shows that age and not the number of samples decides.
        PitchWindow slide;
        int64_t t = 0;
        pitch_offset(slide, 40.0f, t);
        while (t + period < kWindowMs) pitch_offset(slide, 0.0f, t += period);
        EXPECT_EQ(pitch_offset(slide, 0.0f, kWindowMs), 40.0f) << period << " ms: three seconds back is held";
        EXPECT_EQ(pitch_offset(slide, 0.0f, kWindowMs + 1), 0.0f) << period << " ms: further back is not";
    }

    pitch_window_clear(w);
    // Against the -1.5 held before the clearing, this would have given 81.5.
    EXPECT_EQ(pitch_offset(w, 80.0f, 1400), 0.0f) << "a cleared window holds nothing";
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
        // The base pitch is 2, not 0, so the change is judged and not the pitch itself. The second
        // sample comes exactly 3000 ms later, the last moment at which the first still counts.
        // Both limits belong to the lower class: 3 is still QUIET and 80 still MOVE.
        PitchWindow w;
        pitch_offset(w, 2.0f, 0);
        const float offset = pitch_offset(w, 2.0f + c.change, 3000);
        EXPECT_EQ(classify_offset(offset), c.tilt) << "change " << c.change;
    }
}

TEST(AlarmSpacing, OncePerSixtySecondsForLife) {
    struct Step {
        int64_t at;
        bool published;
    };
    // A refused alarm does not restart the spacing: 1061 passes because it is 61 s after 1000,
    // though only 2 s after the refused 1059. 1121 and 1181 show that exactly 60 s is enough.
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
    // The pitch jumps between -60 and 60 every ten samples for the first 50, then stays level for
    // the other 50 of the warm-up so that the filter can settle.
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
    // The 40 level samples after the warm-up are judged with theft enabled, so a filter still
    // drifting by more than 3 degrees would show up here.
    EXPECT_EQ(r.count(&MotionDecision::fall), 0u);
    EXPECT_EQ(r.count(&MotionDecision::theft), 0u);
    EXPECT_EQ(m.samples(), kWarm) << "the count stops at the end of the warm-up";
}

TEST(MotionMonitor, TheFilterFollowsAFastTiltWithTheGyroscope) {
    // The accelerometer alone is followed over seconds; the rate carries a fast tilt at once, also
    // when the samples come late.
    for (const int64_t period : {100, 150, 250}) {
        for (const double deg : {10.0, 45.0, 86.0, -60.0}) {
            MotionMonitor m;
            const double sample_s = period / 1000.0;
            // Enough samples to get past the end of the 0.4 s tilt at each pace: 6, 4 and 3
            // samples, the last of them 0.5, 0.45 and 0.5 s after the start.
            const size_t after = static_cast<size_t>(std::ceil(0.6 / sample_s));
            StreamRun r = feed(m, 0, kSettled + after, fall_at(kSettled, 2, 2 + deg, 0.4, sample_s), stolen_locked(), period);
            EXPECT_NEAR(r.decisions.back().angle, (2 + deg) * 57.32484 / 57.29578, std::abs(deg) * 0.1)
                << deg << " degrees, a sample every " << period << " ms";
        }
    }
}

TEST(MotionMonitor, ATiltIsJudgedByItsSize) {
    struct Case {
        double deg;
        size_t falls;
        bool moving;
    };
    // The cases keep some distance from the limits of 3 and 80 degrees, because the monitor judges
    // the filtered angle, which only approximates the true pitch.
    const Case cases[] = {{1.0, 0, false}, {2.5, 0, false}, {3.5, 0, true},  {-4.0, 0, true},
                          {10.0, 0, true}, {60.0, 0, true}, {78.0, 0, true}, {86.0, 1, true}, {-86.0, 1, true}};
    for (const Case& c : cases) {
        MotionMonitor m;
        StreamRun r = feed(m, 0, kSettled + 100, fall_at(kSettled, 2, 2 + c.deg), stolen_locked());
        EXPECT_EQ(r.count(&MotionDecision::fall), c.falls) << c.deg << " degrees";
        EXPECT_EQ(r.count(&MotionDecision::moving) > 0, c.moving) << c.deg << " degrees";
        EXPECT_EQ(r.count(&MotionDecision::theft), r.count(&MotionDecision::moving)) << c.deg;
    }
}

TEST(MotionMonitor, AFallAtEveryMomentOfAWindowIsJudgedOnceAndAtOnce) {
    // Every sample of three seconds and a point between two samples: wherever the fall lands, one
    // fall is judged, within a second of its start.
    for (size_t at = kSettled; at < kSettled + kWindowSamples; ++at) {
        // With a sample every 0.1 s, a fall of 0.4 s ends on a sample and one of 0.45 s between
        // two.
        for (const double span_s : {0.4, 0.45}) {
            MotionMonitor m;
            // The stream goes on for 20 s after the fall starts, so a second judgement of the same
            // fall in a later window would be counted.
            StreamRun r = feed(m, 0, at + 200, fall_at(at, 2, 88, span_s));
            const std::vector<size_t> falls = where(r, &MotionDecision::fall);
            ASSERT_EQ(falls.size(), 1u) << "fall at sample " << at << " over " << span_s << " s";
            EXPECT_GT(falls[0], at);
            EXPECT_LE(falls[0], at + 10) << "fall at sample " << at;
        }
    }
}

TEST(MotionMonitor, LateSamplesJudgeAFallAsAFallAndAFallenBikeLiftedAsNone) {
    struct Case {
        int64_t period_ms;
        double span_s;
        double deg;
        size_t falls;
    };
    // The falls and the lifts both cover 86 degrees; only the duration differs. A smooth 5 s lift
    // turns at most about 68 degrees within any 3 s, from 0.2 to 0.8 of its course, and so stays
    // below the fall limit of 80.
    const Case cases[] = {
        {100, 0.4, 86, 1}, {170, 0.4, 86, 1}, {250, 0.4, 86, 1}, {400, 0.4, 86, 1},  // falling over
        {100, 5, -86, 0},  {170, 5, -86, 0},  {250, 5, -86, 0},  {400, 5, -86, 0},   // lifted up slowly
    };
    for (const Case& c : cases) {
        MotionMonitor m;
        const double from = c.deg > 0 ? 2 : 88;
        StreamRun r = feed(m, 0, kSettled + 200, fall_at(kSettled, from, from + c.deg, c.span_s, c.period_ms / 1000.0), {},
                           c.period_ms);
        EXPECT_EQ(r.count(&MotionDecision::fall), c.falls)
            << c.deg << " degrees over " << c.span_s << " s, a sample every " << c.period_ms << " ms";
    }
}

TEST(MotionMonitor, APushIsJudgedAsMovementOnceAWindowAndNeverAsAFall) {
    struct Case {
        double seconds;
        double amplitude;
    };
    // Even an amplitude of 30 swings only 60 degrees from end to end, which is below the fall
    // limit.
    for (const Case c : {Case{2, 12}, Case{10, 12}, Case{20, 12}, Case{20, 30}, Case{60, 5}}) {
        MotionMonitor m;
        StreamRun r = feed(m, 0, kSettled + static_cast<size_t>(c.seconds * 10) + 100, push_at(kSettled, c.seconds, c.amplitude),
                           stolen_locked());
        const std::vector<size_t> thefts = where(r, &MotionDecision::theft);
        ASSERT_FALSE(thefts.empty()) << c.seconds << " s push";
        EXPECT_LE(thefts[0], kSettled + 10) << "the theft shows within a second";
        for (size_t i = 1; i < thefts.size(); ++i) EXPECT_GE(thefts[i] - thefts[i - 1], kWindowSamples) << c.seconds;
        // A 60 s push must give at least 20 thefts; for the 2 s push this bound is 0, and the
        // check for an empty list covers it.
        EXPECT_GE(thefts.size(), static_cast<size_t>(c.seconds / 3)) << "every window of the push sees it";
        EXPECT_EQ(r.count(&MotionDecision::fall), 0u) << c.seconds << " s, " << c.amplitude << " degrees";
    }
}

TEST(MotionMonitor, RidingAndStandingRaiseNoFall) {
    struct Case {
        const char* what;
        std::function<double(size_t)> pitch;
        bool moving;
    };
    // The three waves of the road add up to at most 3.3 degrees either way, a range of 6.6: enough
    // for movement, far from a fall. The parked sway covers only 0.1 degree.
    const Case cases[] = {
        {"an hour's ride", road, true},
        {"parked, swaying a twentieth of a degree", [](size_t i) { return 2 + 0.05 * std::sin(2 * kPi * i * 0.1 / 7); }, false},
        {"a fallen bike lifted over five seconds", [](size_t i) { return i < kSettled ? 88.0 : 88 - 86 * smooth((i - kSettled) * 0.1 / 5); }, true},
    };
    for (const Case& c : cases) {
        MotionMonitor m;
        StreamRun r = feed(m, 0, 36000, c.pitch);
        EXPECT_EQ(r.count(&MotionDecision::fall), 0u) << c.what;
        EXPECT_EQ(r.count(&MotionDecision::moving) > 0, c.moving) << c.what;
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
        MotionMonitor m;
        // The feed ends 20 samples after the ramp starts, less than one window, so the single tilt
        // can be marked only once.
        StreamRun r = feed(m, 0, kSettled + 20, ramp(0, 10, kSettled, kSettled + 5), in);
        EXPECT_EQ(r.count(&MotionDecision::moving), 1u) << "moving is marked whatever the settings";
        EXPECT_EQ(r.count(&MotionDecision::theft), c.stolen && c.locked ? 1u : 0u) << c.stolen << c.locked;
    }
}

TEST(MotionMonitor, SkippedSamplesLeaveTheFilterAlone) {
    MotionMonitor m;
    // Kept inside the warm-up on purpose: samples() still counts there, so an unchanged 20 below
    // proves that the skipped steps were not counted. After the warm-up the count would stand
    // still anyway.
    feed(m, 0, 20, [](size_t) { return 12.0; });
    const KalmanY before = m.filter();
    const float raw = m.pitch_raw();

    // Horizontal acceleration: no pitch, nothing changes.
    const MotionDecision flat = m.step({1.0f, 0.0f, 0.0f, 0.0f}, gyroscope_info_t{0, 0.5f, 0}, 2000, {});
    EXPECT_FALSE(flat.filtered);
    EXPECT_EQ(m.pitch_raw(), raw);
    // A failed gyroscope read: the pitch is kept, the filter is not fed.
    const MotionDecision no_rate = m.step(acc_at(40), std::nullopt, 2100, {});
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
    // One sample short of the first judged one, so that the next feed begins exactly where the
    // quiet count begins.
    StreamRun warm = feed(m, 0, kWarm - 1, still, parked);
    EXPECT_EQ(m.quiet(), 0u);

    // Index 0 here is the first judged sample, which puts the 9000th quiet one at index 8999. The
    // 50 extra samples show that the request is not repeated.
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
    StreamRun moved = feed(m, 140, 11, ramp(0, 10, 141, 145), parked);
    const std::vector<size_t> at = where(moved, &MotionDecision::moving);
    ASSERT_EQ(at.size(), 1u);
    // With 11 decisions, a movement at index 3, for example, would leave 7 quiet samples after it.
    EXPECT_EQ(m.quiet(), moved.decisions.size() - 1 - at[0]) << "counted again from the movement on";
    feed(m, 151, 20, [](size_t) { return 10.0; }, parked);
    EXPECT_GT(m.quiet(), 0u);
    MotionInputs on = parked;
    on.bike_on = true;
    // A single sample with the bike on is enough to drop the count to 0.
    feed(m, 171, 1, [](size_t) { return 10.0; }, on);
    EXPECT_EQ(m.quiet(), 0u);
}
