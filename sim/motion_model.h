// The box's inertial sensor as the kernel driver shows it: an accelerometer and a gyroscope input
// device with their sysfs attributes in the sandbox, fed by a model of how the bike moves (parked,
// ridden, pushed while parked, fallen over). The pitch profile is pure (device seconds in, angle
// out); the sensor writes it into the value attributes on the service clock's scale.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "event_loop.h"
#include "value_file.h"

namespace sim {

class Simulator;

enum class MotionScene : uint8_t { PARKED, RIDING, PUSHED, FALLEN };
const char* scene_name(MotionScene s);

// The bike's pitch over device time. Each change of scene starts from the pitch of the moment, so
// the angle never jumps.
class MotionProfile {
public:
    static constexpr double kParkedPitchDeg = 2.0;
    static constexpr double kFallenPitchDeg = 88.0;
    static constexpr double kTipOverS = 0.4;   // falling over
    static constexpr double kLiftUpS = 5.0;    // standing a fallen bike up again, slowly
    static constexpr double kPushAmplitudeDeg = 12.0;
    static constexpr double kPushPeriodS = 4.0;
    static constexpr double kDefaultPushS = 15.0;

    void park(double now) { begin(MotionScene::PARKED, now); }
    void ride(double now) { begin(MotionScene::RIDING, now); }
    void push(double now, double seconds) {
        begin(MotionScene::PUSHED, now);
        push_s_ = seconds;
    }
    void fall(double now) { begin(MotionScene::FALLEN, now); }

    // The scene in force at `now`: a push that has run its time is parked again.
    MotionScene scene(double now) const;
    double pitch_deg(double now) const;
    double since() const { return since_; }

private:
    void begin(MotionScene s, double now);
    double settle(double target, double now, double span) const;  // from the start pitch to target

    MotionScene scene_ = MotionScene::PARKED;
    double since_ = 0;
    double from_deg_ = kParkedPitchDeg;  // pitch when the scene began
    double push_s_ = kDefaultPushS;
};

// The counts the driver shows at device time t: acceleration (x, y, z) and angular rate (x, y, z),
// at the given range codes.
struct SensorCounts {
    std::array<int, 3> acc{};
    std::array<int, 3> gyro{};
};
SensorCounts sensor_counts(const MotionProfile& profile, double t, int acc_range, int gyro_range);

// The two input devices (input1 accelerometer, input2 gyroscope; input0 is the power key) and the
// driver's codec power file, laid out with the sandbox.
bool lay_out_inertial_sensor(const std::string& root);

class InertialSensor {
public:
    InertialSensor(std::string root, EventLoop& loop, const Simulator& sim);
    ~InertialSensor();
    InertialSensor(const InertialSensor&) = delete;
    InertialSensor& operator=(const InertialSensor&) = delete;

    void start();
    MotionProfile& profile() { return profile_; }
    double now() const;
    nlohmann::json state() const;

private:
    void tick();
    void write_values(double t);

    std::string root_;
    EventLoop& loop_;
    const Simulator& sim_;
    MotionProfile profile_;
    ValueFile acc_value_;
    ValueFile gyro_value_;
    uint64_t updates_ = 0;
    bool accel_on_ = false;
    bool gyro_on_ = false;
    bool codec_on_ = false;
    int acc_range_ = 0;
    int gyro_range_ = 0;
    double last_pitch_ = MotionProfile::kParkedPitchDeg;
    // Cleared on destruction so a tick still queued in the loop does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Control verbs: motion-park, motion-ride, motion-push [SECONDS], motion-fall.
using MotionVerbArgs = std::span<const std::string>;
std::string verb_motion_park(Simulator& sim, MotionVerbArgs args);
std::string verb_motion_ride(Simulator& sim, MotionVerbArgs args);
std::string verb_motion_push(Simulator& sim, MotionVerbArgs args);
std::string verb_motion_fall(Simulator& sim, MotionVerbArgs args);

}  // namespace sim
