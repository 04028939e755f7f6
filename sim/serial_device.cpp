/*
 * Moves bytes between the service's pty and the model in a derived class. Incoming bytes are read
 * in on_ready and reach on_bytes at once, or after their wire time on a paced line. Outgoing bytes
 * pass from send, which applies the faults, through transmit, which paces them, to put_on_wire and
 * flush, which write what the pty has room for. Delayed steps are queued in the event loop and
 * hold a copy of alive_, so those left over after a detach do nothing.
 */
#include "serial_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/platform.h"
#include "raw_pty.h"
#include "support/byte_codec.h"

namespace sim {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kLogPreviewBytes = 48;

}  // namespace

nlohmann::json SerialFaults::to_json() const {
    return {{"silent", silent}, {"corrupt_every", corrupt_every}, {"wrong_answers", wrong_answers}, {"delay_ms", delay_ms}};
}

std::string hex_preview(std::span<const uint8_t> bytes, size_t limit) {
    std::string out = hex_encode(bytes.first(std::min(bytes.size(), limit)), HexCase::LOWER, ' ');
    if (bytes.size() > limit) out += " ...";
    return out;
}

SerialDevice::SerialDevice(std::string line, EventLoop& loop) : line_(std::move(line)), loop_(loop) {}

// The loop's callback holds a bare this, so the watch must be gone before the members are.
SerialDevice::~SerialDevice() { detach(); }

bool SerialDevice::attach(const std::string& link_path) {
    std::optional<RawPty> pty = open_raw_pty();
    if (!pty) {
        printf("sim: %s: cannot open a raw pty: %s\n", line_.c_str(), strerror(errno));
        return false;
    }
    // on_ready reads until nothing is left and flush writes until the pty is full; on a blocking
    // descriptor either would stall the whole loop.
    fcntl(pty->master.get(), F_SETFL, fcntl(pty->master.get(), F_GETFL) | O_NONBLOCK);
    std::string error;
    if (!link_device(pty->link_target, link_path, error)) {
        printf("sim: %s: cannot link %s to %s: %s\n", line_.c_str(), link_path.c_str(), pty->slave_path.c_str(),
               error.c_str());
        return false;
    }
    const int master = pty->master.get();
    master_ = std::move(pty->master);
    slave_ = std::move(pty->slave);
    pty_path_ = std::move(pty->slave_path);
    link_target_ = std::move(pty->link_target);
    // Set before the watch, so that detach on the failure path also removes the link.
    link_path_ = link_path;
    if (!loop_.watch(master, EPOLLIN, [this](uint32_t events) { on_ready(events); })) {
        detach();
        return false;
    }
    *alive_ = true;
    return true;
}

// Can be called on a line that is not attached. Byte counters, faults and pace survive it.
void SerialDevice::detach() {
    *alive_ = false;
    // A new flag for the next attach. Reusing the old one would revive callbacks queued before the
    // detach as soon as attach sets it to true.
    alive_ = std::make_shared<bool>(false);
    if (master_) loop_.unwatch(master_.get());
    if (!link_path_.empty()) {
        unlink_device(link_target_, link_path_);
        link_path_.clear();
    }
    master_.reset();
    slave_.reset();
    outbox_.clear();
    // Matches the next attach, which watches for input only.
    want_write_ = false;
}

nlohmann::json SerialDevice::status() const {
    return {{"link", link_path_},   {"pty", pty_path_},        {"rx", bytes_in_},
            {"tx", bytes_out_},     {"faults", faults_.to_json()}, {"model", model_state()}};
}

void SerialDevice::on_ready(uint32_t events) {
    if (events & EPOLLIN) {
        std::array<uint8_t, kReadChunk> buf{};
        for (;;) {
            ssize_t n = read(master_.get(), buf.data(), buf.size());
            if (n <= 0) break;  // EAGAIN, or EIO while no one has the port open
            bytes_in_ += static_cast<uint64_t>(n);
            if (pace_baud_) {
                // Each chunk is booked behind the one before it, so the model gets them in order.
                // The bytes are copied because buf is overwritten by the next read.
                const auto done = wire_done(rx_free_at_, static_cast<size_t>(n));
                loop_.after(done - HostClock::now(), [this, alive = alive_, data = std::vector<uint8_t>(buf.begin(), buf.begin() + n)] {
                    if (*alive) on_bytes(data);
                });
                continue;
            }
            on_bytes(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
            if (!master_) return;  // the model detached the line
        }
    }
    if (events & EPOLLOUT) flush();
}

void SerialDevice::send(std::span<const uint8_t> bytes) {
    // Sends dropped here do not count towards corrupt_every.
    if (bytes.empty() || faults_.silent || !master_) return;
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    // With corrupt_every at 3 the third, sixth and ninth sends are hit. Of five bytes the one at
    // index 2 is inverted, and XOR with 0xff changes it whatever its value.
    if (faults_.corrupt_every && ++transmissions_ % faults_.corrupt_every == 0) copy[copy.size() / 2] ^= 0xff;
    if (faults_.delay_ms == 0) {
        transmit(std::move(copy));
        return;
    }
    auto delay = platform::clock::host_duration(std::chrono::milliseconds(faults_.delay_ms));
    // The delay comes before pacing, so the wire time is booked only when it has run out.
    loop_.after(std::chrono::duration_cast<HostClock::duration>(delay),
                [this, alive = alive_, data = std::move(copy)]() mutable {
                    if (*alive) transmit(std::move(data));
                });
}

// Needs a nonzero pace_baud_, which both callers check. At 38400 baud, 96 bytes are 960 bits and
// take 25 ms of device time.
HostClock::time_point SerialDevice::wire_done(HostClock::time_point& free_at, size_t n) const {
    constexpr double kBitsPerByte = 10;
    const auto now = HostClock::now();
    // An idle wire starts now; a busy one keeps its later time, and the new bytes queue behind it.
    if (free_at < now) free_at = now;
    const auto device = std::chrono::nanoseconds(static_cast<int64_t>(n * kBitsPerByte * 1e9 / pace_baud_));
    free_at += std::chrono::duration_cast<HostClock::duration>(platform::clock::host_duration(device));
    return free_at;
}

void SerialDevice::transmit(std::vector<uint8_t> bytes) {
    if (!pace_baud_) return put_on_wire(std::move(bytes));
    // The whole block appears at once, at the moment its last byte would have crossed.
    const auto done = wire_done(tx_free_at_, bytes.size());
    loop_.after(done - HostClock::now(), [this, alive = alive_, data = std::move(bytes)]() mutable {
        if (*alive) put_on_wire(std::move(data));
    });
}

void SerialDevice::put_on_wire(std::vector<uint8_t> bytes) {
    // Appended behind bytes still waiting for room, which keeps the order.
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
    flush();
}

void SerialDevice::flush() {
    if (!master_) {
        outbox_.clear();
        return;
    }
    while (!outbox_.empty()) {
        ssize_t n = write(master_.get(), outbox_.data(), outbox_.size());
        if (n <= 0) break;  // the service is not reading: wait for room
        bytes_out_ += static_cast<uint64_t>(n);
        outbox_.erase(outbox_.begin(), outbox_.begin() + n);
    }
    bool pending = !outbox_.empty();
    // EPOLLOUT is asked for only while bytes wait. A pty with room is nearly always writable, so a
    // standing request would wake the loop without end.
    if (pending != want_write_) {
        want_write_ = pending;
        loop_.change(master_.get(), EPOLLIN | (pending ? EPOLLOUT : 0u));
    }
}

void ByteLogger::on_bytes(std::span<const uint8_t> bytes) {
    printf("sim: %s <- %zu bytes: %s\n", line().c_str(), bytes.size(), hex_preview(bytes, kLogPreviewBytes).c_str());
}

}  // namespace sim
