/*
 * Formats each message into a fixed stack buffer and hands it to the one installed callback, so
 * the text is valid only during that call and is cut at 511 characters.
 */
#include "modem/platform/nx_log/src/nx_log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr size_t kLineBytes = 512;

std::atomic<nx_log_callback_t> log_callback{nullptr};

}  // namespace

void nx_log_set_callback(nx_log_callback_t callback) { log_callback.store(callback); }

void nx_log(int level, const char* fmt, ...) {
    // Loaded once, so a concurrent reset to null cannot slip between the check and the call.
    nx_log_callback_t callback = log_callback.load();
    if (!callback) return;
    std::array<char, kLineBytes> line{};
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line.data(), line.size(), fmt, ap);
    va_end(ap);
    callback(level, line.data());
}
