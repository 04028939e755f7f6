// A scripted GD32 on the far end of the box's "/dev/ttyHSL1": the shared pty peer, cutting what the
// box writes into valid bus frames and answering each through a script.
#pragma once

#include <termios.h>  // for the line-settings checks on slave_fd()

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pty_peer.h"

namespace bus_test {

class Gd32Peer {
public:
    using Bytes = std::vector<uint8_t>;
    // Called on the peer's thread for each frame the box writes; may call send().
    using Script = std::function<void(Gd32Peer&, const Bytes&)>;

    explicit Gd32Peer(const std::string& link_path) : pty_(link_path, velora_test::valid_bus_frames()) {}

    int slave_fd() const { return pty_.slave_fd(); }

    void set_script(Script script) {
        if (!script) return pty_.set_responder({});
        pty_.set_responder([this, script = std::move(script)](velora_test::PtyPeer&, const Bytes& f) { script(*this, f); });
    }

    void send(std::span<const uint8_t> bytes) { pty_.send(bytes); }

    std::vector<Bytes> received() const { return pty_.log(); }

    bool wait_for_frames(size_t n, std::chrono::milliseconds host_timeout = std::chrono::seconds(10)) const {
        return pty_.wait_for_count(n, host_timeout);
    }

private:
    velora_test::PtyPeer pty_;
};

}  // namespace bus_test
