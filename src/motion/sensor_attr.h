// The inertial sensor's attribute files: reading and writing them, and the texts they hold. The
// parsers are pure and never look past the text they are given.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

// Writes `len` bytes to an existing attribute file (never creates one); 1 or 0.
int set_file_buf(const char* path, const char* text, int len);
// Reads at most `buf.size() - 1` bytes and ends them with a 0; the count, or -1 when the file
// cannot be opened.
int get_file_buf(const char* path, std::span<char> buf);

// Field widths the attributes are read with.
inline constexpr size_t kNameWidth = 64;
inline constexpr size_t kValueWidth = 32;
inline constexpr size_t kTemperatureWidth = 64;
inline constexpr size_t kNumberWidth = 16;

// Three decimal counts separated by blanks ("%d %d %d"). A text longer than its field would have
// been cut inside its last count, so it is refused like a malformed one: callers read one byte more
// than the field to tell.
std::optional<std::array<int, 3>> parse_counts(std::string_view text, size_t width = kValueWidth);
// One decimal number (range, rate codes).
std::optional<int> parse_number(std::string_view text, size_t width = kNumberWidth);
// "0x" and up to eight hexadecimal digits.
std::optional<unsigned> parse_hex(std::string_view text, size_t width = kTemperatureWidth);

// The sensor's raw temperature word in degrees Celsius.
float temperature_of(unsigned raw);
// Counts per g / per rad/s for a range code.
float acc_scale_of(int range);
float gyro_scale_of(int range);
