/*
 * Converts between bytes and hexadecimal text, either into a new container or into a buffer the
 * caller owns. hex_decode only sizes its vector and leaves the checking to hex_decode_into, so
 * both accept the same text. The samples at the top test the header's helpers during compilation,
 * so a broken one stops the build.
 */
#include "support/byte_codec.h"

#include <algorithm>

namespace {

constexpr std::array<uint8_t, 4> kLeSample{0x78, 0x56, 0x34, 0x12};
static_assert(get_le16(kLeSample, 0) == 0x5678 && get_le32(kLeSample, 0) == 0x12345678);
static_assert(hex_digit_value('f') == 15 && hex_digit_value('F') == 15 && hex_digit_value('g') == -1);
static_assert(hex_digit(0xA) == 'A' && hex_digit(0x1F, HexCase::LOWER) == 'f');

}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes, HexCase letters, char separator) {
    std::string out;
    out.reserve(bytes.size() * (separator ? 3 : 2));
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (separator && i > 0) out += separator;
        out += hex_digit(bytes[i] >> 4, letters);
        out += hex_digit(bytes[i], letters);
    }
    return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
    // An odd length rounds down, 3 characters giving 1 byte, and hex_decode_into then refuses it.
    std::vector<uint8_t> out(text.size() / 2);
    if (!hex_decode_into(text, out)) return std::nullopt;
    return out;
}

size_t hex_encode_into(std::span<const uint8_t> bytes, std::span<char> out, HexCase letters) {
    // Room for 5 characters takes 2 bytes, since a byte is never split.
    const size_t n = std::min(bytes.size(), out.size() / 2);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = hex_digit(bytes[i] >> 4, letters);
        out[2 * i + 1] = hex_digit(bytes[i], letters);
    }
    return 2 * n;
}

std::optional<size_t> hex_decode_into(std::string_view text, std::span<uint8_t> out) {
    if (text.size() % 2 != 0 || text.size() / 2 > out.size()) return std::nullopt;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return text.size() / 2;
}
