// Any text through the shared hex decoder: what decodes encodes back to the same digits, case aside,
// and any bytes encode to text that decodes to them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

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
    const std::span<const uint8_t> bytes(data, size);
    for (char separator : {'\0', ' '}) {
        const std::string encoded = hex_encode(bytes, HexCase::UPPER, separator);
        if (separator == '\0' && hex_decode(encoded) != std::vector<uint8_t>(bytes.begin(), bytes.end())) abort();
        if (separator != '\0' && size > 0 && encoded.size() != 3 * size - 1) abort();
    }
    if (size >= 4 && get_le32(bytes, 0) != (get_le16(bytes, 0) | static_cast<uint32_t>(get_le16(bytes, 2)) << 16)) abort();
    return 0;
}
