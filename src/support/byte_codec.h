// The byte codecs every side of the system shares (the service, velora-sim, velora-cloud, the tests):
// hexadecimal text and little-endian fields. Pure: bytes in, bytes or text out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---- hexadecimal text ---------------------------------------------------------------------------------

enum class HexCase : uint8_t { UPPER, LOWER };

// Value of one hex digit (either case), or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The digit of a nibble (the low four bits of `nibble`).
constexpr char hex_digit(unsigned nibble, HexCase letters = HexCase::UPPER) {
    constexpr std::string_view kUpper = "0123456789ABCDEF";
    constexpr std::string_view kLower = "0123456789abcdef";
    return (letters == HexCase::UPPER ? kUpper : kLower)[nibble & 0x0F];
}

// Two digits per byte; `separator`, when not '\0', goes between the bytes ("01 A0 FF").
std::string hex_encode(std::span<const uint8_t> bytes, HexCase letters = HexCase::UPPER, char separator = '\0');
// Pairs of hex digits of either case and nothing else; nullopt for an odd length or any other character.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// Fixed-buffer forms for the C-style interfaces. Encoding writes the digits of as many whole bytes as
// `out` holds, without a terminator, and returns the digits written. Decoding takes the same text
// as hex_decode and returns the bytes written, or nullopt (also when `out` is too small); bytes before
// a bad digit may have been written by then.
size_t hex_encode_into(std::span<const uint8_t> bytes, std::span<char> out, HexCase letters = HexCase::UPPER);
std::optional<size_t> hex_decode_into(std::string_view text, std::span<uint8_t> out);

// ---- little-endian fields -----------------------------------------------------------------------------

constexpr uint16_t get_le16(std::span<const uint8_t> d, size_t i) {
    return static_cast<uint16_t>(d[i] | (d[i + 1] << 8));
}
constexpr uint32_t get_le32(std::span<const uint8_t> d, size_t i) {
    return d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) | (static_cast<uint32_t>(d[i + 3]) << 24);
}
constexpr void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr std::array<uint8_t, 2> le16_bytes(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
