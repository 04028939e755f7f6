// The pure codecs of the BLE update: CRC-32 (and its continuation), SLIP both ways with its edge
// cases, the MTU-to-chunk rule and the response check with its error texts.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "update/dfu/crc32.h"
#include "update/dfu/dfu_serial.h"
#include "update/dfu/slip_enc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the characters alone, without the terminating zero of a C string, which would change the
// sum.
Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(DfuCrc32, MatchesTheIeeeCheckValueAndContinuesAcrossCalls) {
    const Bytes digits = ascii("123456789");
    EXPECT_EQ(crc32_compute(digits), 0xCBF43926u);
    // No input gives 0, because the inversion CRC-32 makes at its start and the one at its end
    // cancel out.
    EXPECT_EQ(crc32_compute({}), 0u);
    // In two pieces, the second continuing the first, as the objects of one image are.
    const uint32_t first = crc32_compute(std::span(digits).first(4));
    // The sum of "1234" passed along with "56789" must give the sum of all nine digits, so the
    // second argument takes a finished CRC as an earlier call returned it.
    EXPECT_EQ(crc32_compute(std::span(digits).subspan(4), first), 0xCBF43926u);
    // Excludes a second call that merely hands back the sum it was given.
    EXPECT_NE(first, 0xCBF43926u);
}

struct SlipEncodeCase {
    const char* name;
    Bytes in;
    Bytes out;
};

class SlipEncode : public ::testing::TestWithParam<SlipEncodeCase> {};

TEST_P(SlipEncode, EscapesAndEndsWithOneEnd) {
    const SlipEncodeCase& c = GetParam();
    // Larger than the longest expected output, 7 bytes, so no case here meets the size limit.
    std::array<uint8_t, 32> out{};
    const size_t n = slip_encode(c.in, out);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(n)), c.out);
    // The size worked out in advance must equal the bytes written, or a buffer made to it would
    // not fit: "mixed" has 4 bytes, 2 of them escaped, and one end, so 7.
    EXPECT_EQ(slip_encoded_size(c.in), c.out.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlipEncode,
    ::testing::Values(SlipEncodeCase{"empty", {}, {0xC0}},
                      SlipEncodeCase{"ping", {0x09, 0x01}, {0x09, 0x01, 0xC0}},
                      SlipEncodeCase{"end_byte", {0xC0}, {0xDB, 0xDC, 0xC0}},
                      SlipEncodeCase{"escape_byte", {0xDB}, {0xDB, 0xDD, 0xC0}},
                      SlipEncodeCase{"escape_codes_alone_stay", {0xDC, 0xDD}, {0xDC, 0xDD, 0xC0}},
                      SlipEncodeCase{"mixed", {0x01, 0xC0, 0xDB, 0x02}, {0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each 0xC0 takes two bytes and the end one more: 10 * 2 + 1 = 21. One byte short gives 0, not a
// cut packet. That 0 cannot be mistaken for a result, since even an empty packet encodes to 1
// byte.
TEST(SlipEncodeLimits, RefusesAnOutputTooSmall) {
    const Bytes in(10, 0xC0);  // 21 bytes encoded
    std::array<uint8_t, 20> small{};
    EXPECT_EQ(slip_encode(in, small), 0u);
    std::array<uint8_t, 21> exact{};
    EXPECT_EQ(slip_encode(in, exact), 21u);
}

struct SlipDecodeCase {
    const char* name;
    Bytes in;
    // Size of the output buffer, which limits the decoded bytes and not the encoded ones.
    size_t capacity;
    SlipDecode result;
    Bytes out;
    // Input bytes consumed, the end included, so the next packet starts at this offset. Like out,
    // it is compared for COMPLETE alone.
    size_t used;
};

class SlipDecoding : public ::testing::TestWithParam<SlipDecodeCase> {};

TEST_P(SlipDecoding, StopsAtTheFirstEnd) {
    const SlipDecodeCase& c = GetParam();
    Bytes out(c.capacity);
    // No case expects 99, so a decoder that leaves either value unset on COMPLETE is caught.
    size_t length = 99, used = 99;
    EXPECT_EQ(slip_decode(c.in, out, length, used), c.result);
    if (c.result == SlipDecode::COMPLETE) {
        out.resize(length);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(used, c.used);
    }
}

// The end byte needs no room in the output: "fits_exactly" puts 3 bytes into a buffer of 3 and
// consumes 4. An input that stops after 0xDB is INCOMPLETE, as the rest may still come, while 0xDB
// followed by 0xC0 can no longer become valid and is BAD_ESCAPE.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlipDecoding,
    ::testing::Values(
        SlipDecodeCase{"end_at_start_is_empty", {0xC0, 0x60, 0x09}, 8, SlipDecode::COMPLETE, {}, 1},
        SlipDecodeCase{"plain", {0x60, 0x09, 0x01, 0x01, 0xC0}, 8, SlipDecode::COMPLETE, {0x60, 0x09, 0x01, 0x01}, 5},
        SlipDecodeCase{"escapes", {0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, 8, SlipDecode::COMPLETE, {0xC0, 0xDB}, 5},
        SlipDecodeCase{"only_the_first_packet", {0x01, 0xC0, 0x02, 0xC0}, 8, SlipDecode::COMPLETE, {0x01}, 2},
        SlipDecodeCase{"no_end_yet", {0x60, 0x09}, 8, SlipDecode::INCOMPLETE, {}, 0},
        SlipDecodeCase{"escape_then_nothing", {0x60, 0xDB}, 8, SlipDecode::INCOMPLETE, {}, 0},
        SlipDecodeCase{"end_inside_escape", {0x60, 0xDB, 0xC0}, 8, SlipDecode::BAD_ESCAPE, {}, 0},
        SlipDecodeCase{"unknown_escape", {0xDB, 0x01, 0xC0}, 8, SlipDecode::BAD_ESCAPE, {}, 0},
        SlipDecodeCase{"fits_exactly", {1, 2, 3, 0xC0}, 3, SlipDecode::COMPLETE, {1, 2, 3}, 4},
        SlipDecodeCase{"one_past_the_buffer", {1, 2, 3, 4, 0xC0}, 3, SlipDecode::TOO_LONG, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChunkCase {
    uint16_t mtu;
    size_t chunk;
};

class MtuChunk : public ::testing::TestWithParam<ChunkCase> {};

// The rows follow (mtu - 1) / 2 - 1 in whole numbers: 131 gives 65 - 1 = 64, and 132 rounds down
// to the same. Halving leaves room for a packet in which every byte is escaped. An MTU of 0 must
// give 0, where plain unsigned arithmetic would wrap to a huge chunk.
TEST_P(MtuChunk, IsHalfTheMtuLessTheOpcode) { EXPECT_EQ(dfu_write_chunk(GetParam().mtu), GetParam().chunk); }

INSTANTIATE_TEST_SUITE_P(Cases, MtuChunk,
                         ::testing::Values(ChunkCase{131, 64}, ChunkCase{132, 64}, ChunkCase{133, 65},
                                           ChunkCase{257, 127}, ChunkCase{259, 128}, ChunkCase{5, 1},
                                           ChunkCase{4, 0}, ChunkCase{0, 0}, ChunkCase{65535, 32766}),
                         [](const auto& info) { return "mtu_" + std::to_string(info.param.mtu); });

struct ResponseCase {
    const char* name;
    Bytes rsp;
    DfuOp op;
    int result;
    const char* error;
};

class ResponseCheck : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseCheck, NamesWhatIsWrong) {
    const ResponseCase& c = GetParam();
    std::string error;
    // The text starts empty, so the success rows also prove that a good response leaves it
    // untouched.
    EXPECT_EQ(dfu_check_response(c.rsp, c.op, error), c.result);
    EXPECT_EQ(error, c.error);
}

// A response is 0x60, the opcode it answers and a result, so 3 bytes are the least accepted.
// Result 0x0B carries one more byte, and the two are printed as one number: 0x0B and 0x05 become
// 0xB05.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseCheck,
    ::testing::Values(
        ResponseCase{"success", {0x60, 0x09, 0x01, 0x01}, DfuOp::PING, 0, ""},
        ResponseCase{"success_bare", {0x60, 0x04, 0x01}, DfuOp::OBJECT_EXECUTE, 0, ""},
        ResponseCase{"too_short", {0x60, 0x04}, DfuOp::OBJECT_EXECUTE, 1, "Invalid response!"},
        ResponseCase{"empty", {}, DfuOp::PING, 1, "Invalid response!"},
        ResponseCase{"not_a_response", {0x61, 0x09, 0x01, 0x01}, DfuOp::PING, 1, "Invalid response!"},
        ResponseCase{"another_opcode", {0x60, 0x07, 0x01, 0x83, 0x00}, DfuOp::PING, 1, "Invalid response!"},
        ResponseCase{"bad_result", {0x60, 0x01, 0x04}, DfuOp::OBJECT_CREATE, 1, "Bad result code (0x4)!"},
        ResponseCase{"extended_error", {0x60, 0x01, 0x0B, 0x05}, DfuOp::OBJECT_CREATE, 1, "Bad result code (0xB05)!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DfuFields, AreLittleEndian) {
    const Bytes b = {0x60, 0x03, 0x01, 0x00, 0x10, 0x00, 0x00, 0x26, 0x39, 0xF4, 0xCB};
    // Offset 3 is the first byte after the marker, the opcode and the result. The bytes 00 10 00
    // 00 read lowest first give 0x1000.
    EXPECT_EQ(dfu_get_u32(b, 3), 0x1000u);
    EXPECT_EQ(dfu_get_u32(b, 7), 0xCBF43926u);
    EXPECT_EQ(dfu_get_u16(b, 3), 0x1000u);
    Bytes out(4);
    // Writes into bytes that already exist, so the buffer is given its 4 bytes beforehand.
    dfu_put_u32(out, 0, 0xCBF43926u);
    EXPECT_EQ(out, (Bytes{0x26, 0x39, 0xF4, 0xCB}));
}

}  // namespace
