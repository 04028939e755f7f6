// The factory test station on the factory line ("/dev/ttyHSL3"): sends the box's factory commands
// as bus frames from its own address and records what comes back. A run sends every command of
// the box's table in turn, each waiting for its answer up to a second of device time; each result
// is printed as one JSON line ("factory: {...}") and kept for `status` and `factory-results`.
// Forwarded commands get no answer on this line: the parts answer on their own links.
#pragma once

#include <cstdint>
#include <deque>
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
    // Queues the commands, each waiting up to `wait` (device time) for its answer; false while a
    // run is still going.
    bool start(std::vector<Command> commands, std::chrono::milliseconds wait = kAnswerWait);
    bool running() const { return current_.has_value() || !queue_.empty(); }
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
    uint64_t generation_ = 0;  // a time-out of an earlier command does nothing
    uint64_t seq_ = 0;
    uint64_t unsolicited_ = 0;
    std::deque<nlohmann::json> results_;  // the latest kKeptResults
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Control verbs: factory-run [WAIT_MS], factory-send ID [HEX], factory-results.
std::string verb_factory_run(Simulator& sim, std::span<const std::string> args);
std::string verb_factory_send(Simulator& sim, std::span<const std::string> args);
std::string verb_factory_results(Simulator& sim, std::span<const std::string> args);

}  // namespace sim
