// The bike's pitch over device time and the counts the sensor's driver shows for it. Pure: the
// simulator's sensor writes these counts into its attribute files, and the alarm bench feeds them
// to the service's motion monitor without files.
#include <algorithm>
#include <cmath>

#include "motion/sensor_attr.h"
#include "motion_model.h"

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadPerDeg = kPi / 180.0;
constexpr double kSettleS = 1.0;          // a calm change of scene
constexpr double kLiftThresholdDeg = 45;  // from further away than this the bike is lifted slowly
constexpr double kRateStepS = 0.01;  // for the gyroscope's derivative of the pitch
constexpr int kCountLimit = 32767;

double smooth(double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    return x * x * (3 - 2 * x);
}

double wave(double t, double period_s) { return std::sin(2 * kPi * t / period_s); }

int counts(double value, float scale) {
    const long v = std::lround(value * scale);
    return static_cast<int>(std::clamp<long>(v, -kCountLimit, kCountLimit));
}

}  // namespace

const char* scene_name(MotionScene s) {
    switch (s) {
        case MotionScene::PARKED: return "parked";
        case MotionScene::RIDING: return "riding";
        case MotionScene::PUSHED: return "pushed";
        case MotionScene::FALLEN: return "fallen";
    }
    return "?";
}

void MotionProfile::begin(MotionScene s, double now) {
    from_deg_ = pitch_deg(now);
    scene_ = s;
    since_ = now;
}

MotionScene MotionProfile::scene(double now) const {
    if (scene_ == MotionScene::PUSHED && now - since_ >= push_s_) return MotionScene::PARKED;
    return scene_;
}

double MotionProfile::settle(double target, double now, double span) const {
    return from_deg_ + (target - from_deg_) * smooth((now - since_) / span);
}

double MotionProfile::pitch_deg(double now) const {
    const double t = now - since_;
    const double parked = kParkedPitchDeg + 0.05 * wave(t, 7.0);
    switch (scene_) {
        case MotionScene::PARKED: {
            const double span = std::fabs(from_deg_ - kParkedPitchDeg) > kLiftThresholdDeg ? kLiftUpS : kSettleS;
            return from_deg_ + (parked - from_deg_) * smooth(t / span);
        }
        case MotionScene::RIDING: {
            const double road = kParkedPitchDeg + 2.5 * wave(t, 17.0) + 0.6 * wave(t, 2.3) + 0.2 * wave(t, 0.32);
            const double w = smooth(t / kSettleS);
            return from_deg_ * (1 - w) + road * w;
        }
        case MotionScene::PUSHED: {
            auto rocking = [&](double at) { return settle(kParkedPitchDeg, since_ + at, kSettleS) + kPushAmplitudeDeg * wave(at, kPushPeriodS); };
            if (t < push_s_) return rocking(t);
            const double end = rocking(push_s_);
            return end + (kParkedPitchDeg - end) * smooth((t - push_s_) / kSettleS);
        }
        case MotionScene::FALLEN:
            return settle(kFallenPitchDeg, now, kTipOverS);
    }
    return kParkedPitchDeg;
}

SensorCounts sensor_counts(const MotionProfile& profile, double t, int acc_range, int gyro_range) {
    const double p = profile.pitch_deg(t) * kRadPerDeg;
    const float acc = acc_scale_of(acc_range);
    const double rate = (profile.pitch_deg(t + kRateStepS) - profile.pitch_deg(t - kRateStepS)) / (2 * kRateStepS) * kRadPerDeg;
    return {{counts(-std::sin(p), acc), 0, counts(std::cos(p), acc)}, {0, counts(rate, gyro_scale_of(gyro_range)), 0}};
}

}  // namespace sim
