// Detection rate and false alarms of the fall and theft alarms. The simulator's motion model (the
// same pitch profile and driver counts velora-sim writes into the sensor files) is sampled the way
// the motion thread samples it: the model writes a value every 100 ms of device time, the thread
// reads the latest one every 100 ms plus its own processing, at a phase of its own, and feeds the
// counts, divided by the driver's scales, to the service's motion monitor. Alarms pass the
// service's 60-second spacing on the whole seconds of the service clock.
//
// Four runs: falls at random moments (theft mode off), a day of parking, riding and pushing with
// theft mode off (every fall alarm is false), pushes of a parked locked bike at random moments
// (theft mode on), and a day of parking locked and riding unlocked with theft mode on (every theft
// alarm is false).
// Usage: bench_alarms [FALLS_AND_PUSHES] [DEVICE_HOURS] [SEED] [LATENCY_MS]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "motion/motion_alarm.h"
#include "motion/sensor_attr.h"
#include "motion_model.h"

namespace {

constexpr double kTickS = 0.1;         // the model's output period
constexpr double kReadS = 0.1;         // the thread's sleep between samples
// Reading, filtering and scheduling on top of the sleep: up to this many seconds, by default a few
// milliseconds as on the box; a sanitizer build on an accelerated clock takes far longer in device
// time.
double max_latency_s = 0.003;
constexpr int kRange = 0;              // the ranges the service leaves the sensor at
constexpr double kFallJudgedS = 10;    // a fall alarm this long after the fall counts for it
constexpr double kPushJudgedS = 5;     // a theft alarm up to this long after a push ends counts

class Rig {
public:
    Rig(std::mt19937_64& rng, bool stolen) : rng_(rng) {
        in_.stolen_mode = stolen;
        std::uniform_real_distribution<double> unit(0, 1);
        tick0_ = unit(rng_) * kTickS;
        read_ = 1 + unit(rng_);
        clock_offset_ = unit(rng_) * 1000;
        profile_.park(0);
        run_until(25);  // the thread's start delay and the filter's warm-up
    }

    sim::MotionProfile& profile() { return profile_; }
    MotionInputs& inputs() { return in_; }
    double now() const { return read_; }
    const std::vector<double>& falls() const { return fall_at_; }
    const std::vector<double>& thefts() const { return theft_at_; }
    // Every sample judged a fall or a theft, also those the spacing held back.
    const std::vector<double>& falls_judged() const { return fall_judged_; }
    const std::vector<double>& thefts_judged() const { return theft_judged_; }

    void run_until(double t) {
        std::uniform_real_distribution<double> latency(0, max_latency_s);
        while (read_ < t) {
            const double tick = tick0_ + std::floor((read_ - tick0_) / kTickS) * kTickS;
            const sim::SensorCounts c = sim::sensor_counts(profile_, tick, kRange, kRange);
            const float as = acc_scale_of(kRange);
            const float gs = gyro_scale_of(kRange);
            const gsensor_info_t acc{c.acc[0] / as, c.acc[1] / as, c.acc[2] / as, 0.0f};
            const gyroscope_info_t gyro{c.gyro[0] / gs, c.gyro[1] / gs, c.gyro[2] / gs};
            const int64_t now_s = static_cast<int64_t>(read_ + clock_offset_);
            const MotionDecision d = monitor_.step(acc, gyro, static_cast<int64_t>(std::llround(read_ * 1000)), in_);
            if (d.fall) fall_judged_.push_back(read_);
            if (d.theft) theft_judged_.push_back(read_);
            if (d.fall && alarm_take(fall_, now_s)) fall_at_.push_back(read_);
            if (d.theft && alarm_take(move_, now_s)) theft_at_.push_back(read_);
            read_ += kReadS + latency(rng_);
        }
    }

private:
    std::mt19937_64& rng_;
    sim::MotionProfile profile_;
    MotionMonitor monitor_;
    MotionInputs in_;
    AlarmRecord fall_;
    AlarmRecord move_;
    double tick0_;
    double read_;
    double clock_offset_;
    std::vector<double> fall_at_;
    std::vector<double> theft_at_;
    std::vector<double> fall_judged_;
    std::vector<double> theft_judged_;
};

double uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

// Events that have an alarm in [start, start + span].
struct Tally {
    int events = 0;
    int detected = 0;
    int stray = 0;  // samples judged as this kind outside every event's span, held back or not
    std::vector<double> delays;
    double median_delay() {
        if (delays.empty()) return 0;
        std::sort(delays.begin(), delays.end());
        return delays[delays.size() / 2];
    }
};
using Spans = std::vector<std::pair<double, double>>;
int outside(const std::vector<double>& judged, const Spans& spans) {
    int n = 0;
    for (double j : judged)
        n += std::none_of(spans.begin(), spans.end(), [j](const auto& s) { return j >= s.first && j <= s.second; }) ? 1 : 0;
    return n;
}

void judge(Tally& t, const std::vector<double>& alarms, double start, double span) {
    ++t.events;
    for (double a : alarms)
        if (a >= start && a <= start + span) {
            ++t.detected;
            t.delays.push_back(a - start);
            return;
        }
}

Tally falls_at_random(std::mt19937_64& rng, int n) {
    Rig rig(rng, false);
    std::vector<double> at;
    for (int i = 0; i < n; ++i) {
        rig.run_until(rig.now() + uniform(rng, 65, 95));  // parked, past the last alarm's spacing
        const double t = rig.now() + uniform(rng, 0, 1);   // not on a sample
        rig.run_until(t);
        rig.profile().fall(t);
        at.push_back(t);
        rig.run_until(t + uniform(rng, 12, 30));  // lying there
        rig.profile().park(rig.now());             // stood up again
    }
    rig.run_until(rig.now() + 30);
    Tally tally;
    Spans spans;
    for (double t : at) {
        judge(tally, rig.falls(), t, kFallJudgedS);
        spans.emplace_back(t, t + kFallJudgedS);
    }
    tally.stray = outside(rig.falls_judged(), spans);
    return tally;
}

Tally pushes_at_random(std::mt19937_64& rng, int n) {
    Rig rig(rng, true);
    rig.inputs().motor_locked = true;
    std::vector<std::pair<double, double>> at;
    for (int i = 0; i < n; ++i) {
        rig.run_until(rig.now() + uniform(rng, 65, 120));
        const double t = rig.now() + uniform(rng, 0, 1);
        const double seconds = uniform(rng, 3, 30);
        rig.run_until(t);
        rig.profile().push(t, seconds);
        at.emplace_back(t, seconds);
        rig.run_until(t + seconds + 2);
    }
    rig.run_until(rig.now() + 30);
    Tally tally;
    Spans spans;
    for (auto [t, s] : at) {
        judge(tally, rig.thefts(), t, s + kPushJudgedS);
        spans.emplace_back(t, t + s + kPushJudgedS);
    }
    tally.stray = outside(rig.thefts_judged(), spans);
    return tally;
}

// A day of parking, riding and (without theft mode) pushing; the alarms of the kind that is false in
// it, and the samples judged so.
struct FalseAlarms {
    size_t published = 0;
    size_t judged = 0;
};
FalseAlarms false_alarms(std::mt19937_64& rng, double hours, bool stolen) {
    Rig rig(rng, stolen);
    const double end = rig.now() + hours * 3600;
    while (rig.now() < end) {
        const double pick = uniform(rng, 0, 1);
        if (pick < 0.45) {  // parked; locked a little later in theft mode
            rig.profile().park(rig.now());
            rig.inputs().bike_on = false;
            rig.run_until(rig.now() + 10);
            rig.inputs().motor_locked = stolen;
            rig.run_until(rig.now() + uniform(rng, 60, 3600));
        } else if (pick < 0.85 || stolen) {  // unlocked and ridden
            rig.inputs().motor_locked = false;
            rig.inputs().bike_on = true;
            rig.profile().ride(rig.now());
            rig.run_until(rig.now() + uniform(rng, 300, 3600));
        } else {  // pushed or rocked by hand
            rig.inputs().bike_on = false;
            rig.profile().push(rig.now(), uniform(rng, 5, 120));
            rig.run_until(rig.now() + 125);
        }
    }
    if (stolen) return {rig.thefts().size(), rig.thefts_judged().size()};
    return {rig.falls().size(), rig.falls_judged().size()};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 400;
    const double hours = argc > 2 ? atof(argv[2]) : 24;
    const unsigned long seed = argc > 3 ? strtoul(argv[3], nullptr, 0) : 1;
    if (argc > 4) max_latency_s = atof(argv[4]) / 1000;
    std::mt19937_64 rng(seed);

    Tally falls = falls_at_random(rng, n);
    const FalseAlarms false_falls = false_alarms(rng, hours, false);
    Tally pushes = pushes_at_random(rng, n);
    const FalseAlarms false_thefts = false_alarms(rng, hours, true);

    printf("alarms: seed %lu, up to %.0f ms per sample on top of the 100 ms sleep\n", seed, max_latency_s * 1000);
    printf("alarms: falls detected %d/%d (%.1f %%), median delay %.1f s; samples judged a fall outside them %d\n",
           falls.detected, falls.events, 100.0 * falls.detected / falls.events, falls.median_delay(), falls.stray);
    printf("alarms: %.0f device hours without theft mode: false fall alarms %zu (samples judged a fall %zu)\n", hours,
           false_falls.published, false_falls.judged);
    printf("alarms: pushes detected %d/%d (%.1f %%), median delay %.1f s; samples judged a theft outside them %d\n",
           pushes.detected, pushes.events, 100.0 * pushes.detected / pushes.events, pushes.median_delay(), pushes.stray);
    printf("alarms: %.0f device hours in theft mode: false theft alarms %zu (samples judged a theft %zu)\n", hours,
           false_thefts.published, false_thefts.judged);
    return 0;
}
