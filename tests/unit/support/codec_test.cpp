// Hex codec, CRC-16/ARC, byte reversal, byte order and the ring FIFO.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/nuvix_string.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One conversion to text: outsize is the limit passed to the function, not the real size of the
// test's buffer, which is 64 in each case.
struct ToCharsCase {
    Bytes in;
    int outsize;
    std::string text;  // characters written
};

TEST(Codec, HexToCharsConvertsWhatFitsWithoutTerminator) {
    // Each byte needs two characters, so an odd limit loses one: 5 / 2 gives 2 bytes and "00AB",
    // and 1 / 2 gives none.
    const std::vector<ToCharsCase> cases = {
        {{0x00, 0xAB, 0x9F}, 64, "00AB9F"},
        {{0x00, 0xAB, 0x9F}, 6, "00AB9F"},
        {{0x00, 0xAB, 0x9F}, 5, "00AB"},  // outsize / 2 bytes
        {{0x00, 0xAB, 0x9F}, 1, ""},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 16, "0123456789ABCDEF"},
        {{}, 16, ""},
    };
    for (const auto& c : cases) {
        std::array<char, 64> out;
        // The marker makes a terminator visible. The longest text here has 16 characters, so the
        // position after it is still inside the 64.
        out.fill('#');
        const int n = at_hex_to_chars(c.in.data(), static_cast<int>(c.in.size()), out.data(), c.outsize);
        EXPECT_EQ(n, static_cast<int>(c.text.size())) << c.text;
        EXPECT_EQ(std::string(out.data(), c.text.size()), c.text);
        EXPECT_EQ(out[c.text.size()], '#') << "no terminator or extra character after " << c.text;
    }
}

// result is the number of bytes decoded, or 0 for a refused text. A 0 does not mean an untouched
// buffer, so out lists what was written as well.
struct ToHexCase {
    std::string text;
    int result;
    Bytes out;  // bytes written, the rest of the buffer untouched
};

TEST(Codec, CharsToHexDecodesBothCasesAndStopsAtBadCharacters) {
    // Pairs are decoded as they come. In "1234g0" the pairs 12 and 34 are stored before g0 fails,
    // and the call then returns 0 with two bytes already written.
    const std::vector<ToHexCase> cases = {
        {"00ab9F", 3, {0x00, 0xAB, 0x9F}},
        {"DEADbeef", 4, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"0G", 0, {}},
        {"ABC", 0, {}},                // odd length writes nothing
        {"", 0, {}},
        {"12 4", 0, {0x12}},           // bytes before the bad pair stay
        {"1234g0", 0, {0x12, 0x34}},
        {"12:4", 0, {0x12}},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 8> out;
        out.fill(0x55);
        EXPECT_EQ(at_chars_to_hex(c.text.data(), out.data(), static_cast<int>(c.text.size())), c.result) << c.text;
        // The whole buffer is compared, not just the result: for "12:4" byte 0 must be 0x12 and
        // the other seven must still be 0x55.
        for (size_t i = 0; i < out.size(); ++i) {
            const uint8_t want = i < c.out.size() ? c.out[i] : 0x55;
            EXPECT_EQ(out[i], want) << c.text << " byte " << i;
        }
    }
}

TEST(Codec, HexRoundTripOfEveryByteValue) {
    std::array<uint8_t, 256> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    std::array<char, 512> text{};
    // 256 bytes fill the 512 characters exactly. This only fits because no terminator is added.
    ASSERT_EQ(at_hex_to_chars(bytes.data(), 256, text.data(), 512), 512);
    std::array<uint8_t, 256> back{};
    ASSERT_EQ(at_chars_to_hex(text.data(), back.data(), 512), 256);
    EXPECT_EQ(back, bytes);
}

TEST(Codec, Crc16ArcKnownValues) {
    struct Case {
        std::string in;
        uint32_t crc;
    };
    // The first row is the published check value of CRC-16/ARC. The sum starts at 0, so an empty
    // input and a single zero byte both give 0.
    const std::vector<Case> cases = {
        {"123456789", 0xBB3D},
        {"", 0x0000},
        {std::string(1, '\0'), 0x0000},
        {"A", 0x30C0},
        {std::string("\xFF\xFF", 2), 0xB001},
    };
    // The length is passed separately, so an embedded zero byte counts as data. Both spellings of
    // the function must agree.
    for (const auto& c : cases) {
        EXPECT_EQ(crc16_ibm(c.in.data(), static_cast<int>(c.in.size())), c.crc) << c.in;
        EXPECT_EQ(crc16_IBM(c.in.data(), static_cast<int>(c.in.size())), c.crc) << c.in;
    }
}

TEST(Codec, ReverseTabReversesInPlace) {
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
        {{1, 2, 3, 4}, {4, 3, 2, 1}},
        {{7}, {7}},
        {{}, {}},
    };
    // The binding copies each pair, because the table is const and the reversal changes its input
    // in place.
    for (auto [in, want] : cases) {
        ReverseTab(in.data(), static_cast<int>(in.size()));
        EXPECT_EQ(in, want);
    }
}

TEST(Codec, ByteOrderAlwaysSwaps) {
    // All four names do the same swap, whichever direction they suggest, so applying one twice
    // restores the value.
    for (auto fn : {m_htons, m_ntohs, m_htonS, m_ntohS}) {
        EXPECT_EQ(fn(0x1234), 0x3412);
        EXPECT_EQ(fn(0x00FF), 0xFF00);
    }
    for (auto fn : {m_htonl, m_ntohl, m_htonL, m_ntohL}) {
        EXPECT_EQ(fn(0x12345678u), 0x78563412u);
        EXPECT_EQ(fn(0x000000FFu), 0xFF000000u);
    }
    // A converted value sits big-endian in memory, as the frame writers rely on.
    const uint16_t be = m_htons(0xBB3D);
    // The swapped value is 0x3DBB. A little-endian machine stores its low byte first, which puts
    // 0xBB and then 0x3D in memory.
    const auto* p = reinterpret_cast<const uint8_t*>(&be);
    EXPECT_EQ(p[0], 0xBB);
    EXPECT_EQ(p[1], 0x3D);
}

TEST(RingFifo, SizeFourHoldsThreeAndDropsWhenFull) {
    std::array<uint8_t, 4> storage{};
    ring_fifo_t fifo;
    ASSERT_EQ(ring_fifo_init(&fifo, storage.data(), 4), 0);
    EXPECT_EQ(ring_fifo_isEmpty(&fifo), 1);
    EXPECT_EQ(get_ring_fifo_RemainingSize(&fifo), 3u);
    for (uint8_t b : {1, 2, 3}) EXPECT_EQ(ring_fifo_push(&fifo, b), 0);
    EXPECT_EQ(ring_fifo_isFull(&fifo), 1);
    // A push to a full ring also returns 0, just like one that was stored, so a caller who must
    // not lose a byte has to ask ring_fifo_isFull first.
    EXPECT_EQ(ring_fifo_push(&fifo, 4), 0);  // dropped silently
    EXPECT_EQ(get_ring_fifo_size(&fifo), 3u);
    EXPECT_EQ(get_ring_fifo_RemainingSize(&fifo), 0u);

    for (uint8_t want : {1, 2, 3}) {
        uint8_t got = 0;
        EXPECT_EQ(ring_fifo_pop(&fifo, &got), 0);
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(ring_fifo_isEmpty(&fifo), 1);
    uint8_t untouched = 0xAA;
    // Popping an empty ring returns 0 too and leaves the output alone. The return value cannot
    // tell a caller whether a byte was delivered.
    EXPECT_EQ(ring_fifo_pop(&fifo, &untouched), 0);
    EXPECT_EQ(untouched, 0xAA);
}

TEST(RingFifo, WrapsAroundAndCountsAcrossTheEnd) {
    std::array<uint8_t, 4> storage{};
    ring_fifo_t fifo;
    ASSERT_EQ(ring_fifo_init(&fifo, storage.data(), 4), 0);
    uint8_t out = 0;
    // Walk head and tail around the storage several times; the order must hold throughout.
    uint8_t next_in = 0, next_out = 0;
    // Each round moves both indices on by two, so ten rounds make 20 steps, five laps of the four
    // slots, and end at index 0 again.
    for (int round = 0; round < 10; ++round) {
        ring_fifo_push(&fifo, next_in++);
        ring_fifo_push(&fifo, next_in++);
        EXPECT_EQ(get_ring_fifo_size(&fifo), 2u) << "round " << round;
        EXPECT_EQ(get_ring_fifo_RemainingSize(&fifo), 1u);
        ring_fifo_pop(&fifo, &out);
        EXPECT_EQ(out, next_out++);
        ring_fifo_pop(&fifo, &out);
        EXPECT_EQ(out, next_out++);
    }
    // Move both indices to 1, then fill so head wraps below tail: held = size + head - tail.
    ring_fifo_push(&fifo, 99);
    ring_fifo_pop(&fifo, &out);
    ring_fifo_push(&fifo, 100);
    ring_fifo_push(&fifo, 101);
    ring_fifo_push(&fifo, 102);
    // From 1, three pushes take head through 2 and 3 to 0 while tail stays at 1. The count is then
    // 4 + 0 - 1 = 3.
    ASSERT_LT(fifo.head, fifo.tail);
    EXPECT_EQ(get_ring_fifo_size(&fifo), 3u);
}

// -1 is kept for null pointers; a full or an empty ring does not give it.
TEST(RingFifo, NullArgumentsAreRejected) {
    std::array<uint8_t, 4> storage{};
    ring_fifo_t fifo;
    EXPECT_EQ(ring_fifo_init(nullptr, storage.data(), 4), -1);
    EXPECT_EQ(ring_fifo_init(&fifo, nullptr, 4), -1);
    ASSERT_EQ(ring_fifo_init(&fifo, storage.data(), 4), 0);
    EXPECT_EQ(ring_fifo_push(nullptr, 1), -1);
    uint8_t out = 0;
    EXPECT_EQ(ring_fifo_pop(nullptr, &out), -1);
    EXPECT_EQ(ring_fifo_pop(&fifo, nullptr), -1);
}

}  // namespace
