// The factory test station on the factory line ("/dev/ttyHSL3"): sends the box's factory commands
// as bus frames from its own address and records what comes back. A run sends every command of
// the box's table in turn, each waiting for its answer up to a second of device time; each result
// is printed as one JSON line ("factory: {...}") and kept for `status` and `factory-results`.
// Forwarded commands get no answer on this line: the parts answer on their own links. A command
// without an answer that a part saw from the station's address meanwhile is "forwarded".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "factory/factory_frame.h"
#include "serial_device.h"

namespace sim {

class Simulator;

class FactoryStation final : public SerialDevice {
public:
    static constexpr NodeAddress kStationAddress = static_cast<NodeAddress>(0x0A);
    static constexpr std::chrono::milliseconds kAnswerWait{1000};  // device time per command, by default

    FactoryStation(std::string line, EventLoop& loop);
    ~FactoryStation() override;

    struct Command {
        MsgId id;
        std::vector<uint8_t> data;
    };
    // What a run reports as it goes: each result, then the counts per result.
    struct Watch {
        std::function<void(const nlohmann::json& result)> result;
        std::function<void(const nlohmann::json& counts)> done;
    };
    // How many frames of a message id each part behind the box has seen from the station ("GD32":
    // 3); a count that rises while a command waits makes it forwarded.
    using ForwardProbe = std::function<std::map<std::string, uint64_t>(MsgId)>;

    // Queues the commands, each waiting up to `wait` (device time) for its answer; false while a
    // run is still going.
    bool start(std::vector<Command> commands, std::chrono::milliseconds wait = kAnswerWait, Watch watch = {});
    bool running() const { return current_.has_value() || !queue_.empty(); }
    void set_forward_probe(ForwardProbe probe) { probe_ = std::move(probe); }
    // Whether another process (the box) has the line's port open: a closed line gets nothing.
    bool line_open() const;
    // Every command of the box's table, without data apart from the LED tests (0x01, 0x00).
    static std::vector<Command> full_run();
    nlohmann::json results() const;

protected:
    void on_bytes(std::span<const uint8_t> bytes) override;
    nlohmann::json model_state() const override;

private:
    void next();
    void finish(const std::vector<uint8_t>* answer);

    FactoryReplyScanner scanner_;
    std::deque<Command> queue_;
    std::optional<Command> current_;
    std::vector<uint8_t> current_request_;
    std::chrono::milliseconds wait_ = kAnswerWait;
    Watch watch_;
    ForwardProbe probe_;
    std::map<std::string, uint64_t> seen_before_;  // the probe when the current command went out
    size_t run_size_ = 0;
    size_t run_done_ = 0;
    std::map<std::string, size_t> run_counts_;  // result -> commands of this run
    uint64_t generation_ = 0;  // a time-out of an earlier command does nothing
    uint64_t seq_ = 0;
    uint64_t unsolicited_ = 0;
    std::deque<nlohmann::json> results_;  // the latest kKeptResults
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One result as a line a person reads: "3/28 0xF41A imei_msg  answer  3836... \"8641...\"".
std::string describe_result(const nlohmann::json& result);
// The counts of a run as its last line: "ok 28 commands: 17 answer, 10 forwarded, 1 no answer";
// "error ..." when a command got neither an answer nor a forward.
std::string summary_line(const nlohmann::json& counts);

// Control verbs: factory-run [WAIT_MS], factory-send ID [HEX], factory-results. A run or a send
// answers as it goes: one line per command, then the summary.
std::string verb_factory_run(Simulator& sim, std::span<const std::string> args);
std::string verb_factory_send(Simulator& sim, std::span<const std::string> args);
std::string verb_factory_results(Simulator& sim, std::span<const std::string> args);

}  // namespace sim
