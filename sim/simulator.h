// The simulated world around one box: its serial lines, its clock files and the control channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_loop.h"
#include "layout.h"
#include "motion_model.h"
#include "serial_device.h"

namespace sim {

class Simulator {
public:
    explicit Simulator(LayoutOptions options);

    // Lays out the sandbox, opens the lines and serves until SIGINT, SIGTERM or `stop`; then removes
    // the control socket and the links. Returns the process exit status.
    int run();
    // Lays out the sandbox and opens the lines and the sensor files as run() does, without
    // serving: for driving the control verbs directly (fuzzing). False when any of it fails.
    bool prepare();
    // After prepare(): serves the lines and timers for `host_time`, then returns (0: what is due now).
    void serve_for(HostClock::duration host_time);

    // Paces the serial lines at their baud rates (before run()).
    void set_pace(bool on) { pace_ = on; }

    // For control verbs.
    nlohmann::json status() const;
    void request_stop(std::string_view why);
    double uptime_s() const;  // device seconds since the simulator started
    SerialDevice* device(std::string_view line);
    InertialSensor* motion() { return motion_.get(); }
    const std::string& root() const { return options_.root; }

private:
    bool open_lines();
    void close_lines();
    bool watch_signals();
    void tick_uptime(unsigned tick);
    void write_uptime();

    LayoutOptions options_;
    double scale_ = 1.0;
    bool pace_ = false;
    HostClock::time_point started_ = HostClock::now();
    EventLoop loop_;  // declared before the devices: they unwatch themselves on destruction
    UniqueFd signals_;
    std::vector<std::unique_ptr<SerialDevice>> devices_;
    std::unique_ptr<InertialSensor> motion_;  // the sensor files, fed by the motion model
    std::unique_ptr<ValueFile> uptime_;       // proc/uptime, once the root is known
};

}  // namespace sim
