// Intel HEX files through the line splitter, both record parsers and every target's loader: a load
// that completes must carry the CRC of its own image and some data, and nothing may read or write
// out of bounds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "update/hex_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static std::vector<uint8_t> image(0x6E000);
    // The first byte picks the target, the rest is the file.
    const HexImageLayout& layout = kHexImageLayouts[data[0] % kHexTargets];
    const std::span<const uint8_t> file(data + 1, size - 1);
    const HexLoadResult r = load_hex_image(layout, file, image);
    if (r.complete) {
        const uint32_t stored = image[layout.crc_at] | image[layout.crc_at + 1] << 8 | image[layout.crc_at + 2] << 16 |
                                static_cast<uint32_t>(image[layout.crc_at + 3]) << 24;
        if (stored != r.crc || r.crc != image_crc(layout, image)) abort();
    }
    if (r.complete && r.error) abort();  // a complete load has nothing to report
    if (r.complete && r.records == 0) abort();  // an image without data is never flashable
    if (r.complete != (r.refusal == HexRefusal::NONE)) abort();  // every stop names its reason
    // Every line on its own through both parsers, with their capacities.
    HexLineSplitter lines(file);
    std::string_view line;
    const char* error = nullptr;
    while (lines.next(line, error) == HexLineSplitter::Step::LINE) {
        if (line.size() > kHexLineMax) abort();
        uint8_t type = 1;
        uint32_t address = 0;
        uint8_t bytes[kHexDataCapacity];
        uint16_t words[kHexDataCapacity / 2];
        int count = kHexDataCapacity;
        hex8bit_parse(line.data(), static_cast<int>(line.size()), &type, &address, bytes, &count);
        count = kHexDataCapacity / 2;
        hex_parse(line.data(), static_cast<int>(line.size()), &type, &address, words, &count);
    }
    return 0;
}
