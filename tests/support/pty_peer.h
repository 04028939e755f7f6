// The far end of one of the box's serial lines in a test: a raw pty whose slave is linked as the
// box's device node in the sandbox, a reader thread that cuts what the box writes into messages with
// the line's splitter, a log of those messages, waits on the log, and a responder rule that answers.
// The GD32, BLE-chip and modem peers are splitters and responders on top of it. It can also stand
// at the box's end of a line the simulator serves (the box-side bus and BLE peers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/raw_pty.h"

namespace velora_test {

class PtyPeer {
public:
    using Bytes = std::vector<uint8_t>;
    using Log = std::vector<Bytes>;
    // Fed every byte the box writes, in order, on the reader thread; a message when the byte ends one.
    using Splitter = std::function<std::optional<Bytes>(uint8_t)>;
    // Called on the reader thread with each message once it is in the log; may send() and may take
    // its time (a slow device), the next message waits.
    using Responder = std::function<void(PtyPeer&, const Bytes&)>;

    // Throws std::runtime_error when no pty can be opened or linked.
    PtyPeer(const std::string& link_path, Splitter splitter);
    // The box's end of a line another program serves: the device node at `path`, opened raw, no
    // link made. Throws std::runtime_error when it cannot be opened.
    struct DeviceEnd {
        std::string path;
    };
    PtyPeer(DeviceEnd device, Splitter splitter);
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // The link still leads to this peer's pty.
    bool linked() const;
    const std::string& slave_path() const { return pty_.slave_path; }
    int master_fd() const { return pty_.master.get(); }
    int slave_fd() const { return pty_.slave.get(); }

    void set_responder(Responder responder);
    // Writes all of it to the far end (blocks while the line's buffer is full); false when the
    // line refused some of it.
    bool send(std::span<const uint8_t> bytes);
    bool send(std::string_view text);

    Log log() const;
    void clear();
    // Waits until `done` holds for the log, waking on each arrival; false when `timeout` (host
    // time) passes first. `done` runs under the log's lock: it must not call back into the peer.
    bool wait_for(const std::function<bool(const Log&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return wait_for([n](const Log& log) { return log.size() >= n; }, timeout);
    }

    // Stops and restarts the reader thread; around a fork, so that the child never inherits a lock
    // the thread holds. Bytes that arrive meanwhile wait in the pty.
    void pause();
    void resume();

private:
    void serve();
    void deliver(Bytes message);

    sim::RawPty pty_;
    std::string link_;
    sim::UniqueFd wake_;  // an eventfd that ends the reader's wait
    Splitter splitter_;
    std::thread thread_;
    std::mutex write_mutex_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Log log_;
    Responder responder_;
};

// The box's end of a line the simulator serves, read in order: a cursor over the log of a
// PtyPeer on the device node.
class DeviceLine {
public:
    using Bytes = PtyPeer::Bytes;
    // open() is false when the device node cannot be opened.
    DeviceLine(const std::string& path, PtyPeer::Splitter splitter);

    bool open() const { return peer_.has_value(); }
    bool send(std::span<const uint8_t> bytes) { return peer_ && peer_->send(bytes); }
    // The next message past the cursor that `want` takes, within `timeout` of host time; the
    // messages before it are passed over.
    std::optional<Bytes> next(std::chrono::milliseconds timeout, const std::function<bool(const Bytes&)>& want);
    // Every message past the cursor, joined; waits up to `window` for `want` bytes of them.
    Bytes take(std::chrono::milliseconds window, size_t want);
    // Passes over everything so far.
    void drain();

private:
    std::optional<PtyPeer> peer_;
    size_t seen_ = 0;  // log entries already handed out or passed over
};

// Bus frames as the box's receivers reassemble them (BusFrameAssembler); only those with a valid
// start, end and checksum become messages.
PtyPeer::Splitter valid_bus_frames();
// Text lines up to and including their '\n'.
PtyPeer::Splitter text_lines();
// Bus frames by their start byte and declared length, checksum not checked. Bytes outside a frame
// are dropped, or with `keep_other_bytes` become messages of one byte each (control frames, noise).
PtyPeer::Splitter declared_bus_frames(bool keep_other_bytes = false);

}  // namespace velora_test
