#pragma once

#include <cstdint>
#include <span>

int NX_SIM_GetIMSI(char* out, int size);
int NX_SIM_GetICCID(char* out, int size);

// Decoders of the raw SIM files, exposed for their tests. Both write NUL-terminated text cut to `size`
// and return its length.
// EF IMSI: the length byte is skipped; the first digit is the high nibble of byte 1, then low and high
// nibble of each following byte, up to a 0xFF byte (or a filler nibble).
int nx_sim_decode_imsi(std::span<const uint8_t> ef, char* out, int size);
// EF ICCID: two hexadecimal digits per byte, low nibble first (a filler shows as "F"), up to a 0xFF byte
// or a full buffer.
int nx_sim_decode_iccid(std::span<const uint8_t> ef, char* out, int size);
