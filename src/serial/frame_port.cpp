#include "serial/frame_port.h"

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/platform.h"

namespace {
constexpr cc_t kReadTimeoutTenths = 50;  // no effect on a non-blocking port, set as the line expects
}

int open_frame_port(const char* box_path) {
    const std::string path = platform::target_path(box_path);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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
    cfsetospeed(&tio, B38400);
    cfsetispeed(&tio, B38400);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

bool read_frame_byte(int fd, unsigned wait_ms, uint8_t& byte) {
    if (fd <= 0) {
        platform::clock::sleep_ms(wait_ms);
        return false;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(
        platform::clock::host_duration(std::chrono::milliseconds(wait_ms)));
    timeval tv{static_cast<time_t>(wait.count() / 1'000'000), static_cast<suseconds_t>(wait.count() % 1'000'000)};
    fd_set set;
    int ready = 0;
    do {  // a signal is no silence; Linux leaves the remaining time in tv
        FD_ZERO(&set);
        FD_SET(fd, &set);
        ready = select(fd + 1, &set, nullptr, nullptr, &tv);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    const ssize_t n = read(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    platform::clock::sleep_ms(wait_ms);
    return false;
}
