// The base of every simulated party on a serial line (the GD32 and the bike behind it, the BLE
// microcontroller, the modem's AT port): the pty the service opens as its device node, bytes in
// from the service, bytes out to it through the injected faults, and the model's state for `status`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_loop.h"
#include "unique_fd.h"

namespace sim {

// Faults a scenario can switch on for one line. They act on what the device sends; `wrong_answers`
// is read by the models, which alone know what a plausible wrong answer looks like.
struct SerialFaults {
    bool silent = false;         // the device sends nothing at all
    unsigned corrupt_every = 0;  // flip one byte of every Nth transmission (0: never)
    bool wrong_answers = false;  // the model answers with plausible but wrong content
    unsigned delay_ms = 0;       // device milliseconds between an answer and its first byte on the line

    nlohmann::json to_json() const;
};

class SerialDevice {
public:
    SerialDevice(std::string line, EventLoop& loop);
    virtual ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens a pty in raw mode and links `link_path` (the box's device node in the sandbox) to its
    // slave. Prints why and returns false on failure.
    bool attach(const std::string& link_path);
    // Removes the link (when it is still ours) and closes the pty.
    void detach();

    const std::string& line() const { return line_; }
    const std::string& link_path() const { return link_path_; }
    const std::string& pty_path() const { return pty_path_; }
    uint64_t bytes_in() const { return bytes_in_; }
    uint64_t bytes_out() const { return bytes_out_; }
    // Paces the line at `baud` (8N1, ten bits a byte, in device time) in both directions: the
    // model sees the service's bytes only once they would have crossed the wire, and its own go out
    // no faster. 0: as fast as the pty takes them.
    void set_pace(unsigned baud) { pace_baud_ = baud; }
    unsigned pace() const { return pace_baud_; }
    SerialFaults& faults() { return faults_; }
    const SerialFaults& faults() const { return faults_; }

    // Line facts plus the model's own state.
    nlohmann::json status() const;

protected:
    // The model: called with every chunk of bytes the service wrote.
    virtual void on_bytes(std::span<const uint8_t> bytes) = 0;
    // The model's state for `status`; empty by default.
    virtual nlohmann::json model_state() const { return nlohmann::json::object(); }
    // Bytes to the service, through the fault hooks.
    void send(std::span<const uint8_t> bytes);
    EventLoop& loop() { return loop_; }

private:
    void on_ready(uint32_t events);
    void transmit(std::vector<uint8_t> bytes);
    void put_on_wire(std::vector<uint8_t> bytes);
    // When `n` more bytes have crossed a paced wire that is free from `free_at` on.
    HostClock::time_point wire_done(HostClock::time_point& free_at, size_t n) const;
    void flush();

    std::string line_;
    EventLoop& loop_;
    UniqueFd master_;
    UniqueFd slave_;  // held open so the master never sees a hang-up while the service reopens its port
    std::string link_path_;
    std::string pty_path_;
    std::string link_target_;
    std::vector<uint8_t> outbox_;
    bool want_write_ = false;
    uint64_t bytes_in_ = 0;
    uint64_t bytes_out_ = 0;
    uint64_t transmissions_ = 0;
    SerialFaults faults_;
    unsigned pace_baud_ = 0;
    HostClock::time_point rx_free_at_{};
    HostClock::time_point tx_free_at_{};
    // Cleared on detach so delayed answers still queued in the loop are dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The stand-in until a line has its real model: counts what arrives and logs it in hex.
class ByteLogger final : public SerialDevice {
public:
    using SerialDevice::SerialDevice;

protected:
    void on_bytes(std::span<const uint8_t> bytes) override;
};

// "02 a5 ff" for at most `limit` bytes, then " ..." when there were more.
std::string hex_preview(std::span<const uint8_t> bytes, size_t limit);

}  // namespace sim
