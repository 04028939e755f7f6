/*
 * Wraps and unwraps two envelopes: a control frame closed by a CRC, and an app packet with a fixed
 * head and tail around one inner frame. Builders write into the caller's buffer and return the
 * total length, or 0 when the input does not fit; parsers copy nothing and return views into the
 * bytes they were given.
 */
#include "ble/mcu_frame.h"

#include <algorithm>

#include "support/nuvix_string.h"

namespace {

constexpr std::array<uint8_t, kAppPacketHeader> kAppPacketHead{'A', 'T', '>', 0x00, 0x05, 0x00};
constexpr std::array<uint8_t, 2> kAppPacketTail{0x0D, 0x0A};

}  // namespace

size_t build_mcu_ctl_frame(uint8_t command, std::span<const uint8_t> params, std::span<uint8_t> out) {
    const size_t total = params.size() + kMcuCtlOverhead;
    // The length byte counts the whole frame, CRC included, so 255 is the limit for total, not for
    // params.
    if (total > 0xFF || out.size() < total) return 0;
    out[0] = kMcuCtlStart;
    out[1] = 0x00;
    out[kMcuCtlLengthOffset] = static_cast<uint8_t>(total);
    out[kMcuCtlCommandOffset] = command;
    std::copy(params.begin(), params.end(), out.begin() + kMcuCtlParamsOffset);
    // Computed last because it covers the length and command bytes too. It is stored high byte
    // first: 0x1234 ends the frame as 12 34.
    const uint32_t crc = crc16_ibm(out.data(), static_cast<int>(total - 2));
    out[total - 2] = static_cast<uint8_t>((crc >> 8) & 0xFF);
    out[total - 1] = static_cast<uint8_t>(crc & 0xFF);
    return total;
}

std::optional<McuCtlFrame> parse_mcu_ctl_frame(std::span<const uint8_t> frame) {
    // The size test comes first, which keeps the indexing and the subtractions below in range.
    if (frame.size() < kMcuCtlOverhead || frame[0] != kMcuCtlStart || frame[1] != 0x00) return std::nullopt;
    if (frame[kMcuCtlLengthOffset] != frame.size()) return std::nullopt;
    const uint32_t crc = crc16_ibm(frame.data(), static_cast<int>(frame.size() - 2));
    if (frame[frame.size() - 2] != ((crc >> 8) & 0xFF) || frame[frame.size() - 1] != (crc & 0xFF)) return std::nullopt;
    return McuCtlFrame{frame[kMcuCtlCommandOffset], frame.subspan(kMcuCtlParamsOffset, frame.size() - kMcuCtlOverhead)};
}

size_t build_app_packet(std::span<const uint8_t> frame, std::span<uint8_t> out) {
    const size_t total = frame.size() + kAppPacketOverhead;
    if (frame.empty() || frame.size() > kAppFrameMax || out.size() < total) return 0;
    std::copy(kAppPacketHead.begin(), kAppPacketHead.end(), out.begin());
    out[kAppPacketLengthOffset] = static_cast<uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), out.begin() + kAppPacketHeader);
    std::copy(kAppPacketTail.begin(), kAppPacketTail.end(), out.begin() + kAppPacketHeader + frame.size());
    return total;
}

std::optional<std::span<const uint8_t>> parse_app_packet(std::span<const uint8_t> packet) {
    if (packet.size() <= kAppPacketOverhead) return std::nullopt;
    // The last head byte is left out of the comparison because the builder overwrites it with the
    // length.
    if (!std::equal(kAppPacketHead.begin(), kAppPacketHead.end() - 1, packet.begin())) return std::nullopt;
    const size_t n = packet[kAppPacketLengthOffset];
    // Unlike in the control frame, this length counts the inner frame alone: 10 inner bytes give
    // 10. Missing or trailing bytes fail here.
    if (packet.size() != n + kAppPacketOverhead) return std::nullopt;
    if (!std::equal(kAppPacketTail.begin(), kAppPacketTail.end(), packet.end() - kAppPacketTail.size()))
        return std::nullopt;
    return packet.subspan(kAppPacketHeader, n);
}
