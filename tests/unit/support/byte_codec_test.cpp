/*
 * Checks the conversions between bytes and hex text, and the little-endian field helpers, mostly
 * through tables of inputs and wanted results. The forms that return a new object are compared
 * whole. The forms that write into a caller's buffer get one prefilled with a marker, so a write
 * past the reported count shows up as a changed marker.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/byte_codec.h"

using Bytes = std::vector<uint8_t>;

TEST(ByteCodec, HexEncodeWritesTwoDigitsPerByte) {
    struct Case {
        Bytes in;
        HexCase letters;
        char separator;
        std::string out;
    };
    // A separator of '\0' means none. With a space, three bytes give 3 * 2 digits and 2
    // separators, 8 characters.
    const Case cases[] = {
        {{}, HexCase::UPPER, '\0', ""},
        {{0x00}, HexCase::UPPER, '\0', "00"},
        {{0x08, 0x49, 0x06, 0xFF, 0x00}, HexCase::UPPER, '\0', "084906FF00"},
        {{0xAB, 0xCD, 0xEF}, HexCase::LOWER, '\0', "abcdef"},
        {{0x02, 0xA0, 0x03}, HexCase::UPPER, ' ', "02 A0 03"},
        {{0xFE}, HexCase::LOWER, ' ', "fe"},  // no separator after the last byte
    };
    for (const Case& c : cases) EXPECT_EQ(hex_encode(c.in, c.letters, c.separator), c.out) << c.out;
}

TEST(ByteCodec, HexDecodeTakesDigitPairsOfEitherCaseAndNothingElse) {
    struct Case {
        std::string in;
        std::optional<Bytes> out;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"084906ff00", Bytes{0x08, 0x49, 0x06, 0xFF, 0x00}},
        {"aBcD", Bytes{0xAB, 0xCD}},
        {"084", std::nullopt},   // odd length
        {"0G", std::nullopt},    // not a digit
        {"0x12", std::nullopt},  // no prefix
        {"+1", std::nullopt},    // no sign
        {"-1", std::nullopt},
        {"12 34", std::nullopt},  // no separators
        {std::string("1\0", 2), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_decode(c.in), c.out) << '"' << c.in << '"';
}

TEST(ByteCodec, HexRoundTripsEveryByte) {
    // All 256 values go through in one string, so each digit appears in both the high and the low
    // position.
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    for (HexCase letters : {HexCase::UPPER, HexCase::LOWER}) EXPECT_EQ(hex_decode(hex_encode(all, letters)), all);
}

TEST(ByteCodec, LittleEndianFieldsReadAndWriteLowByteFirst) {
    struct Case {
        size_t at;
        uint16_t v16;
        uint32_t v32;
    };
    // Offsets 1 and 3 are not aligned for these widths, so the helpers have to work bytewise. The
    // largest, 3, still leaves room for four bytes in the buffer of 8.
    for (const Case& c : {Case{0, 0x0000, 0x00000000}, Case{1, 0x1234, 0x12345678}, Case{3, 0xFF01, 0x80FF0001}}) {
        std::array<uint8_t, 8> buf{};
        put_le32(&buf[c.at], c.v32);
        EXPECT_EQ(buf[c.at], static_cast<uint8_t>(c.v32));
        // For 0x12345678 at offset 1, buf[1] holds 0x78 and buf[4] holds 0x12.
        EXPECT_EQ(buf[c.at + 3], static_cast<uint8_t>(c.v32 >> 24));
        EXPECT_EQ(get_le32(buf, c.at), c.v32);
        // This overwrites the two low bytes of the 32-bit field, so it has to come after the
        // checks on v32.
        put_le16(&buf[c.at], c.v16);
        EXPECT_EQ(buf[c.at], static_cast<uint8_t>(c.v16));
        EXPECT_EQ(get_le16(buf, c.at), c.v16);
        EXPECT_EQ(le16_bytes(c.v16), (std::array<uint8_t, 2>{buf[c.at], buf[c.at + 1]}));
    }
}

TEST(ByteCodec, HexIntoABufferWritesWholeBytesThatFitAndNoTerminator) {
    struct Case {
        Bytes in;
        size_t room;
        HexCase letters;
        std::string out;  // what lands in the buffer; the rest keeps its '#'
    };
    const Case cases[] = {
        {{0x12, 0xAB}, 4, HexCase::UPPER, "12AB"},
        {{0x12, 0xAB}, 6, HexCase::LOWER, "12ab##"},
        {{0x12, 0xAB}, 3, HexCase::UPPER, "12#"},  // half a byte never
        {{0x12, 0xAB}, 1, HexCase::UPPER, "#"},
        {{}, 2, HexCase::UPPER, "##"},
    };
    for (const Case& c : cases) {
        std::string buf(c.room, '#');
        const size_t n = hex_encode_into(c.in, buf, c.letters);
        EXPECT_EQ(buf, c.out);
        // The wanted count is the position of the first marker, or the full length when none is
        // left: "12#" gives 2, "12AB" gives 4.
        EXPECT_EQ(n, c.out.find('#') == std::string::npos ? c.out.size() : c.out.find('#'));
    }
}

TEST(ByteCodec, HexFromTextIntoABufferRefusesWhatDoesNotFit) {
    struct Case {
        std::string in;
        size_t room;
        std::optional<size_t> n;
        Bytes out;  // the buffer's first n bytes
    };
    // n counts bytes, not digits: four digits need a room of 2. An empty text is a success with 0
    // bytes, which differs from nullopt.
    const Case cases[] = {
        {"0aFF", 2, 2, {0x0A, 0xFF}},
        {"0aFF", 3, 2, {0x0A, 0xFF}},
        {"0aFF", 1, std::nullopt, {}},  // too small: nothing is written
        {"0aF", 2, std::nullopt, {}},
        {"0aXF", 2, std::nullopt, {}},
        {"", 0, 0, {}},
    };
    for (const Case& c : cases) {
        Bytes buf(c.room, 0xEE);
        EXPECT_EQ(hex_decode_into(c.in, buf), c.n) << c.in;
        // A buffer may be larger than the result, as with room 3 for two bytes, so only the first
        // n bytes are compared.
        if (c.n) EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(*c.n)), c.out) << c.in;
        // Room 1 occurs only in the too-small case. Its single byte must still hold the marker,
        // which shows that the size is checked before the first byte is written.
        if (c.room == 1) EXPECT_EQ(buf[0], 0xEE) << c.in;
    }
}

TEST(ByteCodec, HexDigitOfEachNibbleInBothCases) {
    const std::string upper = "0123456789ABCDEF";
    const std::string lower = "0123456789abcdef";
    for (unsigned n = 0; n < 16; ++n) {
        EXPECT_EQ(hex_digit(n), upper[n]);
        EXPECT_EQ(hex_digit(n, HexCase::LOWER), lower[n]);
        // For n = 5 the argument is 0xF5 and the digit is still '5', so callers need not mask the
        // high nibble away.
        EXPECT_EQ(hex_digit(n | 0xF0), upper[n]) << "only the low four bits count";
        EXPECT_EQ(hex_digit_value(upper[n]), static_cast<int>(n));
    }
}
