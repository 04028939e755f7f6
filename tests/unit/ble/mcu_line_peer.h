// A scripted BLE microcontroller on the master side of a real pty whose slave is linked as the
// box's "/dev/ttyHSL2" in the sandbox. It splits what the box writes into bus frames, control frames
// and phone-app packets, records them, and can answer each through a responder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serial/bus_frame.h"
#include "ble/usart_mcu_handle.h"

namespace ble_test {

using Bytes = std::vector<uint8_t>;

enum class Kind { BUS, CTL, APP };

struct Message {
    Kind kind;
    Bytes bytes;
};

inline uint16_t frame_id(const Bytes& frame) { return static_cast<uint16_t>(frame[3] | (frame[4] << 8)); }

// A frame from `src` to `dst` with id and data, as the BLE microcontroller or the phone sends it.
inline Bytes bus_frame(NodeAddress dst, NodeAddress src, uint16_t id, Bytes data = {}) {
    Bytes out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(static_cast<uint8_t>(dst), static_cast<uint8_t>(src), id, data, out));
    return out;
}

inline Bytes ctl_frame(McuCtlCommand command, Bytes params) {
    Bytes out(params.size() + kMcuCtlOverhead);
    out.resize(build_mcu_ctl_frame(static_cast<uint8_t>(command), params, out));
    return out;
}

class McuLinePeer {
public:
    // Returns the bytes to write back to the box (empty: stay silent).
    using Responder = std::function<Bytes(const Message&)>;

    explicit McuLinePeer(const std::string& link_path) : link_(link_path) {
        std::array<char, 128> name{};
        if (openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        for (int fd : {master_, slave_}) {
            termios tio{};
            tcgetattr(fd, &tio);
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        std::filesystem::create_directories(std::filesystem::path(link_).parent_path());
        std::filesystem::remove(link_);
        std::filesystem::create_symlink(name.data(), link_);
        thread_ = std::thread([this] { serve(); });
    }

    ~McuLinePeer() {
        stop_ = true;
        thread_.join();
        close(master_);
        close(slave_);  // held open so the box closing its side never hangs up the line
    }

    McuLinePeer(const McuLinePeer&) = delete;
    McuLinePeer& operator=(const McuLinePeer&) = delete;

    void set_responder(Responder r) {
        std::lock_guard guard(mutex_);
        responder_ = std::move(r);
    }

    void send(std::span<const uint8_t> bytes) {
        std::lock_guard guard(write_mutex_);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }

    std::vector<Message> messages() const {
        std::lock_guard guard(mutex_);
        return messages_;
    }

    std::vector<Message> messages(Kind kind) const {
        std::vector<Message> out;
        for (auto& m : messages())
            if (m.kind == kind) out.push_back(m);
        return out;
    }

    // Waits (host time) until `n` messages of `kind` have arrived; false on time-out.
    bool wait_for(Kind kind, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] {
            size_t count = 0;
            for (auto& m : messages_) count += m.kind == kind;
            return count >= n;
        });
    }

    void clear() {
        std::lock_guard guard(mutex_);
        messages_.clear();
    }

private:
    // The total of the message that starts pending_, 0 while it is not known yet.
    size_t expected_total() const {
        switch (pending_[0]) {
            case kFrameStart:
                return pending_.size() > kFrameLenOffset + 1 ? (pending_[kFrameLenOffset] + kFrameOverhead) % 256 : 0;
            case kMcuCtlStart:
                return pending_.size() > 2 ? pending_[2] : 0;
            default:  // "AT>" packet
                return pending_.size() >= kAppPacketHeader ? pending_[kAppPacketHeader - 1] + kAppPacketOverhead : 0;
        }
    }

    void take(uint8_t byte) {
        if (pending_.empty() && byte != kFrameStart && byte != kMcuCtlStart && byte != 'A') return;
        pending_.push_back(byte);
        const size_t total = expected_total();
        if (total == 0 || pending_.size() < total) return;
        const Kind kind = pending_[0] == kFrameStart ? Kind::BUS : pending_[0] == kMcuCtlStart ? Kind::CTL : Kind::APP;
        Message m{kind, pending_};
        pending_.clear();
        Responder responder;
        {
            std::lock_guard guard(mutex_);
            messages_.push_back(m);
            responder = responder_;
        }
        arrived_.notify_all();
        if (responder) {
            const Bytes reply = responder(m);
            if (!reply.empty()) send(reply);
        }
    }

    void serve() {
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
            std::array<uint8_t, 256> buf{};
            const ssize_t n = read(master_, buf.data(), buf.size());
            for (ssize_t i = 0; i < n; ++i) take(buf[static_cast<size_t>(i)]);
        }
    }

    std::string link_;
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex write_mutex_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Message> messages_;
    Responder responder_;
    Bytes pending_;
};

}  // namespace ble_test
