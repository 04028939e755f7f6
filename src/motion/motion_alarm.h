// The motion alarms as pure functions over samples: the pitch filter, the sliding pitch window, the
// alarm spacing and the per-sample decision. No threads, no I/O, no clock: the motion thread feeds
// them what it read and the time it read it, and acts on the decision.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "support/device_api.h"

// One-dimensional Kalman filter of the pitch: noises, then angle, gyro bias and error covariance.
struct KalmanY {
    float Q_angle = 0.001f;
    float Q_bias = 0.003f;
    float R_measure = 0.03f;
    float angle = 0.0f;
    float bias = 0.0f;
    float P00 = 0.0f;
    float P01 = 0.0f;
    float P10 = 0.0f;
    float P11 = 0.0f;
};

// One filter step with the accelerometer's angle (degrees), the rate and the step in seconds;
// returns the new angle.
float Kalman_getAngle(KalmanY* k, float newAngle, float newRate, float dt);

float my_fabs(float v);

// The accelerometer's pitch in degrees, limited to -90..90; none when ay and az are both 0.
std::optional<float> accel_pitch(const gsensor_info_t& acc);

// The filtered pitch of the last three seconds. Every sample is judged against all of them, so a
// change is seen whole whenever it happens; fixed windows split a fall that came late in one between
// it and the next.
inline constexpr int64_t kWindowMs = 3000;
inline constexpr unsigned kWindowSamples = 30;  // what three seconds hold at ten samples a second
struct PitchWindow {
    struct Sample {
        int64_t ms = 0;
        float angle = 0.0f;
    };
    std::array<Sample, kWindowSamples> samples{};  // a ring of the samples before the newest
    unsigned held = 0;
    unsigned next = 0;
};

// Adds the angle taken at `now_ms` and returns the largest change between it and any angle held
// from the three seconds before (0 when none is).
float pitch_offset(PitchWindow& w, float angle, int64_t now_ms);
// Forgets the angles held: a judged fall is not judged again from the samples before it.
void pitch_window_clear(PitchWindow& w);

enum class Tilt : uint8_t { QUIET, MOVE, FALL };
inline constexpr float kFallOffsetDeg = 80.0f;
inline constexpr float kMoveOffsetDeg = 3.0f;
Tilt classify_offset(float offset);

// A kind of alarm: published at most once per spacing.
struct AlarmRecord {
    bool sent = false;  // once set it stays set
    int64_t last = 0;   // seconds of the last publication
};
inline constexpr int64_t kAlarmSpacingS = 60;
// True when the alarm may be published now; marks it as published then.
bool alarm_take(AlarmRecord& r, int64_t now_s);

// What the rest of the box says at the time of a sample.
struct MotionInputs {
    bool stolen_mode = false;   // the theft-protection setting is 1
    bool motor_locked = false;  // the motor reports its lock on
    bool low_power = false;     // low-power mode is on
    bool bike_on = false;       // the bike is switched on
};

// What the motion thread does after one sample.
struct MotionDecision {
    bool filtered = false;  // the sample reached the filter
    bool judged = false;    // past the warm-up: the window saw the angle
    float angle = 0.0f;
    float offset = 0.0f;
    Tilt tilt = Tilt::QUIET;
    bool fall = false;             // publish the fall alarm
    bool moving = false;           // mark the bike as moving
    bool theft = false;            // publish the move alarm and tell the bike
    bool enter_low_power = false;  // the quiet period is over
};

inline constexpr unsigned kWarmupSamples = 100;
inline constexpr unsigned kQuietSamplesForLowPower = 9000;
inline constexpr float kSampleStepS = 0.1f;  // the first step, and the thread's period
// The filter's step is the time since the sample before, within these bounds (a thread paused for
// minutes restarts from the accelerometer rather than integrating one rate over all of it).
inline constexpr float kMinStepS = 0.01f;
inline constexpr float kMaxStepS = 1.0f;
// A movement is judged at most once a window's length, a fall whenever it shows.
inline constexpr int64_t kMoveHoldMs = kWindowMs;

// The filter, the window and the counters of one motion thread.
class MotionMonitor {
public:
    // One pass with the acceleration just read (g), the angular rate (rad/s; none when its read
    // failed) and the time of the reads in milliseconds.
    MotionDecision step(const gsensor_info_t& acc, const std::optional<gyroscope_info_t>& gyro, int64_t now_ms,
                        const MotionInputs& in);

    float pitch_raw() const { return pitch_raw_; }
    unsigned samples() const { return samples_; }
    unsigned quiet() const { return quiet_; }
    const KalmanY& filter() const { return filter_; }

private:
    KalmanY filter_{};
    PitchWindow window_{};
    float pitch_raw_ = 0.0f;
    unsigned samples_ = 0;  // stops counting at the end of the warm-up
    unsigned quiet_ = 0;
    std::optional<int64_t> last_ms_;       // of the last filtered sample
    std::optional<int64_t> last_move_ms_;  // of the last movement judged
};
