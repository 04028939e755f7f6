// The DFU package: its manifest matched against fixed token patterns, and its images sent to the
// BLE chip one DFU session each, in the order the chip needs them.
// Results: 0 success, 1 failure, 2 an offset or CRC mismatch (the error text logged).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class DfuZip;

inline constexpr int kManifestTokensMax = 30;
inline constexpr size_t kDfuImagesMax = 3;

enum class DfuImageType : uint8_t {
    NONE = 0,
    APPLICATION = 1,
    BOOTLOADER = 2,
    SOFTDEVICE = 3,
    SOFTDEVICE_BOOTLOADER = 4,
};

struct DfuImage {
    DfuImageType type = DfuImageType::NONE;
    std::string bin_file;
    std::string dat_file;
};

struct DfuManifest {
    size_t declared = 0;  // images the manifest object says it holds
    size_t count = 0;
    std::array<DfuImage, kDfuImagesMax> images{};

    // The image of `type`, nullptr when the package has none.
    const DfuImage* find(DfuImageType type) const;
};

// Pure: tokenises `json` and matches it; 0 and the manifest, or 1 and the error text in `error`.
int dfu_parse_manifest(std::string_view json, DfuManifest& manifest, std::string& error);

// The images in sending order: SoftDevice+bootloader, SoftDevice, bootloader, application.
inline constexpr std::array<DfuImageType, 4> kDfuSendOrder = {
    DfuImageType::SOFTDEVICE_BOOTLOADER, DfuImageType::SOFTDEVICE, DfuImageType::BOOTLOADER,
    DfuImageType::APPLICATION};

// What a package that passed its check holds, or why it did not pass.
struct DfuPackageCheck {
    struct Image {
        DfuImageType type = DfuImageType::NONE;
        std::string bin_file;
        size_t bin_bytes = 0;
        std::string dat_file;
        size_t dat_bytes = 0;
        uint32_t fw_version = 0;  // from its init packet
    };
    bool has_application = false;
    uint32_t app_version = 0;  // the new application's version, from its init packet
    std::vector<Image> images;  // in sending order
    std::string error;          // the refusal, as it is logged
};

// The check of an open package, logging nothing: 0, or 1 with the reason in out.error.
int dfu_check_zip(DfuZip& zip, DfuPackageCheck& out);
// Opens the package at the box path `package` and checks it whole without touching the chip: the
// manifest, every image's entries read to their end (the zip CRCs), a non-empty init packet that
// parses, names the manifest's image type and announces the image's own size. 0 and what it holds,
// or 1 with the reason logged (the same texts the transfer gives).
int dfu_check_package(const char* package, DfuPackageCheck& out);

// Reads the package at the box path `package` and sends its images over the open SLIP port.
int dfu_send_package(const char* package);
// Sends one image of an open package.
int dfu_send_object(DfuZip& zip, const DfuImage& image);
