// BLE DFU packages and responses: zip bytes through the package reader and the check the box makes
// before it touches the chip (manifest patterns, entries, init packets against images); manifest
// text alone; init packets alone; SLIP-framed responses through the decoder and the checks.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/dfu/crc32.h"
#include "update/dfu/dfu.h"
#include "update/dfu/dfu_serial.h"
#include "update/dfu/init_packet.h"
#include "update/dfu/logging.h"
#include "update/dfu/slip_enc.h"
#include "update/dfu/uart_slip.h"
#include "update/dfu/zip.h"

namespace {

// The first byte picks the path, the rest is its input.
enum class Path : uint8_t { PACKAGE, MANIFEST, RESPONSE, INIT_PACKET, PACKAGE_CHECK };
constexpr uint8_t kPaths = 5;

void check_manifest(std::string_view json) {
    DfuManifest m;
    std::string error;
    if (dfu_parse_manifest(json, m, error) != 0) {
        if (error.empty()) abort();  // every refusal names its reason
        return;
    }
    if (!error.empty() || m.count == 0 || m.count != m.declared || m.count > kDfuImagesMax) abort();
}

void package(std::span<const uint8_t> bytes) {
    std::unique_ptr<DfuZip> zip = DfuZip::open_bytes(bytes);
    if (!zip) return;
    std::vector<uint8_t> json;
    if (zip->read("manifest.json", json) != DfuZip::Read::OK) return;
    if (json.size() > kDfuEntryMax) abort();
    const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    check_manifest(text);
    DfuManifest m;
    std::string error;
    if (dfu_parse_manifest(text, m, error) != 0) return;
    for (DfuImageType type : kDfuSendOrder) {
        const DfuImage* image = m.find(type);
        if (!image) continue;
        std::vector<uint8_t> dat, bin;
        if (zip->read(image->dat_file, dat) != DfuZip::Read::OK) continue;
        if (zip->read(image->bin_file, bin) != DfuZip::Read::OK) continue;
        if (dat.size() > kDfuEntryMax || bin.size() > kDfuEntryMax) abort();
        // The objects the image is cut into carry the CRC of the whole image.
        const uint32_t whole = crc32_compute(bin);
        uint32_t running = 0;
        for (size_t at = 0; at < bin.size(); at += 4096)
            running = crc32_compute(std::span(bin).subspan(at, std::min<size_t>(4096, bin.size() - at)), running);
        if (running != whole) abort();
    }
}

void init_packet(std::span<const uint8_t> bytes) {
    const std::optional<DfuInitInfo> info = dfu_parse_init_packet(bytes);
    if (!info) return;
    if (info->total() == 0 || info->type > kDfuInitTypeMax) abort();
    if (info->total() != uint64_t{info->sd_size} + info->bl_size + info->app_size) abort();
}

// The check the box makes before the switch, on the package as a file (the way the job has it):
// a package it passes holds images whose init packets announce exactly their sizes.
void package_check(std::span<const uint8_t> bytes) {
    static const std::string root = [] {
        const std::string dir = std::filesystem::temp_directory_path().string() + "/dfu_fuzz." + std::to_string(getpid());
        std::filesystem::create_directories(dir + "/iot/conf");
        setenv("VELORA_ROOT", dir.c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(std::filesystem::temp_directory_path().string() + "/dfu_fuzz." +
                                                     std::to_string(getpid())); });
        return dir;
    }();
    const std::string path = root + "/iot/conf/ble_dfu_package.zip";
    if (FILE* f = fopen(path.c_str(), "wb")) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    dfu_clear_error();
    DfuPackageCheck check;
    const int r = dfu_check_package("/iot/conf/ble_dfu_package.zip", check);
    if (r != 0 && r != 1) abort();
    if ((r == 0) != dfu_last_error().empty()) abort();  // every refusal names its reason
    if (r != 0) return;
    // Passed: every image the transfer will send reads whole and is announced with its own size.
    std::unique_ptr<DfuZip> zip = DfuZip::open_bytes(bytes);
    if (!zip) abort();
    std::vector<uint8_t> json;
    if (zip->read("manifest.json", json) != DfuZip::Read::OK) abort();
    DfuManifest m;
    std::string error;
    if (dfu_parse_manifest({reinterpret_cast<const char*>(json.data()), json.size()}, m, error) != 0) abort();
    for (size_t i = 0; i < m.count; ++i) {
        std::vector<uint8_t> dat, bin;
        if (zip->read(m.images[i].dat_file, dat) != DfuZip::Read::OK) abort();
        if (zip->read(m.images[i].bin_file, bin) != DfuZip::Read::OK) abort();
        const std::optional<DfuInitInfo> info = dfu_parse_init_packet(dat);
        if (!info || info->total() != bin.size()) abort();
    }
}

void response(std::span<const uint8_t> bytes) {
    // As the receiver sees the line: at most one SLIP buffer, decoded into the response buffer.
    const std::span<const uint8_t> line = bytes.first(std::min(bytes.size(), kSlipBufferSize));
    std::array<uint8_t, kDfuResponseMax> rsp{};
    size_t length = 0, used = 0;
    const SlipDecode d = slip_decode(line, rsp, length, used);
    if (length > rsp.size() || used > line.size()) abort();
    if (d != SlipDecode::COMPLETE) return;
    const std::span<const uint8_t> got = std::span(rsp).first(length);
    for (DfuOp op : {DfuOp::PING, DfuOp::RECEIPT_NOTIF_SET, DfuOp::MTU_GET, DfuOp::OBJECT_SELECT,
                     DfuOp::OBJECT_CREATE, DfuOp::CRC_GET, DfuOp::OBJECT_EXECUTE}) {
        std::string error;
        const int r = dfu_check_response(got, op, error);
        if ((r == 0) != error.empty()) abort();
        if (r == 0 && got.size() >= 11) (void)(dfu_get_u32(got, 3) + dfu_get_u32(got, 7));
    }
    // What the box encodes, it decodes to the same bytes.
    std::vector<uint8_t> encoded(slip_encoded_size(got));
    if (slip_encode(got, encoded) != encoded.size()) abort();
    std::vector<uint8_t> back(got.size());
    size_t back_length = 0, back_used = 0;
    if (slip_decode(encoded, back, back_length, back_used) != SlipDecode::COMPLETE || back_length != got.size() ||
        back_used != encoded.size() || !std::equal(back.begin(), back.end(), got.begin()))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    switch (static_cast<Path>(data[0] % kPaths)) {
        case Path::PACKAGE: package(rest); break;
        case Path::MANIFEST: check_manifest({reinterpret_cast<const char*>(rest.data()), rest.size()}); break;
        case Path::RESPONSE: response(rest); break;
        case Path::INIT_PACKET: init_packet(rest); break;
        case Path::PACKAGE_CHECK: package_check(rest); break;
    }
    return 0;
}
