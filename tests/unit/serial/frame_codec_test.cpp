// The bus frame: checksum, builder, parser, validation and the byte-wise reassembly of the receivers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "serial/bus_frame.h"
#include "serial/message_ids.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer is made large enough for the data plus the overhead, then cut to the length the
// builder returns. A refusal returns 0 and would show up as an empty frame.
Bytes build(uint8_t dst, uint8_t src, MsgId id, const Bytes& data) {
    Bytes out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(static_cast<NodeAddress>(dst), static_cast<NodeAddress>(src), id, data, out));
    return out;
}

// Feeds bytes one by one; collects every complete, valid frame.
std::vector<Bytes> receive(BusFrameAssembler& a, const Bytes& stream) {
    std::vector<Bytes> frames;
    for (uint8_t b : stream) {
        auto f = a.push(b);
        // An empty result means the frame is not complete yet. A complete frame that fails the
        // check is dropped silently, so callers see damaged and missing frames alike. The bytes
        // are copied out before the next push.
        if (!f.empty() && check_bus_frame(f) == FrameCheck::OK) frames.emplace_back(f.begin(), f.end());
    }
    return frames;
}

const Bytes kStatusRequest{0x02, 0x03, 0x06, 0x07, 0xF1, 0x00, 0x00, 0x3A, 0x88, 0x03};
// Byte by byte: start 02, destination 07, source 06, id 03 F4, length 02 00 with the low byte
// first, data 00 00, checksum DB C2 also low byte first, end 03. That is ten bytes around two of
// data.
const Bytes kKeyLine{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03};

TEST(BusFrame, CheckValueOfTheCrc) {
    const char digits[] = "123456789";
    // 0x29B1 is the published check value of CRC-16/CCITT with initial value 0xFFFF. The length is
    // given as 9 to leave out the terminating zero of the array.
    EXPECT_EQ(crc16_ccitt(digits, 9), 0x29B1);
    // The checksum covers destination to the end of the data, here the six bytes from index 1, and
    // leaves out start, checksum and end. 0x883A stands in the frame as 3A 88.
    EXPECT_EQ(crc16_ccitt(&kStatusRequest[1], 6), 0x883A);
}

TEST(BusFrame, WorkedExamplesByteForByte) {
    EXPECT_EQ(build(0x03, 0x06, MsgId::SYSTEM_STATUS, {}), kStatusRequest);
    EXPECT_EQ(build(0x07, 0x06, MsgId::KEY_LINE, {0x00, 0x00}), kKeyLine);
    EXPECT_EQ(check_zirko_msg_valid(kStatusRequest.data(), static_cast<int>(kStatusRequest.size())), 1);
    EXPECT_EQ(check_zirko_msg_valid(kKeyLine.data(), static_cast<int>(kKeyLine.size())), 1);
}

TEST(BusFrame, EverySingleByteChangeFailsTheCheck) {
    // Tries 255 wrong values at each of the 10 + 12 positions. A 16-bit CRC detects any error
    // confined to one byte, and the start and end bytes, which it does not cover, have checks of
    // their own.
    for (const Bytes& good : {kStatusRequest, kKeyLine}) {
        for (size_t pos = 0; pos < good.size(); ++pos) {
            for (int v = 0; v < 256; ++v) {
                if (v == good[pos]) continue;
                Bytes bad = good;
                bad[pos] = static_cast<uint8_t>(v);
                ASSERT_EQ(check_zirko_msg_valid(bad.data(), static_cast<int>(bad.size())), 0)
                    << "position " << pos << " value " << v;
            }
        }
    }
}

TEST(BusFrame, ValidationNamesWhatIsWrong) {
    Bytes f = kStatusRequest;
    EXPECT_EQ(check_bus_frame({}), FrameCheck::EMPTY);
    f[0] = 0x12;
    EXPECT_EQ(check_bus_frame(f), FrameCheck::BAD_START);
    f = kStatusRequest;
    f.back() = 0x13;
    EXPECT_EQ(check_bus_frame(f), FrameCheck::BAD_END);
    f = kStatusRequest;
    // Flips one bit of the id and leaves start and end intact, so only the checksum can object.
    f[3] ^= 1;
    EXPECT_EQ(check_bus_frame(f), FrameCheck::BAD_CRC);
    EXPECT_EQ(check_zirko_msg_valid(nullptr, 10), 0);
    // Passes the start and end checks but is too short to hold a checksum, which is reported as
    // BAD_CRC and not as a result of its own.
    const Bytes stub{0x02, 0x03};  // start and end only
    EXPECT_EQ(check_bus_frame(stub), FrameCheck::BAD_CRC);
}

TEST(BusFrame, BuilderRefusesATooSmallBuffer) {
    std::array<uint8_t, 11> out{};
    const Bytes two{1, 2};
    // Two data bytes need 2 + 10 = 12 bytes and the buffer has 11, so the builder returns 0. One
    // data byte fills it exactly, which shows that the limit is not one too strict.
    EXPECT_EQ(build_bus_frame(NodeAddress::MOTOR, NodeAddress::BOX, static_cast<MsgId>(0x1234), two, out), 0u);
    EXPECT_EQ(build_bus_frame(NodeAddress::MOTOR, NodeAddress::BOX, static_cast<MsgId>(0x1234), std::span<const uint8_t>(two).first(1), out), 11u);
}

TEST(BusFrame, ParserGivesTheFieldsAndWhatTheFrameCarries) {
    const Bytes f = build(0x06, 0x15, MsgId::BATTERY_SOC, {0x42});
    auto v = parse_bus_frame(f);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dst, NodeAddress::BOX);
    EXPECT_EQ(v->src, NodeAddress::BATTERY2);
    EXPECT_EQ(v->id, MsgId::BATTERY_SOC);
    EXPECT_EQ(v->declared_length, 1);
    ASSERT_EQ(v->data.size(), 1u);
    EXPECT_EQ(v->data[0], 0x42);
    Bytes bad = f;
    // Index 7 is the first data byte, behind start, two addresses, id and length. The parser
    // checks the frame itself and returns nothing for a damaged one.
    bad[7] ^= 0xFF;
    EXPECT_FALSE(parse_bus_frame(bad));
}

TEST(BusFrameAssembler, AFrameOf255BytesIsReceived) {
    Bytes data(245);
    // Every byte is different, so a lost or shifted one is noticed, and the start and end values
    // 0x02 and 0x03 occur inside the data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    const Bytes f = build(0x06, 0x01, MsgId::SERIAL_NUMBER, data);
    ASSERT_EQ(f.size(), 255u);
    BusFrameAssembler a;
    const auto frames = receive(a, f);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], f);
}

TEST(BusFrameAssembler, LongFramesAreNeverDeliveredAndTheNextFrameIs) {
    // 246 data bytes make 256 in all, the first size over the limit. From 256 data bytes on the
    // low length byte has wrapped: 300 is 0x012C, whose 0x2C asks for 44 + 10 = 54 bytes, a piece
    // that ends in fill and fails the check.
    for (size_t n = 246; n <= 300; ++n) {
        // Resynchronising means waiting for the next 0x02: the long frame's checksum must not hold one.
        Bytes stream;
        // The empty stream forces a first build. The third and second bytes from the end are the
        // checksum, so fill 0x55 is kept unless one of them is 0x02, and then 0x56 is tried.
        for (uint8_t fill = 0x55; stream.empty() || stream[stream.size() - 3] == kFrameStart ||
                                  stream[stream.size() - 2] == kFrameStart;
             ++fill)
            stream = build(0x06, 0x01, MsgId::SERIAL_NUMBER, Bytes(n, fill));
        const Bytes next = build(0x06, 0x01, MsgId::ODOMETER, {1, 2, 3, 4});
        stream.insert(stream.end(), next.begin(), next.end());
        BusFrameAssembler a;
        const auto frames = receive(a, stream);
        ASSERT_EQ(frames.size(), 1u) << "data length " << n;
        EXPECT_EQ(frames[0], next) << "data length " << n;
    }
}

TEST(BusFrameAssembler, AStartByteInsideDataIsData) {
    // The end of a frame comes from its length, 4 + 10 = 14 bytes, so neither the 0x03 nor the
    // 0x02 values in the data end or restart it.
    const Bytes f = build(0x06, 0x01, MsgId::SERIAL_NUMBER, {0x02, 0x02, 0x03, 0x02});
    Bytes stream{0x00, 0x03, 0x77};  // noise before the frame is skipped
    stream.insert(stream.end(), f.begin(), f.end());
    BusFrameAssembler a;
    const auto frames = receive(a, stream);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], f);
}

TEST(BusFrameAssembler, OnlyTheLowLengthByteCounts) {
    // A length field of 0x0103 with three data bytes: the receivers take 3 + 10 bytes.
    Bytes f{0x02, 0x06, 0x01, 0x04, 0x00, 0x03, 0x01, 'a', 'b', 'c', 0, 0, 0x03};
    // 13 - 4 = 9 bytes: all but start, the two checksum bytes and end. The checksum is worked out
    // here because the builder would write the true length.
    const uint16_t crc = crc16_ccitt(&f[1], static_cast<int>(f.size()) - 4);
    f[f.size() - 3] = static_cast<uint8_t>(crc & 0xFF);
    f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
    BusFrameAssembler a;
    const auto frames = receive(a, f);
    ASSERT_EQ(frames.size(), 1u);
    auto v = parse_bus_frame(frames[0]);
    ASSERT_TRUE(v);
    // The parser reports the length field unchanged, 259, while the data holds only the three
    // bytes that were received.
    EXPECT_EQ(v->declared_length, 0x0103);
    EXPECT_EQ(v->data.size(), 3u);
}

TEST(BusFrameAssembler, SilenceOfMoreThanTwoSecondsLosesOnlyThatFrame) {
    struct Case {
        uint64_t pause_ms;
        size_t expected;  // frames received out of the two
    };
    // The limit is strict: a pause of 2000 ms keeps the frame and 2001 ms loses it.
    for (const Case c : {Case{1999, 2}, Case{2000, 2}, Case{2001, 1}, Case{60000, 1}}) {
        const Bytes first = build(0x06, 0x01, MsgId::ODOMETER, {0x10, 0x20, 0x30, 0x40});
        const Bytes second = build(0x06, 0x01, MsgId::SUPPORT_LEVEL, {0x04});
        BusFrameAssembler a;
        uint64_t t = 1000;
        size_t got = 0;
        auto feed = [&](uint8_t b) {
            auto f = a.push(b, t);
            if (!f.empty() && check_bus_frame(f) == FrameCheck::OK) ++got;
            t += 3;
        };
        for (size_t i = 0; i < first.size(); ++i) {
            // feed has already moved the clock 3 ms on. For 2001 the byte at index 4 goes in at
            // 1012, t is then 1015, and adding 1998 gives 3013, which is 2001 ms later. After a
            // loss the rest of the first frame has to be passed over for the second to arrive.
            if (i == 5) t += c.pause_ms - 3;  // the gap before this byte is pause_ms
            feed(first[i]);
        }
        for (uint8_t b : second) feed(b);
        EXPECT_EQ(got, c.expected) << "pause " << c.pause_ms;
    }
}

}  // namespace
