// System-test helpers for the BLE line: the box's end of "/dev/ttyHSL2" as a scripted peer, the
// control frames and phone-app packets the box writes, the BLE chip's JSON views in velora-sim,
// and a cloud command sent over the real broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bike_world.h"
#include "support/byte_codec.h"

namespace velora_test {

// 5E 00 length command parameters CRC-16/ARC (most significant byte first).
Bytes control_frame(uint8_t command, const Bytes& params);
// "AT>" 00 05 n, the frame, CR LF: how the box hands a frame to the phone app.
Bytes phone_packet(const Bytes& frame);
// "0206AB": upper-case hex without separators, as the BLE verbs print bytes.

// The JSON after "ok " of a control command; null for an error answer.
nlohmann::json ctl_json(BikeSim& sim, const std::vector<std::string>& words);
// The status of one line of the simulator ("ttyHSL1", "ttyHSL2"); null when it did not answer.
nlohmann::json line_model(BikeSim& sim, const std::string& line);
inline nlohmann::json ble_model(BikeSim& sim) { return line_model(sim, "ttyHSL2"); }
inline nlohmann::json bike_model(BikeSim& sim) { return line_model(sim, "ttyHSL1"); }

// The box's end of "/dev/ttyHSL2": writes bytes and reassembles the frames the chip sends back.
class BlePeer {
public:
    explicit BlePeer(const Sandbox& box);

    bool open() const { return line_.open(); }
    void send_raw(const Bytes& bytes);
    // A frame from the box to the chip, or with another source as the box forwards for the phone.
    void send(MsgId id, const Bytes& data = {}, NodeAddress src = NodeAddress::BOX) {
        send_raw(bus_frame(NodeAddress::BLE_MCU, src, id, data));
    }
    // The next bus frame (start byte and declared length; checksum not checked) within `timeout`.
    std::optional<Bytes> next_frame(std::chrono::milliseconds timeout);
    // Sends and waits for the chip's answer with that id.
    std::optional<Bytes> ask(MsgId id, const Bytes& data = {}, NodeAddress src = NodeAddress::BOX,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // Whatever arrives within `window`, stopping early once `want` bytes are in.
    Bytes read_raw(std::chrono::milliseconds window, size_t want) { return line_.take(window, want); }
    void drain() { line_.drain(); }

private:
    DeviceLine line_;
};

// The IMEI the box uses in its topics, from the identity list it writes at start ("" until then).
std::string box_imei(const Sandbox& box);

}  // namespace velora_test
