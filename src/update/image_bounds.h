// The largest file each update target takes, so that a download announced larger is refused
// before its body is read. A HEX file can be no larger than its loader reads (the end record of a
// larger one is never reached); the box library is bounded by kLibraryImageMax; a DFU package holds
// at most the chip's whole flash, plus init packets, manifest and zip headers.
#pragma once

#include <cstddef>
#include <string_view>

#include "update/dfu/zip.h"
#include "update/hex_image.h"
#include "update/zirko_opencpu.h"

inline constexpr const char* kBleDfuPackage = "/iot/conf/ble_dfu_package.zip";
inline constexpr size_t kDfuPackageMax = kDfuEntryMax + 64 * 1024;

// The bound for the download file `file` (a box path); 0 for a file that is no update target's.
constexpr size_t max_image_bytes(std::string_view file) {
    for (const HexImageLayout& layout : kHexImageLayouts)
        if (file == layout.file) return layout.read_limit;
    if (file == kLibVelora || file == kLibVeloraEx) return kLibraryImageMax;
    if (file == kBleDfuPackage) return kDfuPackageMax;
    return 0;
}

static_assert(max_image_bytes("/iot/conf/GD32.hex") == 307200);
static_assert(max_image_bytes("/iot/conf/HX61_CAN.hex") == 716800);
static_assert(max_image_bytes("/iot/lib/libVeloraEx.so") == kLibraryImageMax);
static_assert(max_image_bytes("/iot/conf/other.bin") == 0);
