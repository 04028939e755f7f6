// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final
// complement), as the BLE chip's DFU bootloader computes it over the objects it receives.
#pragma once

#include <cstdint>
#include <span>

// Continues from `previous` (the result of an earlier call; 0 starts from scratch), so an image sent
// in pieces has the CRC of the whole.
uint32_t crc32_compute(std::span<const uint8_t> data, uint32_t previous = 0);
