// Test helpers for HEX files: records written by hand, a bitwise reference CRC, and real tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace hex_test {

using Bytes = std::vector<uint8_t>;

// One record line without terminator: ":LLAAAATT<data>CC".
inline std::string record(uint8_t type, uint16_t address, const Bytes& data) {
    std::string s = ":";
    char buf[3];
    uint8_t sum = 0;
    auto put = [&](uint8_t b) {
        snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum = static_cast<uint8_t>(sum + b);
    };
    put(static_cast<uint8_t>(data.size()));
    put(static_cast<uint8_t>(address >> 8));
    put(static_cast<uint8_t>(address & 0xFF));
    put(type);
    for (uint8_t b : data) put(b);
    snprintf(buf, sizeof buf, "%02X", static_cast<uint8_t>(-sum));
    return s + buf;
}
inline std::string ext(uint16_t upper) { return record(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}); }
inline std::string eof() { return record(0x01, 0, {}); }

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The image CRC computed bit by bit, independent of the table-driven one under test.
inline uint32_t reference_crc(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The CRC a target checks over its image: for word-addressed images the words are kept low byte
// first and checked high byte first.
template <typename Layout, typename Image>
uint32_t reference_image_crc(const Layout& layout, const Image& image) {
    Bytes ordered(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(layout.crc_bytes));
    if (layout.word_addresses)
        for (size_t i = 0; i + 1 < ordered.size(); i += 2) std::swap(ordered[i], ordered[i + 1]);
    return reference_crc(ordered.data(), ordered.size());
}

// Deterministic firmware-like bytes.
inline Bytes pseudo_firmware(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x);
    }
    return b;
}

}  // namespace hex_test
