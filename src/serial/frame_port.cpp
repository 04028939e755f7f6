#include "serial/frame_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/platform.h"

namespace {

constexpr cc_t kReadTimeoutTenths = 50;  // no effect on a non-blocking port, set as the lines expect

struct Speed {
    int baud;
    speed_t code;
};
constexpr std::array<Speed, 8> kSpeeds{{
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {921600, B921600},
}};

bool speed_code(int baud, speed_t& code) {
    const auto it = std::find_if(kSpeeds.begin(), kSpeeds.end(), [baud](const Speed& s) { return s.baud == baud; });
    if (it == kSpeeds.end()) return false;
    code = it->code;
    return true;
}

timeval to_timeval(std::chrono::steady_clock::duration d) {
    const auto us = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    return {static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

}  // namespace

int open_frame_port(const char* box_path, int baud) {
    speed_t speed = 0;
    if (!speed_code(baud, speed)) {
        errno = EINVAL;
        return -1;
    }
    const std::string path = platform::target_path(box_path);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | ICRNL | IXON | IXOFF | IXANY);
    tio.c_cc[VTIME] = kReadTimeoutTenths;
    tio.c_cc[VMIN] = 0;
    cfsetospeed(&tio, speed);
    cfsetispeed(&tio, speed);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

// ---- FramePort ----------------------------------------------------------------------------------

FramePort::FramePort(std::string box_path, int baud)
    : box_path_(std::move(box_path)), baud_(baud), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

FramePort::~FramePort() {
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool FramePort::open() {
    const int fd = open_frame_port(box_path_.c_str(), baud());
    if (fd < 0) return false;
    std::unique_lock lock(mutex_);
    close_locked(lock);
    fd_ = fd;
    ahead_at_ = ahead_end_ = 0;
    changed_.notify_all();  // a reader idling on the closed port goes on at once
    return true;
}

void FramePort::close() {
    std::unique_lock lock(mutex_);
    close_locked(lock);
}

void FramePort::close_locked(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !closing_; });  // one close at a time
    if (fd_ < 0) return;
    closing_ = true;  // no new use begins
    wake_locked();    // the reader leaves its select now, not at its time-out
    changed_.wait(lock, [this] { return uses_ == 0; });
    ::close(fd_);
    fd_ = -1;
    ahead_at_ = ahead_end_ = 0;
    closing_ = false;
    changed_.notify_all();
}

bool FramePort::is_open() const {
    std::lock_guard guard(mutex_);
    return fd_ >= 0 && !closing_;
}

int FramePort::baud() const {
    std::lock_guard guard(mutex_);
    return baud_;
}

void FramePort::set_baud(int baud) {
    std::lock_guard guard(mutex_);
    baud_ = baud;
}

int FramePort::descriptor() const {
    std::lock_guard guard(mutex_);
    return fd_;
}

int FramePort::begin_use() {
    std::lock_guard guard(mutex_);
    if (fd_ < 0 || closing_) return -1;
    ++uses_;
    return fd_;
}

void FramePort::end_use() {
    std::lock_guard guard(mutex_);
    if (--uses_ == 0) changed_.notify_all();
}

void FramePort::wake() {
    std::lock_guard guard(mutex_);
    wake_locked();
}

void FramePort::wake_locked() {
    wake_pending_ = true;
    if (uses_ > 0 && wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    changed_.notify_all();
}

void FramePort::drain_wake_locked() {
    wake_pending_ = false;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
}

void FramePort::discard_input_now(int fd) {
    const std::lock_guard guard(mutex_);
    tcflush(fd, TCIFLUSH);
    ahead_at_ = ahead_end_ = 0;
}

ssize_t FramePort::read_ahead_locked(int fd, uint8_t& byte) {
    const std::lock_guard guard(mutex_);
    if (ahead_at_ < ahead_end_) {  // another reader of the port read ahead meanwhile
        byte = ahead_[ahead_at_++];
        return 1;
    }
    const ssize_t n = ::read(fd, ahead_.data(), ahead_.size());
    ahead_at_ = ahead_end_ = 0;
    if (n < 1) return n;
    byte = ahead_[0];
    if (!closing_) {
        ahead_at_ = 1;
        ahead_end_ = static_cast<size_t>(n);
    }
    return n;
}

int FramePort::write(std::span<const uint8_t> bytes) { return write_locked(bytes, false); }

int FramePort::discard_and_write(std::span<const uint8_t> bytes) { return write_locked(bytes, true); }

int FramePort::write_locked(std::span<const uint8_t> bytes, bool discard_input) {
    if (bytes.empty()) return 0;
    std::lock_guard writing(write_mutex_);
    const int fd = begin_use();
    if (fd < 0) return 0;
    if (discard_input) discard_input_now(fd);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    end_use();
    return n > 0 ? static_cast<int>(n) : 0;
}

int FramePort::discard_and_write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds device_wait) {
    if (bytes.empty()) return 0;
    std::lock_guard writing(write_mutex_);
    const int fd = begin_use();
    if (fd < 0) return 0;
    discard_input_now(fd);
    const int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock::host_duration(device_wait)).count());
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) break;
        pollfd p{fd, POLLOUT, 0};  // the port is full: go on once the line has taken some
        int ready;
        do {
            ready = poll(&p, 1, std::max(1, wait_ms));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
    }
    if (done == bytes.size()) tcdrain(fd);
    end_use();
    return static_cast<int>(done);
}

FramePort::Read FramePort::read_byte(std::chrono::milliseconds device_wait, uint8_t& byte) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + platform::clock::host_duration(device_wait);
    int fd = -1;
    {
        std::unique_lock lock(mutex_);
        // A closed port: idle until it opens, a wake or the end of the wait, using no processor time.
        const bool go_on =
            changed_.wait_until(lock, deadline, [this] { return wake_pending_ || (fd_ >= 0 && !closing_); });
        if (!go_on) return Read::SILENCE;
        if (wake_pending_) {
            drain_wake_locked();
            return Read::WOKEN;
        }
        if (ahead_at_ < ahead_end_) {
            byte = ahead_[ahead_at_++];
            return Read::BYTE;
        }
        fd = fd_;
        ++uses_;
    }
    Read result = Read::SILENCE;
    bool peer_gone = false;
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        FD_SET(wake_fd_, &set);
        timeval tv = to_timeval(deadline - Clock::now());
        const int ready = select(std::max(fd, wake_fd_) + 1, &set, nullptr, nullptr, &tv);
        if (ready < 0 && errno == EINTR) continue;  // a signal is no silence
        if (ready <= 0) break;
        if (FD_ISSET(wake_fd_, &set)) {
            result = Read::WOKEN;
            break;
        }
        // What the port holds already comes in the same call: a frame costs one read, not one a byte.
        // Read under the lock (the port never blocks): a discard of the input comes wholly before
        // or after it, so the bytes kept ahead are never older than the last discard.
        const ssize_t n = read_ahead_locked(fd, byte);
        if (n >= 1) {
            result = Read::BYTE;
            break;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        peer_gone = true;  // readable without data: the other side hung up
        break;
    }
    std::unique_lock lock(mutex_);
    if (--uses_ == 0) changed_.notify_all();
    if (result == Read::WOKEN) {
        drain_wake_locked();
    } else if (peer_gone) {
        // Wait out the rest of the time instead of spinning on a port that reports data it has not.
        changed_.wait_until(lock, deadline, [this] { return wake_pending_; });
    }
    return result;
}
