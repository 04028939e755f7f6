// A scripted BLE microcontroller on the far end of the box's "/dev/ttyHSL2": the shared pty peer,
// cutting what the box writes into bus frames, control frames and phone-app packets, and answering
// each through a responder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>  // the link is a path in the sandbox; tests take it away
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ble/usart_mcu_handle.h"
#include "pty_peer.h"
#include "serial/bus_frame.h"
#include "support/byte_codec.h"

namespace ble_test {

using Bytes = std::vector<uint8_t>;

enum class Kind { BUS, CTL, APP };

struct Message {
    Kind kind;
    Bytes bytes;
};


// A frame from `src` to `dst` with id and data, as the BLE microcontroller or the phone sends it.
inline Bytes bus_frame(NodeAddress dst, NodeAddress src, MsgId id, Bytes data = {}) {
    Bytes out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(dst, src, id, data, out));
    return out;
}

inline Bytes ctl_frame(McuCtlCommand command, Bytes params) {
    Bytes out(params.size() + kMcuCtlOverhead);
    out.resize(build_mcu_ctl_frame(static_cast<uint8_t>(command), params, out));
    return out;
}

// Cuts the line into its three kinds of message: bus frames as the box's receivers reassemble them,
// control frames (total in their third byte) and "AT>" packets (frame length in their sixth byte).
class McuLineSplitter {
public:
    std::optional<Bytes> operator()(uint8_t byte) {
        if (bus_.in_frame() || (pending_.empty() && byte == kFrameStart)) {
            const auto frame = bus_.push(byte);
            if (frame.empty()) return std::nullopt;
            return Bytes(frame.begin(), frame.end());
        }
        if (pending_.empty() && byte != kMcuCtlStart && byte != 'A') return std::nullopt;
        pending_.push_back(byte);
        const size_t total = expected_total();
        if (total == 0 || pending_.size() < total) return std::nullopt;
        return std::exchange(pending_, {});
    }

private:
    static constexpr size_t kCtlTotalOffset = 2;

    // The total of the message that starts pending_, 0 while it is not known yet.
    size_t expected_total() const {
        if (pending_[0] == kMcuCtlStart) return pending_.size() > kCtlTotalOffset ? pending_[kCtlTotalOffset] : 0;
        return pending_.size() >= kAppPacketHeader ? pending_[kAppPacketHeader - 1] + kAppPacketOverhead : 0;
    }

    BusFrameAssembler bus_;
    Bytes pending_;
};

inline Kind kind_of(const Bytes& message) {
    return message[0] == kFrameStart ? Kind::BUS : message[0] == kMcuCtlStart ? Kind::CTL : Kind::APP;
}

class McuLinePeer {
public:
    // Returns the bytes to write back to the box (empty: stay silent).
    using Responder = std::function<Bytes(const Message&)>;

    explicit McuLinePeer(const std::string& link_path) : pty_(link_path, McuLineSplitter{}) {}

    void set_responder(Responder r) {
        if (!r) return pty_.set_responder({});
        pty_.set_responder([r = std::move(r)](velora_test::PtyPeer& pty, const Bytes& bytes) {
            const Bytes reply = r(Message{kind_of(bytes), bytes});
            if (!reply.empty()) pty.send(reply);
        });
    }

    void send(std::span<const uint8_t> bytes) { pty_.send(bytes); }

    std::vector<Message> messages() const {
        std::vector<Message> out;
        for (auto& bytes : pty_.log()) out.push_back(Message{kind_of(bytes), bytes});
        return out;
    }

    std::vector<Message> messages(Kind kind) const {
        std::vector<Message> out;
        for (auto& m : messages())
            if (m.kind == kind) out.push_back(m);
        return out;
    }

    // Waits (host time) until `n` messages of `kind` have arrived; false on time-out.
    bool wait_for(Kind kind, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return pty_.wait_for(
            [&](const velora_test::PtyPeer::Log& log) {
                size_t count = 0;
                for (auto& bytes : log) count += kind_of(bytes) == kind;
                return count >= n;
            },
            timeout);
    }

    void clear() { pty_.clear(); }

private:
    velora_test::PtyPeer pty_;
};

}  // namespace ble_test
