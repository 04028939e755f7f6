/*
 * Checks a DFU zip package and sends its images to the chip over the serial port. The manifest is
 * split into jsmn tokens and matched against fixed token patterns, which yields the file names of
 * each image; the init packet is then compared with the manifest and the binary. Sending runs this
 * whole check first, then opens the package again and follows kDfuSendOrder. Errors travel as a
 * code with a text beside it: the inner helpers fill in the text, and the functions above them log
 * it.
 */
#include "update/dfu/dfu.h"

#define JSMN_STATIC
#include <jsmn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "update/dfu/delay_connect.h"
#include "update/dfu/dfu_serial.h"
#include "update/dfu/init_packet.h"
#include "update/dfu/logging.h"
#include "update/dfu/zip.h"

namespace {

constexpr const char* kManifestEntry = "manifest.json";
constexpr const char* kCannotOpenZip = "Cannot open ZIP package file!";

// Where a matched string value goes.
enum class Store : uint8_t { NOTHING, BIN_NAME, DAT_NAME };

// A pattern lists tokens flat in jsmn's order, which is document order with each object or key
// ahead of its contents, so matching needs no recursion.
struct TokenPattern {
    jsmntype_t type;
    int size;          // children: members of an object, 1 for a key, 0 for a value
    const char* text;  // the string it must be, or nullptr
    Store store;
};

constexpr TokenPattern key(const char* text) { return {JSMN_STRING, 1, text, Store::NOTHING}; }
constexpr TokenPattern object(int members) { return {JSMN_OBJECT, members, nullptr, Store::NOTHING}; }
constexpr TokenPattern value(Store store) { return {JSMN_STRING, 0, nullptr, store}; }
constexpr TokenPattern kPrimitive{JSMN_PRIMITIVE, 0, nullptr, Store::NOTHING};

constexpr std::array kManifestPattern = {object(1), key("manifest")};
constexpr std::array kOneImagePattern = {object(1)};
constexpr std::array kTwoImagesPattern = {object(2)};

// Member order and count are part of the pattern: dat_file ahead of bin_file, or a third member,
// does not match.
constexpr std::array kApplicationPattern = {key("application"), object(2), key("bin_file"), value(Store::BIN_NAME),
                                            key("dat_file"),     value(Store::DAT_NAME)};
constexpr std::array kBootloaderPattern = {key("bootloader"), object(2), key("bin_file"), value(Store::BIN_NAME),
                                           key("dat_file"),    value(Store::DAT_NAME)};
constexpr std::array kSoftdevicePattern = {key("softdevice"), object(2), key("bin_file"), value(Store::BIN_NAME),
                                           key("dat_file"),    value(Store::DAT_NAME)};
// Twelve tokens in all. The two sizes must be present as primitives, but their values are not
// kept.
constexpr std::array kSoftdeviceBootloaderPattern = {
    key("softdevice_bootloader"), object(3),  key("bin_file"),
    value(Store::BIN_NAME),       key("dat_file"), value(Store::DAT_NAME),
    key("info_read_only_metadata"), object(2), key("bl_size"),
    kPrimitive,                   key("sd_size"), kPrimitive};

struct ImagePattern {
    DfuImageType type;
    std::span<const TokenPattern> tokens;
};
// Tried in this order; the first that matches names the image.
const std::array<ImagePattern, 4> kImagePatterns = {{
    {DfuImageType::APPLICATION, kApplicationPattern},
    {DfuImageType::BOOTLOADER, kBootloaderPattern},
    {DfuImageType::SOFTDEVICE, kSoftdevicePattern},
    {DfuImageType::SOFTDEVICE_BOOTLOADER, kSoftdeviceBootloaderPattern},
}};

// Token offsets index into json, so the text must outlive this object and the views it returns.
struct Tokens {
    std::string_view json;
    std::span<const jsmntok_t> tokens;

    std::string_view text(const jsmntok_t& t) const {
        if (t.start < 0 || t.end < t.start || static_cast<size_t>(t.end) > json.size()) return {};
        return json.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start));
    }

    // True when `pattern` matches at `at`; stores the named values into `image` and moves `at` past it.
    bool match(std::span<const TokenPattern> pattern, size_t& at, DfuImage* image) const {
        // The position is checked first, because the unsigned subtraction would wrap if it were
        // past the end.
        if (at > tokens.size() || tokens.size() - at < pattern.size()) return false;
        for (size_t i = 0; i < pattern.size(); ++i) {
            const jsmntok_t& t = tokens[at + i];
            const TokenPattern& p = pattern[i];
            if (t.type != p.type || t.size != p.size) return false;
            if (p.text && text(t) != p.text) return false;
        }
        // Names are stored and the position moves only after the whole pattern has matched, so a
        // failed attempt leaves both untouched and the next pattern can start from the same token.
        if (image) {
            for (size_t i = 0; i < pattern.size(); ++i) {
                if (pattern[i].store == Store::BIN_NAME) image->bin_file = text(tokens[at + i]);
                if (pattern[i].store == Store::DAT_NAME) image->dat_file = text(tokens[at + i]);
            }
        }
        at += pattern.size();
        return true;
    }
};

int fail(std::string& error, const char* text) {
    error = text;
    return kDfuFailed;
}

std::span<const uint8_t> bytes(const std::vector<uint8_t>& v) { return v; }

const char* announcement(DfuImageType type) {
    switch (type) {
        case DfuImageType::SOFTDEVICE_BOOTLOADER: return "Sending SoftDevice+Bootloader image.";
        case DfuImageType::SOFTDEVICE: return "Sending SoftDevice image.";
        case DfuImageType::BOOTLOADER: return "Sending Bootloader image.";
        case DfuImageType::APPLICATION: return "Sending Application image.";
        case DfuImageType::NONE: break;
    }
    return "";
}

// The init packet's image type for a manifest's image.
uint32_t init_type(DfuImageType type) {
    // These are the numbers check_image compares with init->type. NONE gives UINT32_MAX, which
    // matches none of the four.
    switch (type) {
        case DfuImageType::APPLICATION: return 0;
        case DfuImageType::SOFTDEVICE: return 1;
        case DfuImageType::BOOTLOADER: return 2;
        case DfuImageType::SOFTDEVICE_BOOTLOADER: return 3;
        case DfuImageType::NONE: break;
    }
    return UINT32_MAX;
}

// The reason of a refusal, formatted as the log line that tells it.
int refused(std::string& error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 511 characters is cut, so long file names shorten the message without overrunning
// the buffer.
int refused(std::string& error, const char* fmt, ...) {
    std::array<char, 512> text{};
    va_list args;
    va_start(args, fmt);
    vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    error = text.data();
    return kDfuFailed;
}

// The box logs every refusal it finds.
int logged(int err, const std::string& error) {
    // Hands the code back so it can wrap a call. The text is taken by reference, so in
    // logged(read_image(..., error), error) it is read here, after the inner call has filled it.
    if (err != kDfuOk) dfu_error("%s", error.c_str());
    return err;
}

// Reads and parses the manifest of an open package.
int read_manifest(DfuZip& zip, DfuManifest& manifest, std::string& error) {
    std::vector<uint8_t> json;
    switch (zip.read(kManifestEntry, json)) {
        case DfuZip::Read::OK: break;
        case DfuZip::Read::CANNOT_OPEN: return fail(error, "Cannot open package manifest file!");
        case DfuZip::Read::CANNOT_READ: return fail(error, "Cannot read package manifest file!");
    }
    return dfu_parse_manifest({reinterpret_cast<const char*>(json.data()), json.size()}, manifest, error);
}

// Reads one image's init packet and binary.
int read_image(DfuZip& zip, const DfuImage& image, std::vector<uint8_t>& dat, std::vector<uint8_t>& bin,
               std::string& error) {
    switch (zip.read(image.dat_file, dat)) {
        case DfuZip::Read::OK: break;
        case DfuZip::Read::CANNOT_OPEN: return fail(error, "Cannot open package DAT file!");
        case DfuZip::Read::CANNOT_READ: return fail(error, "Cannot read package DAT file!");
    }
    switch (zip.read(image.bin_file, bin)) {
        case DfuZip::Read::OK: break;
        case DfuZip::Read::CANNOT_OPEN: return fail(error, "Cannot open package BIN file!");
        case DfuZip::Read::CANNOT_READ: return fail(error, "Cannot read package BIN file!");
    }
    return kDfuOk;
}

// One image as the chip will judge it, before the chip sees any of it.
int check_image(const DfuImage& image, std::span<const uint8_t> dat, std::span<const uint8_t> bin,
                DfuPackageCheck& out, std::string& error) {
    // Empty files are refused before the parse; then the init packet must be readable, carry the
    // manifest's image type and announce the binary's exact size. For an application entry,
    // init->type has to be 0.
    if (dat.empty()) return fail(error, "Invalid init packet!");
    if (bin.empty()) return fail(error, "Invalid firmware data!");
    const std::optional<DfuInitInfo> init = dfu_parse_init_packet(dat);
    if (!init) return refused(error, "Cannot parse package init packet %s!", image.dat_file.c_str());
    if (init->type != init_type(image.type))
        return refused(error, "Init packet %s is for image type %u, the manifest names %u!", image.dat_file.c_str(),
                       init->type, init_type(image.type));
    // A chip told to expect more than it gets waits in its bootloader for the rest.
    if (init->total() != bin.size())
        return refused(error, "Init packet %s announces %llu bytes, %s holds %zu!", image.dat_file.c_str(),
                       static_cast<unsigned long long>(init->total()), image.bin_file.c_str(), bin.size());
    if (init->has_application()) {
        out.has_application = true;
        out.app_version = init->fw_version;
    }
    // Reached only when the checks above have passed, so after a refusal out.images lists just the
    // images accepted before it.
    out.images.push_back({image.type, image.bin_file, bin.size(), image.dat_file, dat.size(), init->fw_version});
    return kDfuOk;
}

}  // namespace

// Looks only at the first count entries, the ones the parse filled. The pointer leads into this
// manifest and lasts no longer than it; null means the manifest does not name the type.
const DfuImage* DfuManifest::find(DfuImageType type) const {
    for (size_t i = 0; i < count; ++i)
        if (images[i].type == type) return &images[i];
    return nullptr;
}

// Walks the tokens once, front to back. An application-only manifest gives 9 tokens:
// kManifestPattern takes the position from 0 to 2, kOneImagePattern to 3, and the six tokens of
// kApplicationPattern to 9, the end. After a failure the manifest may be partly filled.
int dfu_parse_manifest(std::string_view json, DfuManifest& manifest, std::string& error) {
    manifest = {};
    std::array<jsmntok_t, kManifestTokensMax> storage{};
    jsmn_parser parser;
    jsmn_init(&parser);
    // Negative on malformed or incomplete JSON and when the tokens outgrow storage; otherwise the
    // number of tokens used. Empty input gives 0 and is refused by the first match below.
    const int n = jsmn_parse(&parser, json.data(), json.size(), storage.data(), storage.size());
    if (n < 0) {
        std::array<char, 64> text{};
        snprintf(text.data(), text.size(), "Cannot parse package manifest json (%d)!", n);
        return fail(error, text.data());
    }
    const Tokens tokens{json, std::span(storage).first(static_cast<size_t>(n))};
    size_t at = 0;
    if (!tokens.match(kManifestPattern, at, nullptr)) return fail(error, "Cannot get json manifest object!");
    // The object's member count is the number of images declared; anything but one or two is
    // refused. A failed match does not move the position, so the second pattern tries the same
    // token.
    if (tokens.match(kOneImagePattern, at, nullptr))
        manifest.declared = 1;
    else if (tokens.match(kTwoImagesPattern, at, nullptr))
        manifest.declared = 2;
    else
        return fail(error, "Cannot get json number of DFU images!");

    while (at < tokens.tokens.size()) {
        // Each pass uses up 6 or 12 tokens or returns, so the loop ends.
        DfuImage image;
        bool found = false;
        for (const ImagePattern& p : kImagePatterns) {
            if (tokens.match(p.tokens, at, &image)) {
                image.type = p.type;
                found = true;
                break;
            }
        }
        if (!found) return fail(error, "Cannot find json DFU image object!");
        if (manifest.count == manifest.images.size()) return fail(error, "No data storage for json DFU image object!");
        manifest.images[manifest.count++] = std::move(image);
    }
    // The images found have to agree with the number declared at the top of the object.
    if (at != tokens.tokens.size() || manifest.count != manifest.declared)
        return fail(error, "Incoherent json object structure detected!");
    return kDfuOk;
}

// Takes the images in the order they would be sent and stops at the first refusal, leaving its
// reason in out.error. Nothing is logged here; dfu_check_package does that.
int dfu_check_zip(DfuZip& zip, DfuPackageCheck& out) {
    out = {};
    DfuManifest manifest;
    if (int err = read_manifest(zip, manifest, out.error); err != kDfuOk) return err;
    for (DfuImageType type : kDfuSendOrder) {
        const DfuImage* image = manifest.find(type);
        if (!image) continue;
        std::vector<uint8_t> dat;
        std::vector<uint8_t> bin;
        if (int err = read_image(zip, *image, dat, bin, out.error); err != kDfuOk) return err;
        if (int err = check_image(*image, dat, bin, out, out.error); err != kDfuOk) return err;
    }
    return kDfuOk;
}

int dfu_check_package(const char* package, DfuPackageCheck& out) {
    // Reset here as well, since a package that does not open returns before dfu_check_zip runs.
    out = {};
    std::unique_ptr<DfuZip> zip = DfuZip::open(package);
    if (!zip) {
        out.error = kCannotOpenZip;
        dfu_error("%s", kCannotOpenZip);
        return kDfuFailed;
    }
    const int err = dfu_check_zip(*zip, out);
    return logged(err, out.error);
}

int dfu_send_object(DfuZip& zip, const DfuImage& image) {
    std::vector<uint8_t> dat;
    std::vector<uint8_t> bin;
    std::string error;
    // Both files are read before the port is opened, so an unreadable package entry never touches
    // the serial line.
    if (int err = logged(read_image(zip, image, dat, bin, error), error); err != kDfuOk) return err;
    if (int err = dfu_serial_open(); err != kDfuOk) return err;
    // The init packet goes first: it describes the firmware, and the chip needs it before the data
    // it announces.
    if (int err = dfu_serial_send_init_packet(bytes(dat)); err != kDfuOk) return err;
    if (int err = dfu_serial_send_firmware(bytes(bin)); err != kDfuOk) return err;
    return dfu_serial_close();
}

int dfu_send_package(const char* package) {
    // Nothing reaches the chip from a package that does not hold together.
    DfuPackageCheck check;
    if (int err = dfu_check_package(package, check); err != kDfuOk) return err;
    // The check used its own handle, now closed, so the package is opened and its manifest read a
    // second time; dfu_send_object reads the images again too.
    std::unique_ptr<DfuZip> zip = DfuZip::open(package);
    if (!zip) {
        dfu_error("%s", kCannotOpenZip);
        return kDfuFailed;
    }
    DfuManifest manifest;
    std::string error;
    if (int err = logged(read_manifest(*zip, manifest, error), error); err != kDfuOk) return err;
    for (DfuImageType type : kDfuSendOrder) {
        const DfuImage* image = manifest.find(type);
        if (!image) continue;
        dfu_info(0, "%s", announcement(type));
        // Stops at the first failure, so no later image is sent after one that did not go through.
        if (int err = dfu_send_object(*zip, *image); err != kDfuOk) return err;
        // With two images, the chip restarts into its new bootloader before it takes the next one.
        if (manifest.count == 2 && type != DfuImageType::APPLICATION) delay_connect(kDfuImagePauseS);
    }
    return kDfuOk;
}
