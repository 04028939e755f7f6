// The HEX loader on files written record by record: the checksum of the images, the hexadecimal
// digits, and the line and record rules as a table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex_records.h"
#include "update/hex_image.h"

namespace {

using namespace hex_test;

// The fourth argument is XORed into the result: 0 leaves the CRC as it is, 0xFFFFFFFF gives its
// complement. The three functions differ only in how they take their input: bytes, words high byte
// first, or words low byte first.
TEST(HexCrc, TheImageChecksumIsCrc32Mpeg2InItsThreeFeedingOrders) {
    const std::string digits = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(digits.data());
    EXPECT_EQ(CRCCCITT8bit(p, 9, kImageCrcInit, 0), 0x0376E6E7u) << "the published check value";
    EXPECT_EQ(CRCCCITT8bit(p, 9, kImageCrcInit, 0xFFFFFFFF), ~0x0376E6E7u);
    const Bytes data = pseudo_firmware(4096, 7);
    // The 4096-byte block is checked against a separate reference implementation, which covers far
    // more table and carry combinations than the nine digits.
    EXPECT_EQ(CRCCCITT8bit(data.data(), 4096, kImageCrcInit, 0), reference_crc(data.data(), data.size()));
    // Words fed high byte first give the CRC over the bytes in that order; low byte first over the other.
    std::vector<uint16_t> high_first(2048), low_first(2048);
    for (size_t i = 0; i < 2048; ++i) {
        // Bytes 0x12, 0x34 become the word 0x1234 here and 0x3412 in `low_first`. Each function
        // takes its words apart in the matching order, so both feed 0x12 and then 0x34, and both
        // must equal the CRC of the plain bytes.
        high_first[i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
        low_first[i] = static_cast<uint16_t>(data[2 * i + 1] << 8 | data[2 * i]);
    }
    // The length counts words: 2048 words are the same 4096 bytes.
    EXPECT_EQ(CRCCCITT(high_first.data(), 2048, kImageCrcInit, 0), reference_crc(data.data(), data.size()));
    EXPECT_EQ(CRCCCITT2(low_first.data(), 2048, kImageCrcInit, 0), reference_crc(data.data(), data.size()));
}

TEST(HexDigits, AsciiHexToNumTakesBothCasesUpToEightDigits) {
    struct Case {
        const char* text;
        int digits;
        int ok;
        uint32_t value;
    };
    // Nine digits are refused because they would not fit 32 bits. Zero digits succeed with the
    // value 0. A blank is not skipped but counts as a bad digit.
    const Case cases[] = {
        {"1f", 2, 1, 0x1F},       {"1F", 2, 1, 0x1F},        {"DEADbeef", 8, 1, 0xDEADBEEF},
        {"", 0, 1, 0},            {"123456789", 9, 0, 0},    {"1G", 2, 0, 0},
        {" 1", 2, 0, 0},          {"0800", 4, 1, 0x0800},
    };
    for (const Case& c : cases) {
        // Preset to a value no case expects, so a conversion that reports success without writing
        // is caught, the empty text included. After a failure the content is left unchecked.
        uint32_t v = 0xABCD;
        EXPECT_EQ(AsciiHexToNum(c.text, c.digits, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(HexRecords, TheWordParserPacksPairsHighByteFirstAndDropsATrailingOddByte) {
    const std::string line = record(0x00, 0x1234, {0x11, 0x22, 0x33, 0x44, 0x55}) + "\n";
    // Starts as 1 because the record's type is 0; a parser that never wrote it would otherwise
    // pass.
    uint8_t type = 1;
    uint32_t address = 0;
    std::vector<uint16_t> words(4, 0);
    // Goes in as the room in the output, here 4 words, and comes out as the number of data bytes
    // in the record, here 5. It is not the number of words written, which is 2.
    int count = 4;
    ASSERT_EQ(hex_parse(line.data(), static_cast<int>(line.size()), &type, &address, words.data(), &count), 1);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(words[0], 0x1122);
    EXPECT_EQ(words[1], 0x3344);
    EXPECT_EQ(words[2], 0) << "the odd byte is part of no word";

    // A wrong checksum fails the record but the type was read.
    std::string bad = record(0x00, 0, {1, 2});
    // Swaps the last checksum digit for a different one that is still valid hexadecimal, so the
    // record fails on its sum and not on its digits. The line feed is added afterwards, because
    // `back()` must be the checksum digit here.
    bad.back() = bad.back() == '0' ? '1' : '0';
    type = 1;
    std::vector<uint8_t> bytes(200);
    count = 200;
    bad += "\n";
    EXPECT_EQ(hex8bit_parse(bad.data(), static_cast<int>(bad.size()), &type, &address, bytes.data(), &count), 0);
    EXPECT_EQ(type, 0);
}

// ---- line and record rules --------------------------------------------------------------------

struct LoadCase {
    // Only printed in failure messages, so unlike a gtest parameter name it may hold spaces and
    // punctuation.
    const char* name;
    HexTarget target;
    std::string file;
    // False together with a null `error` is a valid pair: the GD32 and RM72 cases include loads
    // refused without a log text.
    bool complete;
    const char* error;  // nullptr: no log text
    // Bytes of the image and what they must hold afterwards (offset, value).
    std::vector<std::pair<size_t, uint8_t>> bytes = {};
};

// The last line gets its terminator too. A case that needs an unterminated last line, or a bare
// line feed, is put together by hand instead.
std::string lines(std::initializer_list<std::string> l, const char* eol = "\r\n") {
    std::string s;
    for (const auto& x : l) s += x + eol;
    return s;
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because `tolower` is undefined for negative values,
    // which a plain char can hold.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// 94 data bytes make a record line of 199 characters.
const Bytes kLongData(94, 0x5A);

// The texts are compared in full, so the blank and the carriage return at their ends are part of
// what is expected.
constexpr const char* kParseError = "HEX file parsing error \r";
constexpr const char* kNoEnd = "HEX file ends without its end-of-file record \r";
constexpr const char* kNoData = "HEX file holds no data for this part \r";

// What a web server answers for a missing file, with a status of 200.
const std::string kHtmlPage =
    "<!DOCTYPE html>\n<html><head><title>Not found</title></head>\n<body><p>:020000040800F2</p></body></html>\n";

// Worked values for the table: `:02400000A1A2BC` sums to 0x185, so its checksum should be 7B and
// BC is wrong. The 199-character line is 1 colon, 8 header digits, 188 data digits and 2 checksum
// digits; one more character exceeds the limit, with or without a terminator. RM18 addresses count
// 16-bit words, so word 0x3F5FFD lies at byte (0x3F5FFD - 0x3E8000) * 2 = 0x1BFFA and, low byte
// first, holds 0x78 of 0x5678.
std::vector<LoadCase> load_cases() {
    // Supplies the upper 16 address bits for the records after it: 0x0800 and offset 0x4000 make
    // 0x08004000.
    const std::string gd_ext = ext(0x0800);
    const std::string d1 = record(0x00, 0x4000, {0xA1, 0xA2});  // 0x08004000, GD32 and HX65 window start
    // Lands at image offset 2, right behind the two bytes of `d1`. Byte 2 therefore tells whether
    // loading got this far: 0xB1 if it did, 0xFF if it stopped before.
    const std::string d2 = record(0x00, 0x4002, {0xB1});
    // The same record as `gd_ext`, but the RM72 image starts at 0x08005000: a record at 0x5001
    // lands at offset 1. That is why `d1` at 0x4000 is below its window and aborts the load.
    const std::string rm72_ext = ext(0x0800);
    std::string nul_line = d2;
    // The NULs go into the middle of the address digits. With them the line has 113 characters,
    // under the line limit, so it is refused for its content and not its length.
    nul_line.insert(5, std::string(100, '\0'));
    return {
        {"end record without terminator ends the load", HexTarget::GD32, gd_ext + "\n" + d1 + "\n" + eof(), true, nullptr,
         {{0, 0xA1}}},
        {"lower-case digits", HexTarget::GD32, gd_ext + "\n" + lower(d1) + "\n" + eof() + "\n", true, nullptr, {{1, 0xA2}}},
        {"data after the end record is not read", HexTarget::HX65, lines({gd_ext, d1, eof(), "garbage"}), true, nullptr,
         {{0, 0xA1}, {2, 0xFF}}},
        // A file is whole only up to its end record: anything that stops before it is refused.
        {"blank line in the middle aborts", HexTarget::HX65, gd_ext + "\n" + d1 + "\n\n" + d2 + "\n" + eof() + "\n", false,
         kParseError, {{0, 0xA1}}},
        {"a line without ':' aborts", HexTarget::HX65, gd_ext + "\n" + d1 + "\nhello\n" + d2 + "\n" + eof() + "\n", false,
         kParseError},
        {"NUL bytes inside a line abort", HexTarget::HX65, lines({gd_ext, d1, nul_line, eof()}), false, kParseError,
         {{2, 0xFF}}},
        {"cut at a line boundary: no end record", HexTarget::HX65, lines({gd_ext, d1, d2}), false, kNoEnd, {{2, 0xB1}}},
        {"an end record with a wrong checksum is none", HexTarget::HX65, lines({gd_ext, d1, ":00000001FE"}), false,
         kParseError},
        {"an unterminated end record must be whole", HexTarget::HX65, lines({gd_ext, d1}) + ":00000001F", false, kParseError},
        {"an empty file", HexTarget::HX65, "", false, kNoEnd},
        {"an HTML page", HexTarget::HX65, kHtmlPage, false, kParseError},
        {"the GD32 refuses a cut file, silently", HexTarget::GD32, lines({gd_ext, d1}), false, nullptr},
        // An image without data would only erase the part.
        {"no data records", HexTarget::HX65, lines({gd_ext, eof()}), false, kNoData},
        {"only records outside the display's window", HexTarget::HX52, lines({gd_ext, d1, d2, eof()}), false, kNoData},
        {"the GD32 refuses an empty image, silently", HexTarget::GD32, lines({gd_ext, eof()}), false, nullptr},
        {"data record on the last line without terminator aborts", HexTarget::HX65, gd_ext + "\n" + d1 + "\n" + d2, false,
         kParseError, {{0, 0xA1}}},
        {"a wrong checksum aborts", HexTarget::HX65, gd_ext + "\n:02400000A1A2BC\n", false, kParseError},
        {"display skips records below its window", HexTarget::HX52,
         lines({gd_ext, d1, record(0x00, 0x6000, {0xC1}), eof()}), true, nullptr, {{0, 0xC1}}},
        {"the GD32 aborts on them, silently", HexTarget::GD32, lines({gd_ext, record(0x00, 0x3FFF, {1, 2}), d2, eof()}),
         false, nullptr, {{2, 0xFF}}},
        {"the RM72 aborts on them, silently", HexTarget::RM72, lines({gd_ext, d1, eof()}), false, nullptr},
        // The RM72 keeps each byte at its own address: an odd start is not moved down to the even
        // offset below it, and the last byte of an odd count is kept.
        {"RM72 record at an odd address with an odd count", HexTarget::RM72,
         lines({rm72_ext, record(0x00, 0x5001, {0xA1, 0xA2, 0xA3}), eof()}), true, nullptr,
         {{0, 0xFF}, {1, 0xA1}, {2, 0xA2}, {3, 0xA3}, {4, 0xFF}}},
        {"RM72 record at an even address with an odd count", HexTarget::RM72,
         lines({rm72_ext, record(0x00, 0x5010, {0xB1, 0xB2, 0xB3}), eof()}), true, nullptr,
         {{0x10, 0xB1}, {0x11, 0xB2}, {0x12, 0xB3}, {0x13, 0xFF}}},
        {"an extended address with 4 bytes aborts", HexTarget::HX65,
         lines({record(0x04, 0, {0x08, 0x00, 0, 0}), d1, eof()}), false,
         "Unexpected data for extended address in HEX file \r", {{0, 0xFF}}},
        {"RM18 record at word 0x3F5FFE is out of range", HexTarget::RM18,
         lines({ext(0x003F), record(0x00, 0x5FFE, {0x12, 0x34}), eof()}), false, "Unexpected address range in HEX file \r"},
        {"RM18 record ending at word 0x3F5FFD is accepted", HexTarget::RM18,
         lines({ext(0x003F), record(0x00, 0x5FFC, {0x12, 0x34, 0x56, 0x78}), eof()}), true, nullptr,
         {{(0x3F5FFD - 0x3E8000) * 2, 0x78}}},
        {"RM18 words are kept low byte first", HexTarget::RM18,
         lines({ext(0x003E), record(0x00, 0x8000, {0x12, 0x34}), eof()}), true, nullptr, {{0, 0x34}}},
        {"a 199-character line and a line feed are accepted", HexTarget::HX65,
         gd_ext + "\n" + record(0x00, 0x4000, kLongData) + "\n" + eof() + "\n", true, nullptr, {{93, 0x5A}}},
        {"200 characters without a terminator are not", HexTarget::HX65,
         gd_ext + "\n" + record(0x00, 0x4000, kLongData) + "0", false, "Hex file line exceeds 200 chars \r"},
        {"200 characters before a terminator are not", HexTarget::HX65,
         gd_ext + "\n" + record(0x00, 0x4000, kLongData) + "0\n", false, "Hex file line exceeds 200 chars \r"},
        {"a carriage return must be followed by a line feed", HexTarget::HX65, gd_ext + "\r" + d1 + "\r\n", false,
         "input_file_data[input_file_pos] != 0x0A \r"},
        {"a carriage return as the last byte aborts", HexTarget::HX65, gd_ext + "\r\n" + d1 + "\r", false,
         "input_file_pos >= file_size \r", {{0, 0xFF}}},
        {"start records are read and ignored", HexTarget::HX65,
         lines({gd_ext, record(0x05, 0, {0x08, 0, 0x41, 0x01}), record(0x03, 0, {0, 0, 0, 0}), d1, eof()}), true, nullptr,
         {{0, 0xA1}}},
        {"the GD32 logs none of its record errors", HexTarget::GD32, gd_ext + "\n:02400000A1A2BC\n", false, nullptr},
    };
}

uint32_t get_crc(const std::vector<uint8_t>& image, size_t at) {
    // Low byte first. The top byte is widened before the shift, because shifting a promoted int by
    // 24 could run into its sign bit.
    return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | static_cast<uint32_t>(image[at + 3]) << 24;
}

TEST(HexLoad, LineAndRecordRules) {
    // One buffer serves all cases and targets, so it must be large enough for the largest layout.
    // It starts as zeros and keeps the previous case's data, so the 0xFF expectations hold only if
    // each load fills the image anew.
    std::vector<uint8_t> image(0x6E000);
    for (const LoadCase& c : load_cases()) {
        const HexImageLayout& layout = hex_image_layout(c.target);
        const HexLoadResult r = load_hex_image(layout, bytes_of(c.file), image);
        EXPECT_EQ(r.complete, c.complete) << c.name;
        if (c.error)
            EXPECT_STREQ(r.error, c.error) << c.name;
        else
            EXPECT_EQ(r.error, nullptr) << c.name << ": " << (r.error ? r.error : "");
        // Checked after failed loads as well: data copied before the stop stays in the image, so
        // `complete` has to be tested before the image is used.
        for (const auto& [at, value] : c.bytes) EXPECT_EQ(image[at], value) << c.name << " at " << at;
        const uint32_t stored = get_crc(image, layout.crc_at);
        if (c.complete) {
            // The stored CRC is compared with a separate reference first, then with the result's
            // copy and the production function, so the three cannot agree on a common mistake.
            EXPECT_EQ(stored, reference_image_crc(layout, image)) << c.name;
            EXPECT_EQ(stored, r.crc) << c.name;
            EXPECT_EQ(r.crc, image_crc(layout, image)) << c.name;
        } else {
            // The slot still holds the fill value, so an image from a stopped load carries no CRC
            // that could match.
            EXPECT_EQ(stored, 0xFFFFFFFFu) << c.name << ": no CRC after an abort";
        }
    }
}

}  // namespace

// ---- the reason of a load that stops ------------------------------------------------------------

namespace {

// Every load that is not complete names why, where and (outside the window) which addresses, also on
// the targets that log nothing: what `velora-cloud ota --check` tells a person.
TEST(HexLoad, AStoppedLoadNamesItsReasonLineAndAddresses) {
    const std::string gd_ext = ext(0x0800);
    const std::string d1 = record(0x00, 0x4000, {0xA1, 0xA2});
    const std::string low = record(0x00, 0x0000, {1, 2, 3, 4});  // 0x08000000-0x08000003
    // Members left out of a case are expected to be 0, and they are still compared. A refusal
    // without an address range must therefore report none.
    struct Case {
        const char* name;
        HexTarget target;
        std::string file;
        HexRefusal refusal;
        size_t line;
        // First and last address of the whole record that did not fit, not just of its part
        // outside. On the RM18, six bytes from 0x3F5FFC give 0x3F5FFC to 0x3F5FFE, although the
        // first two words are inside the window.
        uint32_t outside_first = 0, outside_last = 0;
        // `records` and `data_bytes` cover what was copied, also before a stop. `skipped` counts
        // records a display passed over.
        size_t records = 0, skipped = 0, data_bytes = 0;
    };
    const Case cases[] = {
        {"whole", HexTarget::GD32, lines({gd_ext, d1, eof()}), HexRefusal::NONE, 3, 0, 0, 1, 0, 2},
        {"GD32 below its window, silently", HexTarget::GD32, lines({gd_ext, d1, low, eof()}), HexRefusal::OUTSIDE_WINDOW, 3,
         0x08000000, 0x08000003, 1, 0, 2},
        {"RM72 below its window, silently", HexTarget::RM72, lines({gd_ext, low, eof()}), HexRefusal::OUTSIDE_WINDOW, 2,
         0x08000000, 0x08000003},
        {"RM18 past its window, in words", HexTarget::RM18, lines({ext(0x003F), record(0x00, 0x5FFC, {1, 2, 3, 4, 5, 6}), eof()}),
         HexRefusal::OUTSIDE_WINDOW, 2, 0x3F5FFC, 0x3F5FFE},
        {"a display skips and counts them", HexTarget::HX52, lines({gd_ext, low, d1, record(0x00, 0x6000, {7}), eof()}),
         HexRefusal::NONE, 5, 0x08000000, 0x08000003, 1, 2, 1},
        {"a display with nothing inside", HexTarget::HX52, lines({gd_ext, low, eof()}), HexRefusal::NO_DATA, 3, 0x08000000,
         0x08000003, 0, 1},
        {"an HTML page", HexTarget::GD32, kHtmlPage, HexRefusal::NOT_A_RECORD, 1},
        {"a bad checksum on line 2", HexTarget::HX65, gd_ext + "\n:02400000A1A2BC\n", HexRefusal::NOT_A_RECORD, 2},
        {"cut after line 2", HexTarget::GD32, lines({gd_ext, d1}), HexRefusal::NO_END_RECORD, 3, 0, 0, 1, 0, 2},
        {"extended address of 4 bytes", HexTarget::GD32, lines({record(0x04, 0, {8, 0, 0, 0}), eof()}),
         HexRefusal::EXTENDED_ADDRESS, 1},
        {"record type 06", HexTarget::HX65, lines({gd_ext, record(0x06, 0, {}), eof()}), HexRefusal::UNKNOWN_TYPE, 2},
        {"a long line", HexTarget::GD32, gd_ext + "\n" + std::string(300, 'A'), HexRefusal::LINE_TOO_LONG, 2},
        {"a carriage return alone", HexTarget::GD32, gd_ext + "\r" + d1, HexRefusal::CR_WITHOUT_LF, 1},
        {"a carriage return at the end", HexTarget::GD32, gd_ext + "\r\n" + d1 + "\r", HexRefusal::CR_AT_END, 2},
    };
    std::vector<uint8_t> image(0x6E000);
    for (const Case& c : cases) {
        const HexLoadResult r = load_hex_image(hex_image_layout(c.target), bytes_of(c.file), image);
        EXPECT_EQ(r.refusal, c.refusal) << c.name;
        // Ties the two results together: a load is complete exactly when it has no refusal, so
        // callers may test either.
        EXPECT_EQ(r.complete, c.refusal == HexRefusal::NONE) << c.name;
        EXPECT_EQ(r.line, c.line) << c.name;
        EXPECT_EQ(r.outside_first, c.outside_first) << c.name;
        EXPECT_EQ(r.outside_last, c.outside_last) << c.name;
        EXPECT_EQ(r.records, c.records) << c.name;
        EXPECT_EQ(r.skipped, c.skipped) << c.name;
        EXPECT_EQ(r.data_bytes, c.data_bytes) << c.name;
    }
    // The span of the data copied, in the target's address units.
    const HexLoadResult r = load_hex_image(hex_image_layout(HexTarget::RM18),
                                           bytes_of(lines({ext(0x003E), record(0x00, 0x8010, {1, 2, 3, 4}),
                                                           record(0x00, 0x8004, {5, 6}), eof()})),
                                           image);
    EXPECT_TRUE(r.complete);
    // The records are out of order on purpose: the lowest address comes from the second one.
    EXPECT_EQ(r.lowest, 0x3E8004u);
    // Four bytes from word 0x3E8010 fill two words, so the last address is 0x3E8011, inclusive.
    EXPECT_EQ(r.highest, 0x3E8011u);
    // Counts only bytes copied, 4 + 2. The span itself is 14 words or 28 bytes, gaps included, so
    // it cannot be used as the amount of data.
    EXPECT_EQ(r.data_bytes, 6u);
}

}  // namespace
