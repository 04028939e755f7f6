// The wheel-hub lock behind the GD32 (address 9): it answers the box's key agreement with its own
// public value and the agreed key, decrypts the lock command with that key and obeys it. Both
// requests come with id 0xF60F: four data bytes are the box's public value (answered with 0xF60E),
// sixteen an encrypted command block (answered with 0xF60F, data 1 obeyed or 0 refused). The
// generator, the modulus and the command words are read from the sandbox's settings file at each
// request, with the service's built-in values for absent keys, so both sides always agree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble/Aes.h"
#include "serial/bus_frame.h"

namespace sim {

class HubLock {
public:
    using Frame = std::vector<uint8_t>;

    void set_settings_file(std::string path) { settings_file_ = std::move(path); }
    // True for the frames this part answers.
    static bool takes(const BusFrameView& f);
    // The answers to one frame it takes (none for a request it does not understand).
    std::vector<Frame> on_frame(const BusFrameView& f);

    // Faults: the next `n` key-agreement answers carry no data; a jammed lock refuses every command.
    void set_empty_answers(unsigned n) { empty_answers_ = n; }
    void set_jammed(bool jammed) { jammed_ = jammed; }
    bool locked() const { return locked_; }

    nlohmann::json state() const;

private:
    Frame answer(const BusFrameView& request, MsgId id, std::span<const uint8_t> data) const;
    Frame agree(const BusFrameView& f);
    Frame command(const BusFrameView& f);

    std::string settings_file_;
    std::optional<AesRoundKeys> key_;  // none until a key was agreed
    bool locked_ = false;
    bool jammed_ = false;
    unsigned empty_answers_ = 0;
    uint64_t agreements_ = 0;
    uint64_t empty_sent_ = 0;
    uint64_t obeyed_ = 0;
    uint64_t refused_ = 0;
};

// Control verbs: hub-lock-empty N, hub-lock-jam on|off.
class Simulator;
std::string verb_hub_lock_empty(Simulator& sim, std::span<const std::string> args);
std::string verb_hub_lock_jam(Simulator& sim, std::span<const std::string> args);

}  // namespace sim
