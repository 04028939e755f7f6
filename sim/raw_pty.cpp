#include "raw_pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace sim {
namespace {

bool make_raw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

std::optional<RawPty> open_raw_pty() {
    // Close-on-exec from the first moment: a thread that forks meanwhile cannot leak either end.
    RawPty pty;
    pty.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master) return std::nullopt;
    std::array<char, 128> name{};
    if (grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0 ||
        ptsname_r(pty.master.get(), name.data(), name.size()) != 0)
        return std::nullopt;
    pty.slave.reset(open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave) return std::nullopt;
    // Raw on both ends: the box sets its own line settings, but nothing may be echoed or
    // translated before it does.
    if (!make_raw(pty.slave.get()) || !make_raw(pty.master.get())) return std::nullopt;
    pty.slave_path = name.data();
    pty.link_target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pty.slave.get());
    return pty;
}

bool link_device(const std::string& target, const std::string& link_path, std::string& error) {
    std::error_code ec;
    if (const fs::path dir = fs::path(link_path).parent_path(); !dir.empty()) fs::create_directories(dir, ec);
    const fs::file_status there = fs::symlink_status(link_path, ec);
    if (fs::is_symlink(there) || fs::is_regular_file(there)) fs::remove(link_path, ec);
    fs::create_symlink(target, link_path, ec);
    if (ec) error = ec.message();
    return !ec;
}

void unlink_device(const std::string& target, const std::string& link_path) {
    std::error_code ec;
    if (fs::read_symlink(link_path, ec) == fs::path(target)) fs::remove(link_path, ec);
}

}  // namespace sim
