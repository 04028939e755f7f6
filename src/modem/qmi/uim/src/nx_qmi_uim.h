// SIM card service: transparent reads of elementary files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nx {

// Transparent read (message 0x20) of EF `file` under the folder path (e.g. 3F00, 7FFF): its raw bytes.
std::optional<std::vector<uint8_t>> uim_read_transparent(std::span<const uint16_t> path, uint16_t file);

}  // namespace nx
