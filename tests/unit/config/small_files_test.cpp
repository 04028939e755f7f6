// The single-purpose files beside the settings: library path, tags, authorisation block, modes.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "config/iot_config.h"
#include "config/libiot_path.h"
#include "sandbox.h"

using namespace std::string_literals;

// Checks the one-value files through the functions that read and write them. The first test hands
// bytes straight to the parser; the others work on absolute paths inside a sandbox, so each
// creates its sandbox before the first call. A typical test expects 0 while the file is missing,
// writes through the setter, compares the raw file content and then reads it back. Content written
// directly into the sandbox covers what the setters would not produce, such as files longer than
// the reader accepts.
TEST(LibraryPath, ReadingRules) {
    struct Case {
        std::string bytes;
        // Counts the terminator as well: 65 leaves room for 64 characters, and 4 yields the three
        // characters "/io".
        int size;  // output buffer
        int rc;
        std::string path;
    };
    const Case kCases[] = {
        {"/iot/lib/libVelora.so", 65, 1, "/iot/lib/libVelora.so"},
        {"/iot/lib/libVeloraEx.so\n", 65, 1, "/iot/lib/libVeloraEx.so"},
        {"/iot/lib/libVelora.so\r\n", 65, 1, "/iot/lib/libVelora.so"},
        {"/a/b.so\0junk"s, 65, 1, "/a/b.so"},
        {"abcdef", 65, 1, "abcdef"},  // six bytes are enough
        {"abcde", 65, 0, ""},         // five are not
        {"ab\n\n\n\n", 65, 1, "ab"},  // counted before the cut
        {"", 65, 0, ""},
        {std::string(70, 'x'), 65, 1, std::string(64, 'x')},  // only 64 bytes count
        {std::string(64, 'y') + "\n", 65, 1, std::string(64, 'y')},
        {"/iot/lib/libVelora.so", 4, 1, "/io"},  // cut to the buffer
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.bytes);
        std::array<char, 80> out;
        // With no zero byte in the buffer beforehand, the comparison below succeeds only if the
        // parser ends the path itself.
        out.fill('#');
        EXPECT_EQ(parse_so_libiot(c.bytes.data(), static_cast<int>(c.bytes.size()), out.data(), c.size), c.rc);
        // A rejected input is judged by its return code alone; what it leaves in the buffer is not
        // checked.
        if (c.rc) {
            EXPECT_EQ(std::string(out.data()), c.path);
        }
    }
}

TEST(LibraryPath, FileRoundTrip) {
    velora_test::Sandbox sb;
    std::array<char, 80> out{};
    EXPECT_EQ(get_so_libiot(out.data(), static_cast<int>(out.size())), 0);  // no file

    ASSERT_EQ(set_so_libiot("/iot/lib/libVeloraEx.so"), 1);
    EXPECT_EQ(sb.read(kLibPathFile), "/iot/lib/libVeloraEx.so");
    ASSERT_EQ(get_so_libiot(out.data(), static_cast<int>(out.size())), 1);
    EXPECT_STREQ(out.data(), "/iot/lib/libVeloraEx.so");

    // The buffer could take 79 characters, so the cut at 64 comes from the reader's own limit and
    // not from the size passed in.
    sb.write(kLibPathFile, std::string(100, 'p'));
    ASSERT_EQ(get_so_libiot(out.data(), static_cast<int>(out.size())), 1);
    EXPECT_EQ(std::string(out.data()), std::string(64, 'p'));

    // Four bytes are below the minimum of six, so an existing file gives the same 0 as a missing
    // one.
    sb.write(kLibPathFile, "/x.s");
    EXPECT_EQ(get_so_libiot(out.data(), static_cast<int>(out.size())), 0);
}

TEST(SmallFiles, Tags) {
    struct Tag {
        const char* file;
        int (*set)(int);
        int (*get)();
    };
    const Tag kTags[] = {
        {"/iot/conf/foc.tag", set_foc_status, get_foc_status},
        {"/iot/conf/led.tag", set_led_status, get_led_status},
        {"/iot/conf/btnled.tag", set_bottom_led_status, get_bottom_led_status},
    };
    velora_test::Sandbox sb;
    for (const Tag& t : kTags) {
        SCOPED_TRACE(t.file);
        EXPECT_EQ(t.get(), 0);  // missing
        ASSERT_EQ(t.set(1), 1);
        // The getter returns 0 for a missing file and for a stored 0 alike, so the file itself is
        // compared too.
        EXPECT_EQ(sb.read(t.file), "1");
        EXPECT_EQ(t.get(), 1);
        ASSERT_EQ(t.set(0), 1);
        EXPECT_EQ(sb.read(t.file), "0");
        EXPECT_EQ(t.get(), 0);
        // All ten digits would still fit an int, so reading too much would show as 1234567899
        // instead of 12345678.
        sb.write(t.file, "1234567899");  // only 8 bytes are read
        EXPECT_EQ(t.get(), 12345678);
    }
}

TEST(SmallFiles, UsbDebugMode) {
    velora_test::Sandbox sb;
    const struct {
        int arg;
        const char* content;
    } kCases[] = {{1, "9"}, {0, "12"}, {2, "12"}};
    // The cases share one file: "12" written after "9" must replace it, not follow it as "912".
    for (const auto& c : kCases) {
        ASSERT_EQ(set_usb_debugauth(c.arg), 1);
        EXPECT_EQ(sb.read("/etc/mode.cfg"), c.content);
    }
}

TEST(SmallFiles, AuthBlockReadsAtMost128Bytes) {
    velora_test::Sandbox sb;
    std::array<char, 256> in{};
    // Each byte equals its index, so a shifted copy shows, and the zero at index 0 would stop any
    // code that treated the block as text.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i);
    std::array<char, 256> out{};
    EXPECT_EQ(load_auth_data(out.data(), static_cast<int>(out.size())), 0);  // no file

    ASSERT_EQ(save_auth_data(in.data(), 200), 1);
    EXPECT_EQ(sb.read(kAuthFile), std::string(in.data(), 200));
    EXPECT_EQ(load_auth_data(out.data(), static_cast<int>(out.size())), 128);
    EXPECT_EQ(std::string(out.data(), 128), std::string(in.data(), 128));
    // Byte 128 of the saved block is not zero, so a zero here proves that the load stopped after
    // 128 bytes.
    EXPECT_EQ(out[128], 0);
    // The smaller of the buffer size and 128 decides how much is loaded.
    EXPECT_EQ(load_auth_data(out.data(), 10), 10);
}

TEST(SmallFiles, CalibrationMode) {
    velora_test::Sandbox sb;
    EXPECT_EQ(get_lte_ftm_mode(), 0);  // no file
    EXPECT_EQ(get_modem_ftm_mode(), 0);
    const struct {
        const char* content;
        int mode;
    } kCases[] = {{"1\n", 1}, {"0", 0}, {" 2 trailing", 2}, {"000000000000000017", 0}};  // 16 bytes read
    // Both getters read the same file and must agree on each content, including the number with a
    // leading blank and trailing text.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.content);
        sb.write(kDebugIniFile, c.content);
        EXPECT_EQ(get_lte_ftm_mode(), c.mode);
        EXPECT_EQ(get_modem_ftm_mode(), c.mode);
    }
}
