/*
 * Extracts type, version and sizes from an init packet by walking the protobuf wire format by
 * hand. One cursor type decodes fields; a helper uses it to descend from the packet, through the
 * signed wrapper if there is no plain command, to the init command, whose varints are then
 * collected. Nested messages are views into the caller's bytes, so nothing is copied. A malformed
 * field at a level being walked makes the whole result nullopt.
 */
#include "update/dfu/init_packet.h"

#include <cstddef>

namespace {

// Packet { 1: Command | 2: SignedCommand { 1: Command } }, Command { 1: op, 2: InitCommand },
// InitCommand { 1: fw_version, 4: type, 5: sd_size, 6: bl_size, 7: app_size, ... }.
constexpr uint32_t kPacketCommand = 1;
constexpr uint32_t kPacketSignedCommand = 2;
constexpr uint32_t kSignedCommandCommand = 1;
constexpr uint32_t kCommandInit = 2;
constexpr uint32_t kInitFwVersion = 1;
constexpr uint32_t kInitType = 4;
constexpr uint32_t kInitSdSize = 5;
constexpr uint32_t kInitBlSize = 6;
constexpr uint32_t kInitAppSize = 7;

enum Wire : uint32_t { VARINT = 0, FIXED64 = 1, BYTES = 2, FIXED32 = 5 };

// The position never passes the end, which keeps the subtractions of it from the size from
// wrapping.
struct Reader {
    std::span<const uint8_t> bytes;
    size_t at = 0;

    // Seven bits per byte, lowest group first, the top bit meaning more follow: AC 02 is 0x2C + (2
    // << 7) = 300. A tenth byte that still asks for more fails.
    bool varint(uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= bytes.size()) return false;
            const uint8_t b = bytes[at++];
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    // One field: its number, wire type, varint value or length-delimited bytes.
    bool field(uint32_t& number, uint32_t& wire, uint64_t& value, std::span<const uint8_t>& sub) {
        uint64_t key = 0;
        if (!varint(key)) return false;
        number = static_cast<uint32_t>(key >> 3);
        wire = static_cast<uint32_t>(key & 7);
        switch (wire) {
            case VARINT: return varint(value);
            case BYTES: {
                uint64_t len = 0;
                // Compared with the bytes left, in 64 bits, so a huge length can neither wrap an
                // addition nor be cut by the cast.
                if (!varint(len) || len > bytes.size() - at) return false;
                sub = bytes.subspan(at, static_cast<size_t>(len));
                at += static_cast<size_t>(len);
                return true;
            }
            // Fixed-width fields are only stepped over; the value stays as the caller set it.
            case FIXED32:
                if (bytes.size() - at < 4) return false;
                at += 4;
                return true;
            case FIXED64:
                if (bytes.size() - at < 8) return false;
                at += 8;
                return true;
            default: return false;
        }
    }
    bool done() const { return at == bytes.size(); }
};

// The length-delimited field `wanted` of a message (the last one), when the message parses.
std::optional<std::span<const uint8_t>> submessage(std::span<const uint8_t> msg, uint32_t wanted) {
    Reader r{msg};
    std::optional<std::span<const uint8_t>> found;
    while (!r.done()) {
        uint32_t number = 0, wire = 0;
        uint64_t value = 0;
        std::span<const uint8_t> sub;
        if (!r.field(number, wire, value, sub)) return std::nullopt;
        // No early exit: the rest must still parse, and a repeated field replaces the earlier one.
        // The same number with another wire type is ignored.
        if (number == wanted && wire == BYTES) found = sub;
    }
    return found;
}

}  // namespace

std::optional<DfuInitInfo> dfu_parse_init_packet(std::span<const uint8_t> packet) {
    std::optional<std::span<const uint8_t>> command = submessage(packet, kPacketCommand);
    if (!command) {
        const std::optional<std::span<const uint8_t>> signed_command = submessage(packet, kPacketSignedCommand);
        if (!signed_command) return std::nullopt;
        command = submessage(*signed_command, kSignedCommandCommand);
        if (!command) return std::nullopt;
    }
    const std::optional<std::span<const uint8_t>> init = submessage(*command, kCommandInit);
    if (!init) return std::nullopt;
    DfuInitInfo info;
    Reader r{*init};
    while (!r.done()) {
        uint32_t number = 0, wire = 0;
        uint64_t value = 0;
        std::span<const uint8_t> sub;
        if (!r.field(number, wire, value, sub)) return std::nullopt;
        if (wire != VARINT) continue;
        const auto v = static_cast<uint32_t>(value);
        // The 32-bit limit covers only the fields stored below; without it 0x100000001 would be
        // kept as 1. Larger values in other fields are skipped.
        const bool read_here = number == kInitFwVersion || (number >= kInitType && number <= kInitAppSize);
        if (read_here && value > UINT32_MAX) return std::nullopt;  // no image this chip takes
        switch (number) {
            case kInitFwVersion: info.fw_version = v; break;
            case kInitType: info.type = v; break;
            case kInitSdSize: info.sd_size = v; break;
            case kInitBlSize: info.bl_size = v; break;
            case kInitAppSize: info.app_size = v; break;
            default: break;
        }
    }
    // Absent fields stay 0, so a packet without sizes is refused, while one without a type counts
    // as an application.
    if (info.total() == 0 || info.type > kDfuInitTypeMax) return std::nullopt;
    return info;
}
