// Synthetic inertial sample streams for the alarm tests: a pitch profile over time turned into the
// accelerometer and gyroscope readings a sensor tilted that way would give.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "motion/motion_alarm.h"

namespace motion_test {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadPerDeg = kPi / 180.0;

// Gravity seen by a sensor pitched by `deg` (nose up positive), with the rate in rad/s.
inline gsensor_info_t acc_at(double deg) {
    return {static_cast<float>(-std::sin(deg * kRadPerDeg)), 0.0f, static_cast<float>(std::cos(deg * kRadPerDeg)), 0.0f};
}

// Runs `monitor` over `samples` samples, one every `period_ms` (sample i at i * period_ms), starting
// at sample `first`, with the pitch `pitch(sample)` in degrees; the gyroscope shows the rate that
// turned the previous sample's pitch into this one's.
struct StreamRun {
    std::vector<MotionDecision> decisions;
    size_t count(bool MotionDecision::*flag) const {
        size_t n = 0;
        for (const MotionDecision& d : decisions) n += (d.*flag) ? 1 : 0;
        return n;
    }
    std::vector<float> offsets() const {
        std::vector<float> out;
        for (const MotionDecision& d : decisions)
            if (d.judged && d.offset != 0.0f) out.push_back(d.offset);
        return out;
    }
};

inline StreamRun feed(MotionMonitor& monitor, size_t first, size_t samples, const std::function<double(size_t)>& pitch,
                      const MotionInputs& in = {}, int64_t period_ms = 100) {
    StreamRun run;
    for (size_t i = first; i < first + samples; ++i) {
        const double p = pitch(i);
        const double rate = (p - pitch(i > 0 ? i - 1 : 0)) * kRadPerDeg / (period_ms / 1000.0);
        const gyroscope_info_t g{0.0f, static_cast<float>(rate), 0.0f};
        run.decisions.push_back(monitor.step(acc_at(p), g, static_cast<int64_t>(i) * period_ms, in));
    }
    return run;
}

// A steady tilt from `from` to `to` degrees between samples `start` and `end`.
inline std::function<double(size_t)> ramp(double from, double to, size_t start, size_t end) {
    return [=](size_t i) {
        if (i <= start) return from;
        if (i >= end) return to;
        return from + (to - from) * static_cast<double>(i - start) / static_cast<double>(end - start);
    };
}

// The simulator's shapes: a smooth step (a fall over 0.4 s), the rocking of a push, a ride's road.
inline double smooth(double x) { return x <= 0 ? 0 : x >= 1 ? 1 : x * x * (3 - 2 * x); }
inline std::function<double(size_t)> fall_at(size_t start, double from = 2, double to = 88, double span_s = 0.4,
                                             double sample_s = 0.1) {
    return [=](size_t i) { return i <= start ? from : from + (to - from) * smooth((i - start) * sample_s / span_s); };
}
inline std::function<double(size_t)> push_at(size_t start, double seconds, double amplitude = 12, double period_s = 4) {
    return [=](size_t i) {
        const double t = i <= start ? 0 : (i - start) * 0.1;
        return t >= seconds ? 2.0 : 2.0 + amplitude * std::sin(2 * kPi * t / period_s);
    };
}
inline double road(size_t i) {
    const double t = i * 0.1;
    return 2 + 2.5 * std::sin(2 * kPi * t / 17) + 0.6 * std::sin(2 * kPi * t / 2.3) + 0.2 * std::sin(2 * kPi * t / 0.32);
}

}  // namespace motion_test
