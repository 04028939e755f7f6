// System-test helpers for the bike bus: velora-sim with its bike, the box's end of the bike-bus
// line as a scripted peer, the whole box (broker, simulator, launcher), and the event records the
// box publishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pty_peer.h"
#include "serial/bus_frame.h"
#include "sandbox.h"
#include "world.h"

namespace velora_test {

using Bytes = std::vector<uint8_t>;

// A frame as built by the shared codec.
Bytes bus_frame(NodeAddress dst, NodeAddress src, MsgId id, const Bytes& data = {});
// "02 03 06 ..." for failure messages.
std::string hex(const Bytes& bytes);

// One row of the box's polling table: destination and id.
struct PollRow {
    NodeAddress dst;
    MsgId id;
};
// The 78 rows in the order the box sends them.
const std::vector<PollRow>& polling_rows();
// "MOTOR 0x010D": the key of a row in the simulator's `polls` status.
std::string poll_key(NodeAddress dst, MsgId id);

// Everything the service has written to its daily log files under "/iot/log", oldest file first.
std::string service_log(const Sandbox& box);
// Waits until `text` has appeared `times` times in those files.
bool wait_for_log(const Sandbox& box, std::string_view text, std::chrono::milliseconds timeout, size_t times = 1);

// velora-sim running on a sandbox.
class BikeSim {
public:
    struct Options {
        double time_scale = 1;
        int broker_port = 1883;
        std::string user = "velora";
        std::string pass = "velora";
        std::string lib;  // image laid out as iot/lib/libVelora.so
        bool pace = false;  // --pace: the serial lines at their baud rates
    };
    BikeSim(const Sandbox& box, Options options);
    explicit BikeSim(const Sandbox& box) : BikeSim(box, Options{}) {}

    bool ready() const { return ready_; }
    Process& process() { return process_; }
    // The answer line of one control command ("ok ..." / "error ...").
    std::string ctl(const std::vector<std::string>& words);
    // The bike line's status (link, faults, model); null when the simulator did not answer.
    nlohmann::json line_status();
    nlohmann::json bike() { return line_status()["model"]; }

private:
    const Sandbox& box_;
    Process process_;
    bool ready_ = false;
};

// The box's end of "/dev/ttyHSL1": sends frames and reassembles what the bike sends back.
class BusPeer {
public:
    explicit BusPeer(const Sandbox& box);

    bool open() const { return line_.open(); }
    void send_raw(const Bytes& bytes);
    void send(NodeAddress dst, MsgId id, const Bytes& data = {}) { send_raw(bus_frame(dst, NodeAddress::BOX, id, data)); }
    // The next well-formed frame (start byte and declared length; checksum not checked) within
    // `timeout` of host time.
    std::optional<Bytes> next_frame(std::chrono::milliseconds timeout);
    // Every frame that arrives within `window`.
    std::vector<Bytes> frames_for(std::chrono::milliseconds window);
    // Sends a data-less or data request from the box and waits for the first frame with that
    // id addressed to the box (broadcasts of other ids are skipped).
    std::optional<Bytes> ask(NodeAddress dst, MsgId id, const Bytes& data = {},
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // Drops whatever has arrived.
    void drain() { line_.drain(); }

private:
    DeviceLine line_;
};

// One event record as `velora-cloud watch` decodes it from "zq/ebike/devices/<imei>/evt/data/".
struct EventRecord {
    std::string device;
    uint32_t utc = 0;
    int type = -1;
    std::optional<int> value;  // present when the record carries one
    int bytes = 0;             // length of the record
};

// Event types of the bike state.
inline constexpr int kEventPower = 4;
inline constexpr int kEventLight = 5;
inline constexpr int kEventLock = 8;

// `velora-cloud watch` on the broker: every record the box publishes, decoded.
class EventWatch {
public:
    EventWatch(const Broker& broker, const std::string& output_path);
    // True once the watcher is subscribed.
    bool ready();
    std::vector<EventRecord> events();
    size_t count(int type, int value);
    // Waits until an event of `type` with `value` has been seen `times` times.
    bool wait_for(int type, int value, std::chrono::milliseconds timeout, size_t times = 1);
    Process& process() { return process_; }

private:
    Process process_;
};

// A whole box on a fresh sandbox: broker, velora-sim with the bike, velora-launcher with the
// service. Everything runs on one time scale.
class BikeBox {
public:
    BikeBox(const Sandbox& box, double time_scale);

    Broker& broker() { return broker_; }
    BikeSim& sim() { return *sim_; }
    Process& launcher() { return *launcher_; }
    // Starts the service; the simulator must be set up first for what the box sees at start.
    void start_service(std::vector<std::pair<std::string, std::string>> env = {});  // env: extra for the service
    // ok-answer of a control command, failing the test otherwise.
    void ctl(const std::vector<std::string>& words);

private:
    const Sandbox& box_;
    double scale_;
    Broker broker_;
    std::optional<BikeSim> sim_;
    std::optional<Process> launcher_;
};

}  // namespace velora_test
