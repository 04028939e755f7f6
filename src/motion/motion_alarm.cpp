#include "motion/motion_alarm.h"

#include <algorithm>
#include <cmath>

namespace {
// The degrees-per-radian factor the alarm thresholds were tuned with; the gyroscope's rate is
// turned into degrees with the same one, so the filter's two inputs agree.
constexpr float kDegPerRad = 57.32484f;
constexpr float kPitchLimit = 90.0f;
}  // namespace

float Kalman_getAngle(KalmanY* k, float newAngle, float newRate, float dt) {
    const float rate = newRate - k->bias;
    k->angle += dt * rate;

    k->P00 += dt * (dt * k->P11 - k->P01 - k->P10 + k->Q_angle);
    k->P01 -= dt * k->P11;
    k->P10 -= dt * k->P11;
    k->P11 += k->Q_bias * dt;

    const float S = k->P00 + k->R_measure;
    const float K0 = k->P00 / S;
    const float K1 = k->P10 / S;

    const float y = newAngle - k->angle;
    k->angle += K0 * y;
    k->bias += K1 * y;

    const float P00 = k->P00;
    const float P01 = k->P01;
    k->P00 -= K0 * P00;
    k->P01 -= K0 * P01;
    k->P10 -= K1 * P00;
    k->P11 -= K1 * P01;
    return k->angle;
}

float my_fabs(float v) { return v < 0 ? -v : v; }

std::optional<float> accel_pitch(const gsensor_info_t& acc) {
    const float r = std::sqrt(acc.y * acc.y + acc.z * acc.z);
    if (r == 0.0f) return std::nullopt;
    float pitch = -std::atan(acc.x / r) * kDegPerRad;
    if (pitch > kPitchLimit) pitch = kPitchLimit;
    if (pitch < -kPitchLimit) pitch = -kPitchLimit;
    return pitch;
}

float pitch_offset(PitchWindow& w, float angle, int64_t now_ms) {
    float largest = 0.0f;
    for (unsigned i = 0; i < w.held; ++i) {
        const PitchWindow::Sample& s = w.samples[i];
        if (now_ms - s.ms <= kWindowMs) largest = std::max(largest, my_fabs(s.angle - angle));
    }
    w.samples[w.next] = {now_ms, angle};
    w.next = (w.next + 1) % kWindowSamples;
    if (w.held < kWindowSamples) ++w.held;
    return largest;
}

void pitch_window_clear(PitchWindow& w) { w = {}; }

Tilt classify_offset(float offset) {
    if (offset > kFallOffsetDeg) return Tilt::FALL;
    if (offset > kMoveOffsetDeg) return Tilt::MOVE;
    return Tilt::QUIET;
}

bool alarm_take(AlarmRecord& r, int64_t now_s) {
    if (r.sent && now_s - r.last < kAlarmSpacingS) return false;
    r.sent = true;
    r.last = now_s;
    return true;
}

MotionDecision MotionMonitor::step(const gsensor_info_t& acc, const std::optional<gyroscope_info_t>& gyro, int64_t now_ms,
                                   const MotionInputs& in) {
    MotionDecision d;
    const std::optional<float> pitch = accel_pitch(acc);
    if (!pitch) return d;
    pitch_raw_ = *pitch;
    if (!gyro) return d;

    if (samples_ < kWarmupSamples) ++samples_;
    d.filtered = true;
    // The angle is in degrees and the rate turns it over the time that passed, so the rate is taken
    // in degrees per second and the step is the time since the last sample: a late sample no longer
    // leaves part of a turn to the bias.
    const float dt = last_ms_ ? std::clamp(static_cast<float>(now_ms - *last_ms_) / 1000.0f, kMinStepS, kMaxStepS)
                              : kSampleStepS;
    last_ms_ = now_ms;
    d.angle = Kalman_getAngle(&filter_, pitch_raw_, gyro->y * kDegPerRad, dt);
    if (samples_ < kWarmupSamples) return d;

    d.judged = true;
    d.offset = pitch_offset(window_, d.angle, now_ms);
    d.tilt = classify_offset(d.offset);
    if (d.tilt == Tilt::MOVE && last_move_ms_ && now_ms - *last_move_ms_ < kMoveHoldMs) d.tilt = Tilt::QUIET;
    switch (d.tilt) {
        case Tilt::FALL:
            quiet_ = 0;
            d.fall = true;
            pitch_window_clear(window_);
            break;
        case Tilt::MOVE:
            d.moving = true;
            d.theft = in.stolen_mode && in.motor_locked;
            quiet_ = 0;
            last_move_ms_ = now_ms;
            break;
        case Tilt::QUIET:
            if (!in.low_power && !in.bike_on) {
                if (quiet_ <= kQuietSamplesForLowPower) ++quiet_;  // stops one past, so it fires once
                d.enter_low_power = quiet_ == kQuietSamplesForLowPower;
            } else {
                quiet_ = 0;
            }
            break;
    }
    return d;
}
