// Small I/O pieces shared by the cellular files: an owned descriptor and a device-time wait.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/platform.h"

namespace cellular {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits up to `device_ms` of device time; true when fd has something to read.
inline bool wait_readable(int fd, unsigned device_ms) {
    auto host = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::clock::host_duration(std::chrono::milliseconds(device_ms)));
    pollfd p{fd, POLLIN, 0};
    int timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(host.count(), 1));
    return poll(&p, 1, timeout) > 0;
}

}  // namespace cellular
