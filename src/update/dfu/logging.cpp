/*
 * Formats printf-style messages into fixed line buffers, with errors going to stderr and progress
 * to stdout. The newest error text also replaces the stored one under a mutex, so another thread
 * can read or clear it later.
 */
#include "update/dfu/logging.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

constexpr size_t kLineSize = 1024;

struct Log {
    std::mutex mutex;
    std::string last_error;
};
Log& log_state() {
    static Log* log = new Log;  // used by detached update threads until the process ends
    return *log;
}

}  // namespace

void dfu_error(const char* fmt, ...) {
    std::array<char, kLineSize> line{};
    va_list args;
    va_start(args, fmt);
    // Text beyond 1023 characters is cut off, and the terminator always fits.
    vsnprintf(line.data(), line.size(), fmt, args);
    va_end(args);
    fprintf(stderr, "%s\n", line.data());
    std::lock_guard guard(log_state().mutex);
    log_state().last_error = line.data();
}

void dfu_info(int level, const char* fmt, ...) {
    if (level > kDfuLogLevel) return;
    std::array<char, kLineSize> line{};
    va_list args;
    va_start(args, fmt);
    vsnprintf(line.data(), line.size(), fmt, args);
    va_end(args);
    printf("%s\n", line.data());
}

void dfu_log_packet(const char* direction, std::span<const uint8_t> packet) {
    if (kDfuLogLevel < 3) return;
    std::array<char, kLineSize> list{};
    size_t at = 0;
    // The longest piece, ", 255", needs five characters and a terminator, so this bound keeps
    // snprintf from truncating and `at` inside the buffer; a longer packet is listed in part.
    for (size_t i = 0; i < packet.size() && at + 6 < list.size(); ++i)
        at += static_cast<size_t>(snprintf(list.data() + at, list.size() - at, i ? ", %u" : "%u", packet[i]));
    dfu_info(3, "SLIP: %s [%s]", direction, list.data());
}

std::string dfu_last_error() {
    std::lock_guard guard(log_state().mutex);
    return log_state().last_error;
}

void dfu_clear_error() {
    std::lock_guard guard(log_state().mutex);
    log_state().last_error.clear();
}
