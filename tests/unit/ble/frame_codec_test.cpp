// The byte layouts of the BLE line: control frames and phone-app packets (the codec of
// ble/mcu_frame.h), the fixed key-line frames and the poll rows.
#include <gtest/gtest.h>

#include "ble/mcu_frame.h"
#include "ble/usart_mcu_handle.h"
#include "mcu_line_peer.h"
#include "serial/message_ids.h"

using ble_test::Bytes;
using ble_test::ctl_frame;

// Pins each layout from both sides: a built frame is compared with literal bytes or with a layout
// assembled by hand, and the parser must then give back what went in. Further tests change single
// bytes, cut frames short and step over the size limits, where a builder returns 0 and a parser
// returns nothing. Control frames carry their total length in the third byte, so FORWARD with
// three parameters is 3 + 6 = 9 bytes long. The key-line and poll tests compare frames that the
// service keeps ready made with freshly built ones. The tests share no state and need no port or
// clock.
TEST(McuCtlFrame, EveryCommandIsBuiltByteForByte) {
    struct Case {
        McuCtlCommand command;
        Bytes params;
        Bytes expected;
    };
    const Case cases[] = {
        {McuCtlCommand::FORWARD, {0x01, 0x02, 0x03}, {0x5E, 0x00, 0x09, 0x09, 0x01, 0x02, 0x03, 0xF9, 0x70}},
        {McuCtlCommand::MAC_REQUEST, Bytes(7, 0), {0x5E, 0x00, 0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0x06, 0xED}},
        {McuCtlCommand::DISCONNECT, {0x01}, {0x5E, 0x00, 0x07, 0xA2, 0x01, 0xAC, 0xA0}},
        {McuCtlCommand::REBOOT, {0x02}, {0x5E, 0x00, 0x07, 0x54, 0x02, 0x0D, 0xA7}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ctl_frame(c.command, c.params), c.expected) << "command " << static_cast<int>(c.command);
        const auto parsed = parse_mcu_ctl_frame(c.expected);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->command, static_cast<uint8_t>(c.command));
        EXPECT_EQ(Bytes(parsed->params.begin(), parsed->params.end()), c.params);
    }
}

TEST(McuCtlFrame, AnyChangedByteOrWrongLengthIsRefused) {
    // Four parameters plus six bytes of framing give a ten-byte frame, so the loop visits offsets
    // 0 to 9.
    const Bytes good = ctl_frame(McuCtlCommand::FORWARD, {0x10, 0x20, 0x30, 0x40});
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        // One flipped bit per copy reaches the start byte, the length, the command, the parameters
        // and the trailing check bytes in turn.
        bad[i] ^= 0x01;
        EXPECT_FALSE(parse_mcu_ctl_frame(bad)) << "byte " << i;
    }
    // The length byte still says 10 while nine bytes are handed over, so the parser has to compare
    // it with the real size.
    EXPECT_FALSE(parse_mcu_ctl_frame(std::span(good).first(good.size() - 1)));
    EXPECT_FALSE(parse_mcu_ctl_frame({}));
}

// The total has to fit the single length byte: 249 + 6 = 255 is accepted, while 250 + 6 = 256 is
// refused with 0. The output has 300 bytes, so the refusal at 250 comes from the length limit and
// not from lack of room.
TEST(McuCtlFrame, TheLongestFrameFitsOneLengthByte) {
    std::array<uint8_t, 300> out{};
    EXPECT_EQ(build_mcu_ctl_frame(0x09, Bytes(249, 0xAB), out), 255u);
    EXPECT_EQ(build_mcu_ctl_frame(0x09, Bytes(250, 0xAB), out), 0u);
    EXPECT_EQ(build_mcu_ctl_frame(0x09, Bytes(3, 0xAB), std::span(out).first(8)), 0u);  // does not fit out
}

TEST(AppPacket, WrapsTheFrameInHeaderAndLineEnd) {
    const Bytes frame = ble_test::bus_frame(NodeAddress::APP, NodeAddress::BOX, MsgId::BOX_SOFTWARE_VERSION,
                                            {0x01, 0x03, 0x05, 0x03});
    std::array<uint8_t, 300> out{};
    const size_t n = build_app_packet(frame, out);
    // The sixth byte counts the inner frame alone, not the packet. Six header bytes and the two of
    // the line end make up the 8 that n exceeds the frame by.
    Bytes expected{'A', 'T', '>', 0x00, 0x05, static_cast<uint8_t>(frame.size())};
    expected.insert(expected.end(), frame.begin(), frame.end());
    expected.insert(expected.end(), {0x0D, 0x0A});
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), expected);
    EXPECT_EQ(n, frame.size() + 8);

    const auto inner = parse_app_packet(expected);
    ASSERT_TRUE(inner);
    EXPECT_EQ(Bytes(inner->begin(), inner->end()), frame);
}

// The limit applies to the whole packet, not to its length byte: 247 + 8 = 255 passes, while 248
// is refused although 248 itself would fit in a byte. An empty frame is refused too, so no packet
// goes out with nothing inside.
TEST(AppPacket, FramesUpTo247BytesFit) {
    std::array<uint8_t, 300> out{};
    EXPECT_EQ(build_app_packet(Bytes(247, 0x55), out), 255u);
    EXPECT_EQ(build_app_packet(Bytes(248, 0x55), out), 0u);
    EXPECT_EQ(build_app_packet({}, out), 0u);
}

TEST(AppPacket, ParseRefusesBrokenPackets) {
    std::array<uint8_t, 64> out{};
    const size_t n = build_app_packet(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, out);
    const Bytes good(out.begin(), out.begin() + static_cast<long>(n));
    // These offsets hit two of the header letters, the length byte and both bytes of the line end.
    // With ten bytes inside, n is 18 and the last two offsets are 16 and 17.
    for (size_t i : {size_t{0}, size_t{2}, size_t{5}, n - 2, n - 1}) {
        Bytes bad = good;
        bad[i] ^= 0x40;
        EXPECT_FALSE(parse_app_packet(bad)) << "byte " << i;
    }
    EXPECT_FALSE(parse_app_packet(std::span(good).first(n - 1)));
}

TEST(KeyLine, TheFixedFramesAreValidKeyLineRequests) {
    // set_power_key_line sends these two without building them; they must stay real frames.
    EXPECT_EQ(ble_test::bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, kIdKeyLine, {0x00, 0x00}),
              (Bytes{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03}));
    // The two frames differ in the value byte at offset 7 and in the two check bytes before the
    // closing 0x03, so changing a value by hand means working out new check bytes.
    EXPECT_EQ(ble_test::bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, kIdKeyLine, {0x01, 0x00}),
              (Bytes{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03}));
}

TEST(BleRead, FourDataLessPollsToTheBleChipInOrder) {
    // The array takes its size from kBleReadRows: a smaller table no longer compiles, and a larger
    // one leaves zero ids here that have to be filled in.
    const MsgId ids[kBleReadRows] = {MsgId::BACKUP_CHARGING, MsgId::BACKUP_VOLTAGE,
                                        MsgId::MAIN_BATTERY_STATUS, MsgId::BLE_CONNECT};
    for (size_t i = 0; i < kBleReadRows; ++i) {
        const BleReadRow frame = build_ble_read_frame(ble_read[i]);
        EXPECT_EQ(check_bus_frame(frame), FrameCheck::OK) << i;
        EXPECT_EQ(Bytes(frame.begin(), frame.end()), ble_test::bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, ids[i]));
    }
}
