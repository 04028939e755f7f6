// Small I/O pieces shared by the cellular files: an owned descriptor and a device-time wait.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "support/unique_fd.h"

namespace cellular {

// Waits up to `device_ms` of device time; true when fd has something to read. A peer that hung up
// leaves the descriptor readable for ever with nothing to read: once what it sent is read, such a
// wait takes its whole time and gives false, as for a silent peer, so a caller that waits again
// goes on at its own pace instead of spinning.
inline bool wait_readable(int fd, unsigned device_ms) {
    auto host = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::clock::host_duration(std::chrono::milliseconds(device_ms)));
    const auto until = std::chrono::steady_clock::now() + host;
    pollfd p{fd, POLLIN, 0};
    int timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(host.count(), 1));
    if (poll(&p, 1, timeout) <= 0) return false;
    if ((p.revents & POLLHUP) == 0) return true;
    // What a pipe or socket still holds comes first; a terminal that hung up cannot even count.
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) return true;
    std::this_thread::sleep_until(until);
    return false;
}

}  // namespace cellular
