// The check of a file for an update target before it is sent: which download file and loader an
// order's target and model lead to, and the downloader's size bounds ahead of the loaders.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "hex_records.h"
#include "sandbox.h"
#include "update/image_bounds.h"
#include "update/update_check.h"

namespace {

using namespace hex_test;

// The same choice of file as in the job tests, seen without running a job. Model bytes with no
// file of their own fall back to one: 2 and 255 give RM18 for the motor, and 2 gives HX65 for the
// display.
TEST(UpdateSubject, TheTargetAndModelPickTheDownloadFileAndTheLoader) {
    struct Case {
        uint8_t target;
        uint8_t model;
        UpdateSubjectKind kind;
        const char* file;
    };
    const Case cases[] = {
        {1, 1, UpdateSubjectKind::HEX, "/iot/conf/RM72.hex"},
        {1, 0, UpdateSubjectKind::HEX, "/iot/conf/RM18.hex"},
        {1, 2, UpdateSubjectKind::HEX, "/iot/conf/RM18.hex"},
        {1, 255, UpdateSubjectKind::HEX, "/iot/conf/RM18.hex"},
        {3, 1, UpdateSubjectKind::NOT_FLASHED, "/iot/conf/HX61_CAN.hex"},
        {3, 3, UpdateSubjectKind::HEX, "/iot/conf/HX52_CAN.hex"},
        {3, 0, UpdateSubjectKind::HEX, "/iot/conf/HX65_CAN.hex"},
        {3, 2, UpdateSubjectKind::HEX, "/iot/conf/HX65_CAN.hex"},
        {6, 0, UpdateSubjectKind::LIBRARY, "/iot/lib/libVelora.so"},
        {7, 0, UpdateSubjectKind::DFU_PACKAGE, "/iot/conf/ble_dfu_package.zip"},
        {8, 0, UpdateSubjectKind::HEX, "/iot/conf/GD32.hex"},
        {8, 1, UpdateSubjectKind::HEX, "/iot/conf/GD32.hex"},
    };
    for (const Case& c : cases) {
        const auto s = update_subject(c.target, c.model);
        ASSERT_TRUE(s.has_value()) << int(c.target) << "/" << int(c.model);
        EXPECT_EQ(s->kind, c.kind) << int(c.target) << "/" << int(c.model);
        EXPECT_STREQ(s->file, c.file) << int(c.target) << "/" << int(c.model);
        // The file name is held by the subject and by the loader's layout; both must agree, or the
        // loader would be set up for another image. Only the HEX kind is looked up there.
        if (c.kind == UpdateSubjectKind::HEX) EXPECT_STREQ(hex_image_layout(s->hex).file, c.file);
        // Each known subject needs a bound above zero, since the downloader compares the body's
        // length with it.
        EXPECT_GT(max_image_bytes(s->file), 0u) << c.file << " has a download bound";
    }
    // Unknown targets give no subject at all, so callers must test the result before using it.
    for (uint8_t other : {0, 2, 4, 5, 9, 0xFF}) EXPECT_FALSE(update_subject(other, 0).has_value()) << int(other);
}

// A whole GD32 file of `size` bytes: two records, the end record, then bytes the loader never reads.
std::string gd32_file(size_t size) {
    // The extended address 0x0800 and the offset 0x4000 put the 16 bytes at 0x08004000 to
    // 0x0800400F.
    std::string s = ext(0x0800) + "\r\n" + record(0x00, 0x4000, pseudo_firmware(16, 3)) + "\r\n" + eof() + "\r\n";
    // Pads with newlines after the end record, so files of different size carry the same data. A
    // size below the length of the records would cut them off.
    s.resize(size, '\n');
    return s;
}

// Both edges are tried from either side: 10239 and 10240 bytes, then 307200 and 307201. Only the
// refused sizes give a reason, which shows that the size was judged and not the content.
TEST(UpdateCheck, TheDownloadBoundsComeBeforeTheLoader) {
    velora_test::Sandbox sb;
    const UpdateSubject gd32 = *update_subject(8, 0);
    // The upper bound is read from the loader's layout, while the expected message spells out
    // 307200. A changed limit therefore shows up here.
    const size_t most = hex_image_layout(HexTarget::GD32).read_limit;
    struct Case {
        size_t size;
        bool accepted;
        const char* says;
    };
    const Case cases[] = {
        {10239, false, "the file has 10239 bytes: the box downloads no image under 10240 bytes"},
        {10240, true, ""},
        {most, true, ""},
        {most + 1, false, "the file has 307201 bytes: the box downloads at most 307200 bytes to /iot/conf/GD32.hex"},
    };
    for (const Case& c : cases) {
        const std::string path = sb.root() + "/f.hex";
        velora_test::write_file(path, gd32_file(c.size));
        const UpdateFileCheck r = check_update_file(gd32, path);
        EXPECT_EQ(r.accepted, c.accepted) << c.size << ": " << r.reason;
        EXPECT_EQ(r.reason, c.says) << c.size;
        if (c.accepted) {
            bool records = false;
            // Accepted files also come with facts for display. The record count and address range
            // must be the same for both sizes, as the padding adds no data.
            for (const auto& [what, text] : r.facts)
                if (what == "records") records = text == "1 data records, 16 bytes, at 0x08004000–0x0800400F";
            EXPECT_TRUE(records) << c.size;
        }
    }
    // A missing file is an ordinary refusal with a reason and no facts are needed to explain it.
    const UpdateFileCheck none = check_update_file(gd32, sb.root() + "/none.hex");
    EXPECT_FALSE(none.accepted);
    EXPECT_EQ(none.reason, "no file " + sb.root() + "/none.hex");
}

// Data at 0x08006000, inside the windows of the HX65 and the HX61.
std::string display_file(size_t size) {
    // Extended address 0x0800 and offset 0x6000 give 0x08006000.
    std::string s = ext(0x0800) + "\r\n" + record(0x00, 0x6000, pseudo_firmware(16, 5)) + "\r\n" + eof() + "\r\n";
    s.resize(size, '\n');
    return s;
}

TEST(UpdateCheck, TheHx61IsDownloadedButNeverFlashed) {
    velora_test::Sandbox sb;
    const std::string path = sb.root() + "/d.hex";
    // 12000 bytes are above the 10240-byte floor, so size plays no part in the result.
    velora_test::write_file(path, display_file(12000));
    // The same file is accepted for the HX65 first, so the refusal below can only come from the
    // choice of the HX61.
    const UpdateFileCheck hx65 = check_update_file(*update_subject(3, 0), path);
    EXPECT_TRUE(hx65.accepted) << hx65.reason;
    const UpdateFileCheck hx61 = check_update_file(*update_subject(3, 1), path);
    EXPECT_FALSE(hx61.accepted);
    EXPECT_NE(hx61.reason.find("does not flash the HX61 display: it answers 0"), std::string::npos) << hx61.reason;
}

}  // namespace
