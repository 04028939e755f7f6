/*
 * Plays an accelerometer and a gyroscope through sysfs-like files under a sandbox root.
 * lay_out_inertial_sensor creates the tree with everything switched off. InertialSensor then runs
 * a chain of timed ticks, which read the switches and ranges the service wrote there and write
 * back counts computed from the motion profile. The motion verbs only change the profile's scene,
 * so their effect reaches the files with the next tick. Profile, ticks and verbs all take their
 * time from the simulator's uptime.
 */
#include "motion_model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "motion/sensor_attr.h"
#include "platform/platform.h"
#include "simulator.h"
#include "support/unique_fd.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

constexpr std::chrono::milliseconds kSamplePeriod{100};  // device time, the driver's output rate
// Keeps a fast device clock from flooding the loop. At 50 times normal speed a sample would be due
// every 2 ms; with this floor it comes every 5 ms, which is 250 ms of device time.
constexpr std::chrono::milliseconds kMinHostPeriod{5};

constexpr std::string_view kInputRoot = "sys/devices/virtual/input";
constexpr std::string_view kCodecDir = "sys/bus/i2c/drivers/bmi160";
constexpr int kKeyInput = 0;
constexpr int kAccelInput = 1;
constexpr int kGyroInput = 2;
constexpr std::string_view kIdleCounts = "0 0 0\n";
constexpr std::string_view kTemperature = "0x0400\n";  // 25 degrees Celsius

using File = UniqueFile;

fs::path input_dir(const std::string& root, int n) { return fs::path(root) / kInputRoot / ("input" + std::to_string(n)); }

// Replaces whatever the file held. False if it cannot be opened or takes fewer bytes than given.
bool write_file(const fs::path& path, std::string_view text) {
    File f(fopen(path.c_str(), "w"));
    return f && fwrite(text.data(), 1, text.size(), f.get()) == text.size();
}

// Gives nullopt for a file that is missing, empty or not a number, and leaves the fallback to the
// caller.
std::optional<int> read_number(const fs::path& path) {
    std::array<char, kNumberWidth + 2> buf{};
    const int n = get_file_buf(path.c_str(), buf);
    if (n <= 0) return std::nullopt;
    return parse_number({buf.data(), static_cast<size_t>(n)});
}

// Only the number 1 means on. A missing or unreadable file, 0 and 2 all mean off.
bool switched_on(const fs::path& path) { return read_number(path).value_or(0) == 1; }

}  // namespace

// Writes the starting values, resetting files left from an earlier run. Since both enable switches
// and the codec power start at 0, the value files stay at idle counts until the service turns them
// on.
bool lay_out_inertial_sensor(const std::string& root) {
    struct Attr {
        int input;
        std::string_view name;
        std::string_view text;
    };
    constexpr std::array<Attr, 14> kAttrs = {{
        {kKeyInput, "name", "qpnp_pon\n"},
        {kAccelInput, "name", "icm42607_accel\n"},
        {kAccelInput, "enable", "0\n"},
        {kAccelInput, "acc_range", "0\n"},
        {kAccelInput, "acc_odr", "8\n"},
        {kAccelInput, "anymot_threshold", "20\n"},
        {kAccelInput, "anymot_duration", "1\n"},
        {kAccelInput, "acc_value", kIdleCounts},
        {kAccelInput, "temperature", kTemperature},
        {kGyroInput, "name", "icm42607_gyro\n"},
        {kGyroInput, "gyro_enable", "0\n"},
        {kGyroInput, "gyro_range", "0\n"},
        {kGyroInput, "gyro_odr", "8\n"},
        {kGyroInput, "gyro_value", kIdleCounts},
    }};
    std::error_code ec;
    // The error code is not looked at because each of these directories gets at least one file
    // below, and a missing directory makes that write fail.
    for (int n : {kKeyInput, kAccelInput, kGyroInput}) fs::create_directories(input_dir(root, n), ec);
    fs::create_directories(fs::path(root) / kCodecDir, ec);
    bool ok = true;
    // The write stands before "&& ok" so that one failure does not skip the remaining files.
    for (const Attr& a : kAttrs) ok = write_file(input_dir(root, a.input) / a.name, a.text) && ok;
    ok = write_file(fs::path(root) / kCodecDir / "codec_power", "0\n") && ok;
    if (!ok) printf("sim: cannot lay out the inertial sensor under %s\n", root.c_str());
    return ok;
}

// root_ is declared before the value files and so is initialised first. They must use it and not
// the parameter, which has been moved from by then.
InertialSensor::InertialSensor(std::string root, EventLoop& loop, const Simulator& sim)
    : root_(std::move(root)),
      loop_(loop),
      sim_(sim),
      acc_value_((input_dir(root_, kAccelInput) / "acc_value").string()),
      gyro_value_((input_dir(root_, kGyroInput) / "gyro_value").string()) {}

InertialSensor::~InertialSensor() { *alive_ = false; }

// Device seconds. Scene starts and samples must both use this clock, or the time elapsed in a
// scene would come out wrong.
double InertialSensor::now() const { return sim_.uptime_s(); }

// To be called once: every tick queues the next, so a second call would start a second chain and
// double the output rate.
void InertialSensor::start() {
    profile_.park(now());
    tick();
}

void InertialSensor::tick() {
    // What the service switched and set is looked at once a device second; the values change at
    // the output rate.
    constexpr uint64_t kControlEvery = 10;
    // Ten ticks of 100 ms make the device second. The counter starts at 0, so the first tick reads
    // the switches before it writes any value; later changes are noticed at ticks 10, 20 and so
    // on.
    if (updates_ % kControlEvery == 0) {
        accel_on_ = switched_on(input_dir(root_, kAccelInput) / "enable");
        gyro_on_ = switched_on(input_dir(root_, kGyroInput) / "gyro_enable");
        codec_on_ = switched_on(fs::path(root_) / kCodecDir / "codec_power");
        // An unreadable range keeps its last value, whereas an unreadable switch above counts as
        // off.
        acc_range_ = read_number(input_dir(root_, kAccelInput) / "acc_range").value_or(acc_range_);
        gyro_range_ = read_number(input_dir(root_, kGyroInput) / "gyro_range").value_or(gyro_range_);
    }
    write_values(now());
    ++updates_;
    const auto period = std::max<HostClock::duration>(
        kMinHostPeriod, std::chrono::duration_cast<HostClock::duration>(platform::clock::host_duration(kSamplePeriod)));
    // The task holds its own share of the flag, which therefore outlives the sensor, and tests it
    // before touching any member.
    loop_.after(period, [this, alive = alive_] {
        if (*alive) tick();
    });
}

// Each sensor needs its own switch and the common codec power; otherwise idle counts overwrite the
// last sample. The pitch is kept so that state can report it with the scene.
void InertialSensor::write_values(double t) {
    last_pitch_ = profile_.pitch_deg(t);
    const SensorCounts c = sensor_counts(profile_, t, acc_range_, gyro_range_);
    // Three ints of up to 11 characters, two spaces, the newline and the NUL take at most 37
    // bytes.
    std::array<char, 64> text{};
    if (accel_on_ && codec_on_) {
        snprintf(text.data(), text.size(), "%d %d %d\n", c.acc[0], c.acc[1], c.acc[2]);
        acc_value_.write(text.data());
    } else {
        acc_value_.write(kIdleCounts);
    }
    if (gyro_on_ && codec_on_) {
        snprintf(text.data(), text.size(), "%d %d %d\n", c.gyro[0], c.gyro[1], c.gyro[2]);
        gyro_value_.write(text.data());
    } else {
        gyro_value_.write(kIdleCounts);
    }
}

// The scene is worked out for this moment, but the pitch is the one last written to the files,
// rounded to two decimals (12.3456 becomes 12.35). Right after a verb the scene is therefore new
// while the pitch is still that of the previous tick.
nlohmann::json InertialSensor::state() const {
    const double t = now();
    return {{"scene", scene_name(profile_.scene(t))},
            {"scene_since", profile_.since()},
            {"pitch_deg", std::round(last_pitch_ * 100) / 100},
            {"accel_enabled", accel_on_},
            {"gyro_enabled", gyro_on_},
            {"codec_power", codec_on_},
            {"acc_range", acc_range_},
            {"gyro_range", gyro_range_},
            {"updates", updates_}};
}

// ---- control verbs ------------------------------------------------------------------------------

namespace {

// The change is applied before the state is taken, so the reply already names the new scene. The
// simulator may have no sensor, which gives an error reply.
template <typename F>
std::string scene_verb(Simulator& sim, std::string_view name, F apply) {
    InertialSensor* s = sim.motion();
    if (!s) return "error no inertial sensor";
    apply(*s);
    printf("sim: motion: %.*s\n", static_cast<int>(name.size()), name.data());
    return "ok " + std::string(name) + " " + s->state().dump();
}

}  // namespace

std::string verb_motion_park(Simulator& sim, MotionVerbArgs args) {
    if (!args.empty()) return "error usage: motion-park";
    return scene_verb(sim, "motion-park", [](InertialSensor& s) { s.profile().park(s.now()); });
}

std::string verb_motion_ride(Simulator& sim, MotionVerbArgs args) {
    if (!args.empty()) return "error usage: motion-ride";
    return scene_verb(sim, "motion-ride", [](InertialSensor& s) { s.profile().ride(s.now()); });
}

std::string verb_motion_push(Simulator& sim, MotionVerbArgs args) {
    constexpr unsigned kMaxPushS = 3600;
    // Holds the default of 15 s when no argument is given; a bad argument returns before the value
    // is used.
    unsigned seconds = static_cast<unsigned>(MotionProfile::kDefaultPushS);
    if (args.size() > 1) return "error usage: motion-push [SECONDS 1-3600]";
    if (args.size() == 1) {
        const std::string& w = args[0];
        auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), seconds);
        // The end check refuses trailing text such as "15s". A minus sign fails to parse for an
        // unsigned type, and 0 and 3601 fall outside the range.
        if (ec != std::errc() || end != w.data() + w.size() || seconds < 1 || seconds > kMaxPushS)
            return "error usage: motion-push [SECONDS 1-3600]";
    }
    return scene_verb(sim, "motion-push", [seconds](InertialSensor& s) { s.profile().push(s.now(), seconds); });
}

std::string verb_motion_fall(Simulator& sim, MotionVerbArgs args) {
    if (!args.empty()) return "error usage: motion-fall";
    return scene_verb(sim, "motion-fall", [](InertialSensor& s) { s.profile().fall(s.now()); });
}

}  // namespace sim
