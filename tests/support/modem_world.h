// Test helpers of the modem layer: velora-sim running in a sandbox (its modem on the AT line and the
// services socket), its control verbs, and the box's side of the AT port.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "world.h"

namespace velora_test {

// velora-sim run in the sandbox, ready once its modem socket answers.
class ModemSim {
public:
    struct Options {
        std::vector<std::string> args;  // extra `run` options (--imei ...)
        double time_scale = 1;
    };

    ModemSim(const Sandbox& box, Options options);
    explicit ModemSim(const Sandbox& box) : ModemSim(box, Options{}) {}

    bool ready() const { return ready_; }
    Process& process() { return *process_; }
    // Stops it (control verb) and waits for its end; true when it ended cleanly.
    bool stop();
    // Starts it again on the same sandbox (its modem state file stays).
    bool restart();

    // The answer line of one control command, line end taken off.
    std::string ctl(const std::vector<std::string>& words) const;
    // The modem's part of `status`; null when there is none.
    nlohmann::json modem() const;
    // How many requests of that name the modem has served.
    int requests(const std::string& name) const;

private:
    bool start();

    const Sandbox& box_;
    Options options_;
    std::optional<Process> process_;
    int runs_ = 0;
    bool ready_ = false;
};

// The box's end of the AT port: the device node opened raw and non-blocking, as the service opens it.
class AtPort {
public:
    explicit AtPort(const std::string& device_path);
    ~AtPort();
    AtPort(const AtPort&) = delete;
    AtPort& operator=(const AtPort&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Writes the text and collects what comes back until it ends with a final result line, or the
    // line has been quiet for `quiet` (a modem that says nothing, or never finishes its answer). The
    // default is generous, as a loaded machine can hold the simulator's answer back for a second or
    // more; a test that expects silence gives its own.
    std::string exchange(const std::string& text, std::chrono::milliseconds quiet = std::chrono::milliseconds(5000));

private:
    int fd_ = -1;
};

// True when `reply` ends with a complete final result line ("OK", "ERROR", "+CME ERROR: n",
// "+CMS ERROR: n"): the modem's last word on a command, as the box reads replies for their markers.
bool ends_with_final_result(std::string_view reply);

// "AT+CSQ\r\n" -> "AT+CSQ\\r\\n", for readable failure messages.
std::string visible(const std::string& bytes);

}  // namespace velora_test
