// The package side of the BLE update: the manifest's token patterns and their error texts, the real
// packages' manifests, and packages the box cannot read failing with their text instead of crashing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dfu_chip_peer.h"
#include "sandbox.h"
#include "update/dfu/dfu.h"
#include "update/dfu/logging.h"
#include "update/dfu/zip.h"

namespace {

using namespace dfu_test;

// Each fragment is one member of the manifest object, without outer braces, so a test can join
// several with "," and hand them to `manifest()`. `bin_file` stands before `dat_file` because the
// patterns depend on order: the `dat_before_bin` case has the same two names swapped and is
// refused.
const std::string kApp = R"("application":{"bin_file":"app.bin","dat_file":"app.dat"})";
const std::string kBoot = R"("bootloader":{"bin_file":"bl.bin","dat_file":"bl.dat"})";
const std::string kSd = R"("softdevice":{"bin_file":"sd.bin","dat_file":"sd.dat"})";
// This image also needs its `info_read_only_metadata` object; the `metadata_missing` case leaves
// it out and no pattern matches. Counting each object, key and plain value as a token, this
// fragment is 12 tokens and the plain ones are 6.
const std::string kSdBl =
    R"("softdevice_bootloader":{"bin_file":"sd_bl.bin","dat_file":"sd_bl.dat",)"
    R"("info_read_only_metadata":{"bl_size":24212,"sd_size":153140}})";

// Adds the three outer tokens: the root object, the "manifest" key and its object. Anything
// appended after the returned text lies outside the root object, which is how the cases get more
// images than the manifest declares.
std::string manifest(const std::string& images) { return R"({"manifest":{)" + images + "}}"; }

// `name` becomes part of the gtest name, so it may hold only letters, digits and underscores and
// must be unique in the table.
struct ManifestCase {
    const char* name;
    std::string json;
    const char* error;  // "" when it parses
    // Expected types in the order the images stand in the text. Cases that fail leave it empty,
    // since the images are not looked at then.
    std::vector<DfuImageType> types;
};

class Manifest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(Manifest, MatchesThePatternsInOrder) {
    const ManifestCase& c = GetParam();
    DfuManifest m;
    std::string error;
    // `*c.error` is the first character, so "" gives the terminating NUL and expects 0, the
    // parser's success value. Any text expects 1.
    EXPECT_EQ(dfu_parse_manifest(c.json, m, error), *c.error ? 1 : 0);
    // Also checks the good cases: the error text must still be empty after a successful parse.
    EXPECT_EQ(error, c.error);
    if (*c.error) return;
    // Has to be an ASSERT, because the loop below indexes `c.types` with the parser's own count
    // and would run past its end if that were larger.
    ASSERT_EQ(m.count, c.types.size());
    for (size_t i = 0; i < m.count; ++i) EXPECT_EQ(m.images[i].type, c.types[i]) << i;
}

// One image inside the manifest and three behind it, 3 + 4 * 6 = 27 tokens. That stays within the
// 30-token limit, so the text gets past tokenizing and fails on storage for the fourth image
// instead.
const std::string kFourImages = manifest(kApp) + " " + kBoot + " " + kSd + " " + kApp;

// The table walks through the failure stages. Three combined images make 3 + 3 * 12 = 39 tokens,
// over the limit of 30, hence -1; three plain ones make 21 and fail on the image count instead.
// Text that breaks off gives -3 and a misplaced bracket -2. Empty text is no tokenizer error: it
// fails later, for want of a manifest object.
INSTANTIATE_TEST_SUITE_P(
    Patterns, Manifest,
    ::testing::Values(
        ManifestCase{"application", manifest(kApp), "", {DfuImageType::APPLICATION}},
        ManifestCase{"bootloader", manifest(kBoot), "", {DfuImageType::BOOTLOADER}},
        ManifestCase{"softdevice", manifest(kSd), "", {DfuImageType::SOFTDEVICE}},
        ManifestCase{"softdevice_bootloader", manifest(kSdBl), "", {DfuImageType::SOFTDEVICE_BOOTLOADER}},
        ManifestCase{"two_images", manifest(kApp + "," + kSdBl), "",
                     {DfuImageType::APPLICATION, DfuImageType::SOFTDEVICE_BOOTLOADER}},
        ManifestCase{"dat_before_bin", manifest(R"("application":{"dat_file":"a.dat","bin_file":"a.bin"})"),
                     "Cannot find json DFU image object!", {}},
        ManifestCase{"unknown_image", manifest(R"("firmware":{"bin_file":"a.bin","dat_file":"a.dat"})"),
                     "Cannot find json DFU image object!", {}},
        ManifestCase{"name_not_a_string", manifest(R"("application":{"bin_file":7,"dat_file":"a.dat"})"),
                     "Cannot find json DFU image object!", {}},
        ManifestCase{"metadata_missing", manifest(R"("softdevice_bootloader":{"bin_file":"a","dat_file":"b"})"),
                     "Cannot find json DFU image object!", {}},
        ManifestCase{"not_a_manifest", R"({"manifesto":{"application":{}}})", "Cannot get json manifest object!", {}},
        ManifestCase{"top_level_array", R"(["manifest"])", "Cannot get json manifest object!", {}},
        ManifestCase{"empty_text", "", "Cannot get json manifest object!", {}},
        ManifestCase{"three_images", manifest(kApp + "," + kBoot + "," + kSd), "Cannot get json number of DFU images!", {}},
        ManifestCase{"no_images", R"({"manifest":{}})", "Cannot get json number of DFU images!", {}},
        ManifestCase{"more_images_than_declared", manifest(kApp) + " " + kBoot, "Incoherent json object structure detected!", {}},
        ManifestCase{"a_fourth_image", kFourImages, "No data storage for json DFU image object!", {}},
        ManifestCase{"more_than_30_tokens", manifest(kSdBl + "," + kSdBl + "," + kSdBl), "Cannot parse package manifest json (-1)!", {}},
        ManifestCase{"cut_short", R"({"manifest":{"application":{"bin_file":"a)", "Cannot parse package manifest json (-3)!", {}},
        ManifestCase{"broken", R"({"manifest":]})", "Cannot parse package manifest json (-2)!", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// `find()` looks up by type, not position: the combined image is second in the text but asked for
// first. A type the manifest does not hold gives nullptr.
TEST(ManifestNames, AreKeptPerImage) {
    DfuManifest m;
    std::string error;
    ASSERT_EQ(dfu_parse_manifest(manifest(kApp + "," + kSdBl), m, error), 0) << error;
    // Stops here on nullptr, as the next two lines dereference the result.
    ASSERT_NE(m.find(DfuImageType::SOFTDEVICE_BOOTLOADER), nullptr);
    EXPECT_EQ(m.find(DfuImageType::SOFTDEVICE_BOOTLOADER)->bin_file, "sd_bl.bin");
    EXPECT_EQ(m.find(DfuImageType::SOFTDEVICE_BOOTLOADER)->dat_file, "sd_bl.dat");
    EXPECT_EQ(m.find(DfuImageType::APPLICATION)->bin_file, "app.bin");
    EXPECT_EQ(m.find(DfuImageType::BOOTLOADER), nullptr);
}

// `types[i]` and `bins[i]` describe the same image, in manifest order, so both lists need the same
// length.
struct RealPackage {
    const char* file;
    std::vector<DfuImageType> types;
    std::vector<std::string> bins;
};

class RealManifest : public ::testing::TestWithParam<RealPackage> {};

TEST_P(RealManifest, ParsesFromThePackage) {
    const RealPackage& c = GetParam();
    const std::string path = velora_test::shared_data(std::string("dfu/") + c.file);
    // An absent data file is a failure, not a skip, so a run without the shared packages cannot
    // pass unnoticed. `FAIL()` also leaves the test before the copy.
    if (!std::filesystem::exists(path)) FAIL() << velora_test::shared_data_missing(std::string("dfu/") + c.file);
    velora_test::Sandbox sandbox;
    // The copy goes to the sandbox's path for the file, while `DfuZip::open` below is given the
    // path as the box knows it.
    std::filesystem::copy_file(path, sandbox.path("/iot/conf/p.zip"));
    auto zip = DfuZip::open("/iot/conf/p.zip");
    ASSERT_TRUE(zip);
    std::vector<uint8_t> json;
    ASSERT_EQ(zip->read("manifest.json", json), DfuZip::Read::OK);
    DfuManifest m;
    std::string error;
    // The bytes read from the zip carry no terminating NUL, so the text is passed as pointer and
    // length.
    ASSERT_EQ(dfu_parse_manifest({reinterpret_cast<const char*>(json.data()), json.size()}, m, error), 0) << error;
    ASSERT_EQ(m.count, c.types.size());
    for (size_t i = 0; i < m.count; ++i) {
        EXPECT_EQ(m.images[i].type, c.types[i]);
        EXPECT_EQ(m.images[i].bin_file, c.bins[i]);
        std::vector<uint8_t> bin;
        EXPECT_EQ(zip->read(m.images[i].bin_file, bin), DfuZip::Read::OK);
        // Compares with the same entry taken from the original package through the test helper, so
        // a read that returns OK with wrong or short data is still caught.
        EXPECT_EQ(bin, zip_entry(path, c.bins[i]));
    }
}

// The test name is the first six characters of the file name, "blinky" and "nrf528", which keeps
// the dots out. A further package needs a different six-character start.
INSTANTIATE_TEST_SUITE_P(
    Shared, RealManifest,
    ::testing::Values(RealPackage{"blinky_s140.zip", {DfuImageType::APPLICATION}, {"2017-12-12-dongle-blinky_pca10059_mbr.bin"}},
                      RealPackage{"nrf52840_sdk_17.1_sd_bl_app_3.zip",
                                  {DfuImageType::APPLICATION, DfuImageType::SOFTDEVICE_BOOTLOADER},
                                  {"app.bin", "sd_bl.bin"}}),
    [](const auto& info) { return std::string(info.param.file).substr(0, 6); });

// ---- packages the box cannot read ----------------------------------------------------------------------

// Flips one byte of the stored data of `entry`, so its CRC no longer matches.
void damage_entry(const std::string& path, const Bytes& content) {
    std::string zip = velora_test::read_file(path);
    const std::string needle(content.begin(), content.end());
    // The search is for the raw content, so it works only on entries stored without compression,
    // and it takes the first match in the archive.
    const size_t at = zip.find(needle);
    ASSERT_NE(at, std::string::npos);
    // Only a data byte changes; names, sizes and offsets stay. The entry can therefore still be
    // found, and the failure comes on reading it, which has its own error text.
    zip[at] = static_cast<char>(zip[at] ^ 0xFF);
    velora_test::write_file(path, zip);
}

// `make` gets the real path inside the sandbox and builds the package there. Doing nothing is
// valid too and stands for a package that does not exist.
struct PackageCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* error;
};

class UnreadablePackage : public ::testing::TestWithParam<PackageCase> {};

TEST_P(UnreadablePackage, FailsWithItsText) {
    velora_test::Sandbox sandbox;
    GetParam().make(sandbox.path("/iot/conf/ble_dfu_package.zip"));
    // The last error outlives a call, so it is emptied first; otherwise a text from an earlier
    // case could satisfy the check below.
    dfu_clear_error();
    // No line is open: every case fails before the first request.
    EXPECT_EQ(dfu_send_package("/iot/conf/ble_dfu_package.zip"), 1);
    EXPECT_EQ(dfu_last_error(), GetParam().error);
    // The check alone gives the same reason back, and logs nothing.
    if (auto zip = DfuZip::open("/iot/conf/ble_dfu_package.zip")) {
        // Emptied again, as the send above has just set it. Only then does the empty text at the
        // end show that the check reports through `check.error` alone.
        dfu_clear_error();
        DfuPackageCheck check;
        EXPECT_EQ(dfu_check_zip(*zip, check), 1);
        EXPECT_EQ(check.error, GetParam().error);
        EXPECT_EQ(dfu_last_error(), "");
    }
}

// The init packet is built for 600 bytes, the size of `kBin`, so the two agree and each case fails
// only for the defect it introduces.
const Bytes kBin(600, 0x42);
const Bytes kDat = init_packet(600, 1);

// Cases follow the order in which a package is opened: zip, manifest, DAT, BIN. Each is sound up
// to its own stage, so the expected text also shows that the earlier stages passed.
INSTANTIATE_TEST_SUITE_P(
    Packages, UnreadablePackage,
    ::testing::Values(
        PackageCase{"missing", [](const std::string&) {}, "Cannot open ZIP package file!"},
        PackageCase{"not_a_zip", [](const std::string& p) { velora_test::write_file(p, "PK\x03\x04 not really"); },
                    "Cannot open ZIP package file!"},
        PackageCase{"no_manifest", [](const std::string& p) { write_zip(p, {{"app.bin", kBin}}); },
                    "Cannot open package manifest file!"},
        PackageCase{"manifest_damaged",
                    [](const std::string& p) {
                        write_zip(p, {{"manifest.json", text_bytes(kOneAppManifest)}});
                        damage_entry(p, text_bytes(kOneAppManifest));
                    },
                    "Cannot read package manifest file!"},
        PackageCase{"manifest_not_json", [](const std::string& p) { write_zip(p, {{"manifest.json", text_bytes("[")}}); },
                    "Cannot parse package manifest json (-3)!"},
        PackageCase{"dat_missing",
                    [](const std::string& p) { write_zip(p, {{"manifest.json", text_bytes(kOneAppManifest)}, {"app.bin", kBin}}); },
                    "Cannot open package DAT file!"},
        PackageCase{"bin_missing",
                    [](const std::string& p) { write_zip(p, {{"manifest.json", text_bytes(kOneAppManifest)}, {"app.dat", kDat}}); },
                    "Cannot open package BIN file!"},
        PackageCase{"bin_damaged",
                    [](const std::string& p) {
                        write_zip(p, {{"manifest.json", text_bytes(kOneAppManifest)}, {"app.dat", kDat}, {"app.bin", kBin}});
                        damage_entry(p, kBin);
                    },
                    "Cannot read package BIN file!"},
        PackageCase{"bin_larger_than_the_flash",
                    [](const std::string& p) {
                        // One byte over the limit. The init packet still speaks of 600 bytes, but
                        // that mismatch does not matter: the read of the BIN is refused first.
                        write_zip(p, {{"manifest.json", text_bytes(kOneAppManifest)},
                                      {"app.dat", kDat},
                                      {"app.bin", Bytes(kDfuEntryMax + 1, 0)}});
                    },
                    "Cannot read package BIN file!"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
