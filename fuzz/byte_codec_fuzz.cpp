// Any text through the shared hex decoder: what decodes encodes back to the same digits, case aside,
// and any bytes encode to text that decodes to them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/byte_codec.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto raw = hex_decode(text)) {
        if (raw->size() * 2 != size) abort();
        if (hex_encode(*raw, HexCase::LOWER) != lower(text)) abort();
    }
    // The fixed-buffer forms agree with the others, and never write past a buffer of any size.
    {
        const size_t room = size > 0 ? data[0] % (size / 2 + 2) : 0;
        std::vector<uint8_t> buf(room);
        const std::optional<size_t> n = hex_decode_into(text, buf);
        const auto whole = hex_decode(text);
        if (n.has_value() != (whole && whole->size() <= room)) abort();
        if (n && !std::equal(whole->begin(), whole->end(), buf.begin())) abort();
        std::string digits(room, '#');
        const size_t written = hex_encode_into(std::span<const uint8_t>(data, size), digits);
        const std::string full = hex_encode(std::span<const uint8_t>(data, size));
        if (written != std::min(full.size(), room / 2 * 2) || digits.compare(0, written, full, 0, written) != 0) abort();
    }
    const std::span<const uint8_t> bytes(data, size);
    for (char separator : {'\0', ' '}) {
        const std::string encoded = hex_encode(bytes, HexCase::UPPER, separator);
        if (separator == '\0' && hex_decode(encoded) != std::vector<uint8_t>(bytes.begin(), bytes.end())) abort();
        if (separator != '\0' && size > 0 && encoded.size() != 3 * size - 1) abort();
    }
    if (size >= 4 && get_le32(bytes, 0) != (get_le16(bytes, 0) | static_cast<uint32_t>(get_le16(bytes, 2)) << 16)) abort();
    return 0;
}
