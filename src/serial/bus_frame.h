// The serial frame of the bike bus, the BLE line and the factory line, and its checksum. Pure:
// bytes in, typed results out; velora-sim uses the same code for its side of each line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "serial/message_ids.h"
#include "support/byte_codec.h"  // the little-endian fields of a frame
#include "support/communication_mode.h"  // the mode a bus frame reports and sets

enum class NodeAddress : uint8_t {
    MOTOR = 0x01,
    DISPLAY = 0x03,
    APP = 0x04,
    BATTERY1 = 0x05,
    BOX = 0x06,
    BLE_MCU = 0x07,
    GD32 = 0x08,
    HUB_LOCK = 0x09,
    BATTERY2 = 0x15,
    BATTERY3 = 0x25,
    UPDATER = 0xAA,
    BROADCAST = 0xFF,
};

// The wire byte of an address.
constexpr uint8_t wire(NodeAddress address) { return static_cast<uint8_t>(address); }

inline constexpr uint8_t kFrameStart = 0x02;
inline constexpr uint8_t kFrameEnd = 0x03;
inline constexpr size_t kFrameOverhead = 10;  // start, dst, src, id(2), len(2), crc(2), end
inline constexpr size_t kFrameMaxReceived = 255;  // a receiver counts the total in one byte

// Offsets inside a frame.
inline constexpr size_t kFrameDstOffset = 1;
inline constexpr size_t kFrameSrcOffset = 2;
inline constexpr size_t kFrameIdOffset = 3;
inline constexpr size_t kFrameLenOffset = 5;
inline constexpr size_t kFrameDataOffset = 7;

// The head fields of a frame's raw bytes (at least kFrameDataOffset of them).
constexpr NodeAddress frame_dst(std::span<const uint8_t> frame) { return static_cast<NodeAddress>(frame[kFrameDstOffset]); }
constexpr NodeAddress frame_src(std::span<const uint8_t> frame) { return static_cast<NodeAddress>(frame[kFrameSrcOffset]); }
constexpr MsgId frame_id(std::span<const uint8_t> frame) { return static_cast<MsgId>(get_le16(frame, kFrameIdOffset)); }

uint16_t crc16_ccitt(const void* data, int len);
// 1 when `data` holds exactly one complete frame with a correct checksum, else 0 and the frame line
// (frame_line.cpp) logs why.
int check_zirko_msg_valid(const void* data, int total);

// What a frame fails on; pure, for the lines that log it and callers that probe bytes.
enum class FrameCheck : uint8_t { OK, EMPTY, BAD_START, BAD_END, BAD_CRC };
FrameCheck check_bus_frame(std::span<const uint8_t> frame);

// Builds a frame into `out`; returns its length, 0 when `out` is too small or data exceeds 65535 bytes.
size_t build_bus_frame(NodeAddress dst, NodeAddress src, MsgId id, std::span<const uint8_t> data, std::span<uint8_t> out);

struct BusFrameView {
    NodeAddress dst;
    NodeAddress src;
    MsgId id;
    uint16_t declared_length;       // the length field as sent; may exceed what the frame carries
    std::span<const uint8_t> data;  // the bytes the frame actually carries
};
// The fields of one complete, valid frame; nullopt otherwise.
std::optional<BusFrameView> parse_bus_frame(std::span<const uint8_t> frame);

// One framing of a byte stream: how a frame line's reader and handler cut frames out of the bytes.
class FrameAssembler {
public:
    virtual ~FrameAssembler() = default;
    // The complete candidate frame (not yet validated) when `byte` finishes one, else empty.
    // The returned bytes stay valid until the next push.
    virtual std::span<const uint8_t> push(uint8_t byte) = 0;
    // Drops a partial frame.
    virtual void discard() = 0;
};

// Byte-wise reassembly as the receivers of the bike bus and the BLE line do it: a frame starts at 0x02, its total is
// (low length byte + 10) modulo 256, and a data length of 246 or more wraps so the frame is never
// completed. A silence of more than two seconds inside a frame loses that frame: the reader calls
// discard() after an empty wait, or passes timestamps to push() and the assembler applies the rule.
class BusFrameAssembler final : public FrameAssembler {
public:
    static constexpr uint64_t kSilenceMs = 2000;

    std::span<const uint8_t> push(uint8_t byte) override;
    std::span<const uint8_t> push(uint8_t byte, uint64_t now_ms);
    void discard() override { count_ = 0; }
    bool in_frame() const { return count_ > 0; }

private:
    std::array<uint8_t, 256> buf_{};
    uint8_t count_ = 0;  // modulo 256 by its type
    int total_ = -1;     // -1 until the length byte arrived
    uint64_t last_ms_ = 0;
};
