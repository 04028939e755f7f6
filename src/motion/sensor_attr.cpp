/*
 * Moves short texts between attribute files and memory, and turns those texts into numbers and
 * range codes into scale factors. The decimal parsers eat numbers off the front of a view with
 * take_int, and all three parsers then accept only blanks after the last digit, such as a closing
 * newline. No state is kept between calls.
 */
#include "motion/sensor_attr.h"
#include "support/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace {

// An fd that closes itself.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void skip_blanks(std::string_view& s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
}

// A signed decimal at the start of `s` (after blanks), consumed; none on no digits or overflow.
std::optional<int> take_int(std::string_view& s) {
    skip_blanks(s);
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    // from_chars takes a minus but no plus, so the plus is stepped over here; the digit check
    // keeps "+-5" from passing as -5.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
    }
    int v = 0;
    auto [p, ec] = std::from_chars(begin, end, v, 10);
    if (ec != std::errc() || p == begin) return std::nullopt;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    return v;
}

bool only_blanks(std::string_view s) {
    skip_blanks(s);
    return s.empty();
}

}  // namespace

// Resumes after short writes and interrupts. The file is truncated on opening, so a failure midway
// returns 0 with the old text already gone.
int set_file_buf(const char* path, const char* text, int len) {
    if (!path || !text || len < 0) return 0;
    UniqueFd f(open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (f.get() < 0) return 0;
    size_t done = 0;
    while (done < static_cast<size_t>(len)) {
        const ssize_t n = write(f.get(), text + done, static_cast<size_t>(len) - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += static_cast<size_t>(n);
    }
    return 1;
}

int get_file_buf(const char* path, std::span<char> buf) {
    if (!path || buf.empty()) return -1;
    buf[0] = 0;
    UniqueFd f(open(path, O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) return -1;
    size_t got = 0;
    const size_t room = buf.size() - 1;
    // A read error ends the loop like end of file, so the bytes got so far, perhaps 0, are
    // returned rather than -1.
    while (got < room) {
        const ssize_t n = read(f.get(), buf.data() + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    buf[got] = 0;
    return static_cast<int>(got);
}

std::optional<std::array<int, 3>> parse_counts(std::string_view text, size_t width) {
    if (text.size() > width) return std::nullopt;
    std::array<int, 3> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        // Without a required blank, "1-2 3" would pass as 1, -2 and 3.
        if (i > 0 && (text.empty() || !blank(text.front()))) return std::nullopt;
        const std::optional<int> v = take_int(text);
        if (!v) return std::nullopt;
        out[i] = *v;
    }
    if (!only_blanks(text)) return std::nullopt;
    return out;
}

std::optional<int> parse_number(std::string_view text, size_t width) {
    if (text.size() > width) return std::nullopt;
    const std::optional<int> v = take_int(text);
    if (!v || !only_blanks(text)) return std::nullopt;
    return v;
}

std::optional<unsigned> parse_hex(std::string_view text, size_t width) {
    constexpr size_t kMaxDigits = 8;
    if (text.size() > width || !text.starts_with("0x")) return std::nullopt;
    text.remove_prefix(2);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    const size_t digits = static_cast<size_t>(p - text.data());
    // Leading zeros count as digits, so nine digits are refused even when the value would fit.
    if (ec != std::errc() || digits == 0 || digits > kMaxDigits) return std::nullopt;
    if (!only_blanks(text.substr(digits))) return std::nullopt;
    return v;
}

// The no-reading word 0x8000 gives 0.0; below it 512 counts make a degree above 23, so 512 gives
// 24.
float temperature_of(unsigned raw) {
    constexpr unsigned kNoReading = 0x8000;
    if (raw == kNoReading) return 0.0f;
    if (raw < kNoReading) return static_cast<float>(raw / 512.0 + 23);
    return static_cast<float>(raw / 1024.0 - 41);
}

float acc_scale_of(int range) {
    switch (range) {
        case 1: return 8192.0f;
        case 2: return 4096.0f;
        case 3: return 2048.0f;
        default: return 16384.0f;
    }
}

float gyro_scale_of(int range) {
    constexpr float kStep[] = {32.768f, 65.536f, 131.072f, 262.144f};
    constexpr double kTwoPi = 6.283;
    // Code 0 and unknown codes get half the scale of code 1, which is 32.768 * 360 / 6.283, about
    // 1877.5.
    if (range < 1 || range > 4) return 938.7618f;
    const float counts = kStep[range - 1] * 360.0f;  // single precision, then the division in double
    return static_cast<float>(counts / kTwoPi);
}
