/*
 * Builds, checks, parses and reassembles the serial frames, with a table-driven CRC-16 over the
 * bytes between the start byte and the checksum. Received bytes go one at a time through the
 * assembler, which only counts and cuts; the candidate it returns still has to pass
 * check_bus_frame, which parse_bus_frame runs itself. The assembler keeps state between calls, so
 * each byte stream needs its own.
 */
#include "serial/bus_frame.h"

#include <cstring>

#include "support/byte_codec.h"

namespace {

constexpr uint16_t kCrcPoly = 0x1021;

// Runs each byte value through eight shifts, top bit first. Entry 1 starts as 0x0100, reaches
// 0x8000 after seven shifts and ends as 0x1021.
constexpr std::array<uint16_t, 256> make_crc16_ccitt_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kCrcPoly : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc16_ccitt_table = make_crc16_ccitt_table();

constexpr uint16_t crc16_ccitt_bytes(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) crc = static_cast<uint16_t>(crc16_ccitt_table[b ^ (crc >> 8)] ^ (crc << 8));
    return crc;
}

constexpr std::array<uint8_t, 9> kCheckDigits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc16_ccitt_bytes(kCheckDigits) == 0x29B1);

}  // namespace

uint16_t crc16_ccitt(const void* data, int len) {
    if (data == nullptr || len <= 0) return 0xFFFF;
    return crc16_ccitt_bytes({static_cast<const uint8_t*>(data), static_cast<size_t>(len)});
}

FrameCheck check_bus_frame(std::span<const uint8_t> frame) {
    if (frame.empty()) return FrameCheck::EMPTY;
    if (frame.front() != kFrameStart) return FrameCheck::BAD_START;
    if (frame.back() != kFrameEnd) return FrameCheck::BAD_END;
    // Shorter than a data-less frame cannot hold destination to length plus a checksum.
    if (frame.size() < kFrameOverhead) return FrameCheck::BAD_CRC;
    const size_t crc_at = frame.size() - 3;
    // In a data-less frame of 10 bytes the checksum sits at offset 7 and covers the 6 bytes at 1
    // to 6.
    if (get_le16(frame, crc_at) != crc16_ccitt_bytes(frame.subspan(1, frame.size() - 4))) return FrameCheck::BAD_CRC;
    return FrameCheck::OK;
}

size_t build_bus_frame(NodeAddress dst, NodeAddress src, MsgId id, std::span<const uint8_t> data, std::span<uint8_t> out) {
    if (data.size() > 0xFFFF) return 0;
    const size_t total = data.size() + kFrameOverhead;
    if (out.size() < total) return 0;
    out[0] = kFrameStart;
    out[kFrameDstOffset] = wire(dst);
    out[kFrameSrcOffset] = wire(src);
    put_le16(&out[kFrameIdOffset], wire(id));
    put_le16(&out[kFrameLenOffset], static_cast<uint16_t>(data.size()));
    if (!data.empty()) std::memcpy(&out[kFrameDataOffset], data.data(), data.size());
    const uint16_t crc = crc16_ccitt_bytes(out.subspan(1, total - 4));
    put_le16(&out[total - 3], crc);
    out[total - 1] = kFrameEnd;
    return total;
}

std::optional<BusFrameView> parse_bus_frame(std::span<const uint8_t> frame) {
    // A passed check guarantees at least 10 bytes, which keeps the fixed offsets and the size
    // subtraction below in range.
    if (check_bus_frame(frame) != FrameCheck::OK) return std::nullopt;
    return BusFrameView{
        .dst = static_cast<NodeAddress>(frame[kFrameDstOffset]),
        .src = static_cast<NodeAddress>(frame[kFrameSrcOffset]),
        .id = static_cast<MsgId>(get_le16(frame, kFrameIdOffset)),
        .declared_length = get_le16(frame, kFrameLenOffset),
        .data = frame.subspan(kFrameDataOffset, frame.size() - kFrameOverhead),
    };
}

std::span<const uint8_t> BusFrameAssembler::push(uint8_t byte, uint64_t now_ms) {
    // Tested before the byte is taken, so a byte that follows too long a gap can itself start a
    // new frame.
    if (count_ > 0 && now_ms - last_ms_ > kSilenceMs) discard();
    last_ms_ = now_ms;
    return push(byte);
}

std::span<const uint8_t> BusFrameAssembler::push(uint8_t byte) {
    if (count_ == 0) {
        if (byte != kFrameStart) return {};
        total_ = -1;  // a new frame: its total is not known yet
    }
    buf_[count_] = byte;
    // Runs when the high length byte arrives, yet only the low one counts: 5 data bytes give 15.
    // Low bytes 246 to 252 give 0 to 6, which the count has already passed, so bytes are swallowed
    // until count_ wraps to 0.
    if (count_ == kFrameLenOffset + 1) total_ = (buf_[kFrameLenOffset] + kFrameOverhead) % 256;
    ++count_;
    if (total_ >= 0 && count_ == total_) {
        // A wrapped total of 7 to 9 yields a stub that the validation refuses.
        const size_t n = static_cast<size_t>(total_);
        count_ = 0;
        return {buf_.data(), n};
    }
    return {};
}
