// The init packet of a DFU image: the protobuf command the chip executes before it takes the image,
// read for what the box must check before it touches the chip (the image type, the sizes the image
// must have, the version the new application reports). A plain or a signed command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

struct DfuInitInfo {
    uint32_t fw_version = 0;
    uint32_t type = 0;  // 0 application, 1 SoftDevice, 2 bootloader, 3 SoftDevice+bootloader
    uint32_t sd_size = 0;
    uint32_t bl_size = 0;
    uint32_t app_size = 0;
    // The image's whole size; 64 bits, so that no sum of three sizes wraps.
    uint64_t total() const { return uint64_t{sd_size} + bl_size + app_size; }
    bool has_application() const { return type == 0; }
};

inline constexpr uint32_t kDfuInitTypeMax = 3;

// Pure: the sizes, type and version of `packet`; nullopt when it is no init command, announces no
// bytes or an unknown image type.
std::optional<DfuInitInfo> dfu_parse_init_packet(std::span<const uint8_t> packet);
