#include "support/byte_codec.h"

namespace {

constexpr std::string_view kUpperDigits = "0123456789ABCDEF";
constexpr std::string_view kLowerDigits = "0123456789abcdef";

constexpr std::array<uint8_t, 4> kLeSample{0x78, 0x56, 0x34, 0x12};
static_assert(get_le16(kLeSample, 0) == 0x5678 && get_le32(kLeSample, 0) == 0x12345678);
static_assert(hex_digit_value('f') == 15 && hex_digit_value('F') == 15 && hex_digit_value('g') == -1);

}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes, HexCase letters, char separator) {
    const std::string_view digits = letters == HexCase::UPPER ? kUpperDigits : kLowerDigits;
    std::string out;
    out.reserve(bytes.size() * (separator ? 3 : 2));
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (separator && i > 0) out += separator;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    return out;
}
