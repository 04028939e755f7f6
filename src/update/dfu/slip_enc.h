// SLIP framing (RFC 1055) of the DFU packets: 0xC0 ends a packet, 0xC0 and 0xDB inside it are sent as
// 0xDB 0xDC and 0xDB 0xDD. Pure: bytes in, bytes or a state out, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint8_t kSlipEnd = 0xC0;
inline constexpr uint8_t kSlipEsc = 0xDB;
inline constexpr uint8_t kSlipEscEnd = 0xDC;
inline constexpr uint8_t kSlipEscEsc = 0xDD;

// The encoded size of `in` with its END byte.
size_t slip_encoded_size(std::span<const uint8_t> in);

// Encodes `in` into `out` and appends one END byte (no leading END). The encoded length, or 0 when
// `out` is too small.
size_t slip_encode(std::span<const uint8_t> in, std::span<uint8_t> out);

enum class SlipDecode : uint8_t {
    COMPLETE,     // an END outside an escape was reached: `length` bytes decoded
    INCOMPLETE,   // no END yet: more bytes are needed
    BAD_ESCAPE,   // 0xDB followed by a byte other than 0xDC / 0xDD
    TOO_LONG,     // the decoded packet does not fit `out`
};

// Decodes from the start of `in` up to the first END byte. An END at the very start is an empty
// packet. `length` is the number of bytes decoded into `out`, `used` the input bytes consumed
// (the END included) when COMPLETE.
SlipDecode slip_decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& length, size_t& used);
