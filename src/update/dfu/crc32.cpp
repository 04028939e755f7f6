#include "update/dfu/crc32.h"

namespace {
constexpr uint32_t kPolynomial = 0xEDB88320u;
}

uint32_t crc32_compute(std::span<const uint8_t> data, uint32_t previous) {
    // Bit by bit: the images are small and the line is far slower than this loop.
    uint32_t crc = ~previous;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1u)));
    }
    return ~crc;
}
