/*
 * Turns packets into SLIP frames and back between caller-supplied buffers. The encoder measures
 * first and then writes, while the decoder keeps no state between calls and starts again from the
 * first byte it is given.
 */
#include "update/dfu/slip_enc.h"

size_t slip_encoded_size(std::span<const uint8_t> in) {
    size_t n = 1;
    for (uint8_t b : in) n += (b == kSlipEnd || b == kSlipEsc) ? 2 : 1;
    return n;
}

size_t slip_encode(std::span<const uint8_t> in, std::span<uint8_t> out) {
    // Checked before the first write, so a refused packet leaves `out` untouched. For example 01
    // C0 needs four bytes: 01 DB DC C0.
    if (slip_encoded_size(in) > out.size()) return 0;
    size_t n = 0;
    for (uint8_t b : in) {
        if (b == kSlipEnd) {
            out[n++] = kSlipEsc;
            out[n++] = kSlipEscEnd;
        } else if (b == kSlipEsc) {
            out[n++] = kSlipEsc;
            out[n++] = kSlipEscEsc;
        } else {
            out[n++] = b;
        }
    }
    out[n++] = kSlipEnd;
    return n;
}

SlipDecode slip_decode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& length, size_t& used) {
    length = 0;
    used = 0;
    bool escaped = false;
    for (size_t i = 0; i < in.size(); ++i) {
        uint8_t b = in[i];
        if (escaped) {
            escaped = false;
            if (b == kSlipEscEnd)
                b = kSlipEnd;
            else if (b == kSlipEscEsc)
                b = kSlipEsc;
            else
                return SlipDecode::BAD_ESCAPE;
        } else if (b == kSlipEnd) {
            used = i + 1;
            return SlipDecode::COMPLETE;
        } else if (b == kSlipEsc) {
            escaped = true;
            continue;
        }
        // Only a byte about to be stored is checked, so a packet that fills `out` exactly still
        // completes at its END.
        if (length == out.size()) return SlipDecode::TOO_LONG;
        out[length++] = b;
    }
    return SlipDecode::INCOMPLETE;
}
