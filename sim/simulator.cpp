/*
 * Sets up the simulated box and drives all its devices from one event loop. Both ways in lay out
 * the sandbox, open the serial lines, take the start time and then start the motion sensor. run
 * does this for a standalone process and adds signal handling, the control socket and the uptime
 * file, then serves until it is stopped. prepare leaves those out and returns, and its caller runs
 * the loop for limited stretches with serve_for. Device time is the host time since the start
 * multiplied by the scale.
 */
#include "simulator.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bike_gd32.h"
#include "ble_mcu.h"
#include "config/iot_config.h"
#include "control.h"
#include "dfu_control.h"
#include "factory_station.h"
#include "modem_device.h"
#include "platform/platform.h"
#include "power_model.h"
#include "support/unique_fd.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

struct LineInfo {
    std::string_view line;  // the box's device node under /dev
    std::string_view role;
};

constexpr std::array<LineInfo, 4> kLines = {{
    {"ttyHSL1", "bike bus (GD32)"},
    {"ttyHSL2", "BLE microcontroller"},
    {"ttyHSL3", "factory station"},
    {"smd7", "modem AT port"},
}};

// The speeds the box sets on its serial lines; the modem's AT port is not a wire.
unsigned line_baud(std::string_view line) {
    if (line == "ttyHSL1" || line == "ttyHSL2") return 38400;
    if (line == "ttyHSL3") return 115200;
    // Zero leaves a line unpaced even when pacing is switched on.
    return 0;
}

}  // namespace

Simulator::Simulator(LayoutOptions options) : options_(std::move(options)), scale_(platform::clock::scale()) {
    std::error_code ec;
    // Paths are built by appending "/dev/..." and the like, so the root is made absolute and loses
    // its trailing slash. Given "box/" in /tmp, this line yields "/tmp/box/" and the loop below
    // makes it "/tmp/box"; a bare "/" is kept.
    options_.root = fs::absolute(options_.root, ec).lexically_normal().string();
    while (options_.root.size() > 1 && options_.root.back() == '/') options_.root.pop_back();
}

double Simulator::uptime_s() const {
    // At scale 10, three host seconds give an uptime of 30.
    return std::chrono::duration<double>(HostClock::now() - started_).count() * scale_;
}

// The pointer stays owned by devices_ and is invalid after close_lines; an unknown line gives
// nullptr.
SerialDevice* Simulator::device(std::string_view line) {
    for (auto& d : devices_)
        if (d->line() == line) return d.get();
    return nullptr;
}

nlohmann::json Simulator::status() const {
    nlohmann::json lines = nlohmann::json::object();
    // Stays null in the output when no modem line is open.
    nlohmann::json gnss;
    nlohmann::json flash = nlohmann::json::object();
    for (const auto& d : devices_) {
        lines[d->line()] = d->status();
        if (auto* modem = dynamic_cast<ModemDevice*>(d.get())) {
            gnss = modem->server().gnss().status();
            gnss["navigating_clients"] = modem->server().navigating();
        }
        if (const auto* bus = dynamic_cast<const BikeBus*>(d.get())) flash.update(bus->flash_state());
    }
    // Set after the bus entries are merged, so this value wins should they hold the same key.
    flash["ble"] = ble_flash_state(*this);
    nlohmann::json out = {{"root", options_.root}, {"uptime", uptime_s()}, {"time_scale", scale_}, {"lines", lines},
                          {"gnss", gnss}, {"flash", flash}, {"power", power_status(options_.root)}};
    // The key is absent while no sensor exists, which is so before the start and after the end of
    // run.
    if (motion_) out["motion"] = motion_->state();
    return out;
}

void Simulator::request_stop(std::string_view why) {
    // A string_view need not end in NUL, hence the explicit length.
    printf("sim: stopping: %.*s\n", static_cast<int>(why.size()), why.data());
    // Only ends the loop; the cleanup happens in run once loop_.run() returns.
    loop_.stop();
}

bool Simulator::open_lines() {
    for (const LineInfo& info : kLines) {
        std::unique_ptr<SerialDevice> device;
        if (info.line == "ttyHSL1") {
            auto bus = std::make_unique<BikeBus>(std::string(info.line), loop_);
            bus->hub_lock().set_settings_file(options_.root + "/" + kSettingsPath);
            device = std::move(bus);
        } else if (info.line == "ttyHSL3")
            device = std::make_unique<FactoryStation>(std::string(info.line), loop_);
        else if (info.line == "ttyHSL2")
            device = make_ble_mcu(std::string(info.line), loop_, *this);
        else if (info.line == "smd7")
            device = make_modem_device(std::string(info.line), loop_, options_.root);
        else
            device = std::make_unique<ByteLogger>(std::string(info.line), loop_);
        const std::string link = options_.root + "/dev/" + std::string(info.line);
        // On failure the lines opened so far stay in devices_, and run closes them through
        // close_lines.
        if (!device || !device->attach(link)) return false;
        // The pace can follow the attach because no bytes are handled until the loop runs.
        if (pace_) device->set_pace(line_baud(info.line));
        printf("sim: %s (%.*s) -> %s\n", link.c_str(), static_cast<int>(info.role.size()), info.role.data(),
               device->pty_path().c_str());
        devices_.push_back(std::move(device));
    }
    return true;
}

void Simulator::close_lines() {
    // Detached while the models are still whole: in the base destructor the derived part that
    // on_bytes needs is already gone.
    for (auto& d : devices_) d->detach();
    devices_.clear();
}

bool Simulator::watch_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Default dispositions whatever a background start left ignored; blocked, they wait for the signalfd.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Blocking keeps the signals from ending the process on the spot, so they arrive as readable
    // data and the stop passes through the loop.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_) return false;
    return loop_.watch(signals_.get(), EPOLLIN, [this](uint32_t) {
        signalfd_siginfo info{};
        if (read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            request_stop(info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
    });
}

void Simulator::write_uptime() {
    // Replaced whole, so a reader never sees a half-written file.
    if (!uptime_) uptime_ = std::make_unique<ValueFile>(options_.root + "/proc/uptime");
    // Taken once so both fields agree. The second is idle time on Linux and here repeats the
    // uptime.
    const double up = uptime_s();
    std::array<char, 64> text{};
    snprintf(text.data(), text.size(), "%.2f %.2f\n", up, up);
    uptime_->write(text.data());
}

// Tick n falls at n device seconds after the start, so the file never drifts from the clock.
void Simulator::tick_uptime(unsigned tick) {
    write_uptime();
    auto due = started_ + std::chrono::duration_cast<HostClock::duration>(
                              platform::clock::host_duration(std::chrono::seconds(tick + 1)));
    // The wait is measured from now to a fixed due time, so a tick that ran late is followed by a
    // shorter wait.
    loop_.after(due - HostClock::now(), [this, tick] { tick_uptime(tick + 1); });
}

bool Simulator::prepare() {
    if (!loop_.ok() || !lay_out(options_) || !open_lines()) return false;
    // Taken after the lines are open, so the time spent on setup does not count as uptime.
    started_ = HostClock::now();
    motion_ = std::make_unique<InertialSensor>(options_.root, loop_, *this);
    motion_->start();
    return true;
}

// The span is host time: at scale 10, one second here covers ten device seconds. It returns sooner
// if something else stops the loop.
void Simulator::serve_for(HostClock::duration host_time) {
    loop_.after(host_time, [this] { loop_.stop(); });
    loop_.run();
}

int Simulator::run() {
    // Writing to a peer that has closed its end then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    if (!loop_.ok() || !watch_signals()) {
        printf("sim: cannot set up the event loop: %s\n", strerror(errno));
        return 1;
    }
    if (!lay_out(options_)) return 1;
    {
        ControlServer control(loop_, [this](std::string_view line) { return dispatch_control(*this, line); });
        // The lines open first, so the devices already exist when the control socket appears.
        if (!open_lines() || !control.listen(control_socket_path(options_.root))) {
            close_lines();
            return 1;
        }
        // Must come before tick_uptime, which computes both the uptime and its next due time from
        // it.
        started_ = HostClock::now();
        tick_uptime(0);
        motion_ = std::make_unique<InertialSensor>(options_.root, loop_, *this);
        motion_->start();
        printf("sim: ready (time scale %g); control: velora-sim ctl --root %s help\n", scale_, options_.root.c_str());
        loop_.run();
        // The sensor goes first, while the lines are still open.
        motion_.reset();
        close_lines();
    }  // the control socket goes with the server
    printf("sim: stopped\n");
    return 0;
}

}  // namespace sim
