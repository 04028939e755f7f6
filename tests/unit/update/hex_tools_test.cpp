// The HEX loader against files made by real tools (binutils objcopy, srecord's srec_cat) from known
// binaries at each target's window, and against a real toolchain image with data below the windows.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "hex_records.h"
#include "sandbox.h"
#include "update/hex_image.h"

namespace {

using namespace hex_test;
using velora_test::Sandbox;

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

int run(const std::string& command) {
    const int st = std::system(command.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string hex_address(uint32_t a) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%X", a);
    return buf;
}

// Turns a byte-addressed HEX file into the word-addressed form of the RM18: every address halved,
// the records re-emitted with extended-address records where the upper half changes.
std::string to_word_addresses(const std::string& byte_hex) {
    std::istringstream in(byte_hex);
    std::string line, out;
    uint32_t upper = 0, emitted_upper = 0xFFFFFFFF;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 11 || line[0] != ':') continue;
        const uint32_t n = static_cast<uint32_t>(std::stoul(line.substr(1, 2), nullptr, 16));
        const uint32_t addr = static_cast<uint32_t>(std::stoul(line.substr(3, 4), nullptr, 16));
        const uint32_t type = static_cast<uint32_t>(std::stoul(line.substr(7, 2), nullptr, 16));
        Bytes data;
        for (uint32_t k = 0; k < n; ++k) data.push_back(static_cast<uint8_t>(std::stoul(line.substr(9 + 2 * k, 2), nullptr, 16)));
        if (type == 0x04) {
            upper = static_cast<uint32_t>(data[0] << 8 | data[1]) << 16;
        } else if (type == 0x00) {
            const uint32_t word = (upper + addr) / 2;
            if ((word >> 16) != emitted_upper) {
                emitted_upper = word >> 16;
                out += ext(static_cast<uint16_t>(emitted_upper)) + "\r\n";
            }
            out += record(0x00, static_cast<uint16_t>(word & 0xFFFF), data) + "\r\n";
        }
    }
    return out + eof() + "\r\n";
}

struct ToolCase {
    HexTarget target;
    const char* tool;  // "objcopy" or "srec_cat"
    size_t length;     // bytes of firmware from the window start
};

// The image the loader must build from `firmware` placed at the window start.
Bytes expected_image(const HexImageLayout& layout, const Bytes& firmware) {
    Bytes image(layout.image_bytes, 0xFF);
    std::copy(firmware.begin(), firmware.end(), image.begin());
    return image;
}

TEST(HexTools, ImagesFromRealToolsLoadAtEachWindow) {
    if (!have("objcopy") || !have("srec_cat")) GTEST_SKIP() << "objcopy (binutils) and srec_cat (srecord) are needed";
    Sandbox box;
    const ToolCase cases[] = {
        {HexTarget::RM18, "srec_cat", 0x1BFFC},  // the whole CRC range
        {HexTarget::RM72, "objcopy", 0x20001},   // an odd length: the last record has an odd byte count
        {HexTarget::HX52, "objcopy", 0x38FFC},
        {HexTarget::HX61, "srec_cat", 0x12345},
        {HexTarget::HX65, "objcopy", 0x3BFFC},
        {HexTarget::GD32, "srec_cat", 0x1BFFC},
    };
    for (const ToolCase& c : cases) {
        const HexImageLayout& layout = hex_image_layout(c.target);
        SCOPED_TRACE(layout.name);
        const Bytes firmware = pseudo_firmware(c.length, static_cast<uint32_t>(c.target) + 1);
        const std::string bin = box.path(std::string("/tmp/") + layout.name + ".bin");
        const std::string hex = box.path(std::string("/tmp/") + layout.name + ".hex");
        run("mkdir -p " + box.path("/tmp"));
        write_all(bin, firmware);
        // The RM18 tool output is made at twice the word address and halved afterwards.
        const uint32_t base = layout.word_addresses ? layout.window_first * 2 : layout.window_first;
        const std::string cmd =
            std::string(c.tool) == "objcopy"
                ? "objcopy -I binary -O ihex --change-addresses " + hex_address(base) + " " + bin + " " + hex
                : "srec_cat " + bin + " -binary -offset " + hex_address(base) + " -o " + hex + " -intel -line-length=76";
        ASSERT_EQ(run(cmd), 0) << cmd;
        Bytes file = read_all(hex);
        if (layout.word_addresses) file = bytes_of(to_word_addresses(std::string(file.begin(), file.end())));
        ASSERT_LE(file.size(), layout.read_limit) << "the test file fits the read limit";

        Bytes image(layout.image_bytes, 0);
        const HexLoadResult r = load_hex_image(layout, file, image);
        ASSERT_TRUE(r.complete) << (r.error ? r.error : "silent abort");
        Bytes want = expected_image(layout, firmware);
        // The target checks the image in file order, words high byte first.
        const uint32_t crc = reference_crc(want.data(), layout.crc_bytes);
        for (int i = 0; i < 4; ++i) want[layout.crc_at + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
        if (layout.word_addresses)  // words are kept low byte first
            for (size_t i = 0; i + 1 < firmware.size(); i += 2) std::swap(want[i], want[i + 1]);
        EXPECT_EQ(r.crc, crc);
        ASSERT_EQ(image.size(), want.size());
        size_t first_diff = image.size();
        for (size_t i = 0; i < image.size(); ++i)
            if (image[i] != want[i]) {
                first_diff = i;
                break;
            }
        EXPECT_EQ(first_diff, image.size()) << "images differ first at offset " << first_diff;
    }
}

std::string shared_file(const std::string& rel) { return velora_test::shared_data(rel); }

TEST(HexTools, ARealImageLoadsAboveTheDisplayWindowsAndAbortsForTheStrictTargets) {
    const std::string path = shared_file("hex/baseflight_fy90q.hex");
    const Bytes file = read_all(path);
    if (file.empty()) FAIL() << velora_test::shared_data_missing("hex/baseflight_fy90q.hex");
    if (!have("objcopy")) GTEST_SKIP() << "objcopy (binutils) is needed";
    Sandbox box;
    run("mkdir -p " + box.path("/tmp"));
    const std::string flat = box.path("/tmp/flat.bin");
    // The reference: the toolchain's own conversion, from 0x08000000 on.
    ASSERT_EQ(run("objcopy -I ihex -O binary " + path + " " + flat), 0);
    const Bytes bin = read_all(flat);
    ASSERT_EQ(bin.size(), 40584u);

    for (HexTarget t : {HexTarget::HX52, HexTarget::HX61, HexTarget::HX65}) {
        const HexImageLayout& layout = hex_image_layout(t);
        SCOPED_TRACE(layout.name);
        Bytes image(layout.image_bytes, 0);
        const HexLoadResult r = load_hex_image(layout, file, image);
        ASSERT_TRUE(r.complete) << (r.error ? r.error : "");
        EXPECT_GT(r.skipped, 0u) << "the records below the window are skipped";
        const size_t skip = layout.window_first - 0x08000000;
        // The file's records are 16 bytes on 16-byte boundaries, so everything from the window
        // start on is copied and nothing below it.
        size_t first_diff = bin.size();
        for (size_t off = 0; off + skip < bin.size(); ++off)
            if (image[off] != bin[off + skip]) {
                first_diff = off;
                break;
            }
        EXPECT_EQ(first_diff, bin.size()) << "differs from the toolchain's flat image at offset " << first_diff;
        for (size_t off = bin.size() - skip; off < layout.crc_at; ++off) ASSERT_EQ(image[off], 0xFF) << off;
        EXPECT_EQ(r.crc, reference_image_crc(layout, image));
    }
    for (HexTarget t : {HexTarget::GD32, HexTarget::RM72, HexTarget::RM18}) {
        const HexImageLayout& layout = hex_image_layout(t);
        SCOPED_TRACE(layout.name);
        Bytes image(layout.image_bytes, 0);
        const HexLoadResult r = load_hex_image(layout, file, image);
        EXPECT_FALSE(r.complete) << "data below the window aborts the load";
        EXPECT_EQ(r.records, 0u);
        if (t == HexTarget::RM18)
            EXPECT_STREQ(r.error, "Unexpected address range in HEX file \r");
        else
            EXPECT_EQ(r.error, nullptr);
        EXPECT_TRUE(std::all_of(image.begin(), image.begin() + static_cast<long>(layout.image_bytes),
                                [](uint8_t b) { return b == 0xFF; }))
            << "nothing copied, no CRC";
    }
}

}  // namespace
