// A scripted GD32 on the master side of a real pty whose slave is linked as the box's
// "/dev/ttyHSL1" in the sandbox. It reassembles what the box writes and answers through a script.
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
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serial/bus_frame.h"
#include "platform/platform.h"

namespace bus_test {

class Gd32Peer {
public:
    using Bytes = std::vector<uint8_t>;
    // Called on the peer's thread for each frame the box writes; may call send().
    using Script = std::function<void(Gd32Peer&, const Bytes&)>;

    explicit Gd32Peer(const std::string& link_path) {
        std::array<char, 128> name{};
        if (openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        termios tio{};
        tcgetattr(master_, &tio);
        cfmakeraw(&tio);
        tcsetattr(master_, TCSANOW, &tio);
        std::filesystem::remove(link_path);
        std::filesystem::create_symlink(name.data(), link_path);
        thread_ = std::thread([this] { serve(); });
    }
    ~Gd32Peer() {
        stop_ = true;
        thread_.join();
        close(master_);
        close(slave_);
    }
    Gd32Peer(const Gd32Peer&) = delete;
    Gd32Peer& operator=(const Gd32Peer&) = delete;

    int slave_fd() const { return slave_; }

    void set_script(Script s) {
        std::lock_guard guard(mutex_);
        script_ = std::move(s);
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

    std::vector<Bytes> received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }

    bool wait_for_frames(size_t n, std::chrono::milliseconds host_timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, host_timeout, [&] { return received_.size() >= n; });
    }

private:
    void serve() {
        BusFrameAssembler assembler;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
            std::array<uint8_t, 512> buf{};
            const ssize_t n = read(master_, buf.data(), buf.size());
            for (ssize_t i = 0; i < n; ++i) {
                const auto f = assembler.push(buf[static_cast<size_t>(i)]);
                if (f.empty() || check_bus_frame(f) != FrameCheck::OK) continue;
                const Bytes frame(f.begin(), f.end());
                Script script;
                {
                    std::lock_guard guard(mutex_);
                    received_.push_back(frame);
                    script = script_;
                }
                arrived_.notify_all();
                if (script) script(*this, frame);
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::mutex write_mutex_;
    mutable std::condition_variable arrived_;
    Script script_;
    std::vector<Bytes> received_;
};

}  // namespace bus_test
