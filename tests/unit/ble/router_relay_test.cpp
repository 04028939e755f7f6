// The phone-app router's relays: frames of the app for the bike, answers of the BLE chip for the app
// and for bike parts, and frames of the bike for the app.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "../bikebus/bus_capture.h"
#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "sandbox.h"
#include "support/byte_codec.h"

namespace {

using namespace bus_test;
using velora_test::Sandbox;

constexpr NodeAddress kApp = NodeAddress::APP;
constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kBleMcu = NodeAddress::BLE_MCU;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr NodeAddress kHubLock = NodeAddress::HUB_LOCK;
constexpr NodeAddress kBroadcast = NodeAddress::BROADCAST;
constexpr NodeAddress kUpdater = NodeAddress::UPDATER;

// What went to the BLE line, split into frames inside phone-app packets and anything else.
struct BleOut {
    std::vector<Bytes> app;
    std::vector<Bytes> plain;
};
BleOut take_ble_out() {
    BleOut out;
    for (const Bytes& b : take_ble()) {
        if (const auto inner = parse_app_packet(b))
            out.app.emplace_back(inner->begin(), inner->end());
        else
            out.plain.push_back(b);
    }
    return out;
}

std::string show(const Bytes& bytes) { return hex_encode(bytes, HexCase::UPPER, ' '); }

void from_ble_line(const Bytes& f) { router_app_frame(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size())); }
void from_bike_bus(const Bytes& f) { router_ble_data(f.data(), static_cast<int>(f.size())); }

// A valid frame whose length field says more than the frame carries: the high byte is set.
Bytes with_length_high_byte(Bytes f) {
    f[kFrameLenOffset + 1] = 0x01;
    const uint16_t crc = crc16_ccitt(&f[1], static_cast<int>(f.size() - 4));
    f[f.size() - 3] = static_cast<uint8_t>(crc & 0xFF);
    f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
    return f;
}

class RouterRelay : public ::testing::Test {
protected:
    void SetUp() override {
        dev_opencpu_register(&kCaptureTable);
        set_communication_mode(CommunicationMode::NORMAL);
        set_iot_ble_proto_info(1);
    }
    Sandbox sandbox_;
};

TEST_F(RouterRelay, AppFrameForTheMotorGoesToTheBikeByteForByte) {
    const Bytes request = frame(kMotor, kApp, MsgId::MOTOR_LOCK, {0x01, 0x00});
    from_ble_line(request);
    EXPECT_EQ(take_gd32(), std::vector<Bytes>{request});
    EXPECT_TRUE(take_ble().empty());

    // The motor's answer, addressed to the app, comes back unchanged inside a phone-app packet.
    const Bytes answer = frame(kApp, kMotor, MsgId::MOTOR_LOCK, {0x01, 0x00});
    from_bike_bus(answer);
    const std::vector<Bytes> packets = take_ble();
    ASSERT_EQ(packets.size(), 1u);
    Bytes expected = {'A', 'T', '>', 0x00, 0x05, static_cast<uint8_t>(answer.size())};
    expected.insert(expected.end(), answer.begin(), answer.end());
    expected.insert(expected.end(), {0x0D, 0x0A});
    EXPECT_EQ(packets[0], expected);
}

TEST_F(RouterRelay, AppFramesAreDroppedDuringAnUpdate) {
    set_communication_mode(CommunicationMode::UPDATE);
    from_ble_line(frame(kMotor, kApp, MsgId::MOTOR_LOCK, {0x01, 0x00}));
    from_ble_line(frame(kApp, kBleMcu, MsgId::BLE_APP_VERSION, {1, 2, 0, 7}));
    from_ble_line(frame(kDisplay, kBleMcu, MsgId::BACKUP_VOLTAGE, {0x0F, 0xA0}));
    EXPECT_TRUE(take_gd32().empty());
    EXPECT_TRUE(take_ble().empty());

    // Other modes pause the pollers only.
    set_communication_mode(CommunicationMode::SLAVE);
    from_ble_line(frame(kMotor, kApp, MsgId::MOTOR_LOCK, {0x01, 0x00}));
    EXPECT_EQ(take_gd32().size(), 1u);
}

TEST_F(RouterRelay, ChipAnswersForTheAppLeaveFromTheBox) {
    struct Case {
        Bytes from_chip;
        Bytes to_app;
    };
    const Case cases[] = {
        // The backup voltage is swapped into the app's byte order.
        {frame(kApp, kBleMcu, MsgId::BACKUP_VOLTAGE, {0x0F, 0xA0}), frame(kApp, kBox, MsgId::BACKUP_VOLTAGE, {0xA0, 0x0F})},
        // ... and always carries two bytes.
        {frame(kApp, kBleMcu, MsgId::BACKUP_VOLTAGE, {0x0F, 0xA0, 0x55}), frame(kApp, kBox, MsgId::BACKUP_VOLTAGE, {0xA0, 0x0F})},
        {frame(kApp, kBleMcu, MsgId::BACKUP_VOLTAGE, {0x0F}), frame(kApp, kBox, MsgId::BACKUP_VOLTAGE, {0x00, 0x0F})},
        // Everything else keeps its data.
        {frame(kApp, kBleMcu, MsgId::BLE_APP_VERSION, {0x01, 0x02, 0x00, 0x07}), frame(kApp, kBox, MsgId::BLE_APP_VERSION, {0x01, 0x02, 0x00, 0x07})},
        {frame(kApp, kBleMcu, MsgId::BLE_CONNECT), frame(kApp, kBox, MsgId::BLE_CONNECT)},
        // Only the low byte of the length field is kept.
        {with_length_high_byte(frame(kApp, kBleMcu, MsgId::BLE_EEPROM, {1, 2, 3})), frame(kApp, kBox, MsgId::BLE_EEPROM, {1, 2, 3})},
    };
    for (const Case& c : cases) {
        from_ble_line(c.from_chip);
        const BleOut out = take_ble_out();
        EXPECT_EQ(out.app, std::vector<Bytes>{c.to_app}) << show(c.from_chip);
        EXPECT_TRUE(out.plain.empty());
        EXPECT_TRUE(take_gd32().empty());
    }
}

TEST_F(RouterRelay, ChipAnswersForBikePartsGoOnTheBusFromTheBox) {
    from_ble_line(frame(kDisplay, kBleMcu, MsgId::BACKUP_VOLTAGE, {0x0F, 0xA0}));
    EXPECT_EQ(take_gd32(), std::vector<Bytes>{frame(kDisplay, kBox, MsgId::BACKUP_VOLTAGE, {0x0F, 0xA0})});
    from_ble_line(with_length_high_byte(frame(kMotor, kBleMcu, MsgId::BLE_APP_VERSION, {1, 2, 0, 7})));
    EXPECT_EQ(take_gd32(), std::vector<Bytes>{frame(kMotor, kBox, MsgId::BLE_APP_VERSION, {1, 2, 0, 7})});
    EXPECT_TRUE(take_ble().empty());
}

// The line speaks for the app and for the chip: a frame claiming any other source (the box, the
// updater, a bike part) never reaches the bus, and neither do the update jobs' bootloader messages
// nor the wheel-hub lock's exchange, whoever claims to send them.
TEST_F(RouterRelay, OnlyTheAppsOwnRequestsAndTheChipsAnswersReachTheBus) {
    struct Case {
        const char* name;
        Bytes from_line;
        std::vector<Bytes> to_bus;
    };
    const Bytes lock_block(16, 0x5A);
    const Case cases[] = {
        {"the app locks the motor", frame(kMotor, kApp, MsgId::MOTOR_LOCK, {1, 0}), {frame(kMotor, kApp, MsgId::MOTOR_LOCK, {1, 0})}},
        {"the app skips the display's password", frame(kDisplay, kApp, MsgId::SKIP_PASSWORD, {1, 0}),
         {frame(kDisplay, kApp, MsgId::SKIP_PASSWORD, {1, 0})}},
        {"the app asks a boot version", frame(kMotor, kApp, MsgId::BOOT_VERSION), {frame(kMotor, kApp, MsgId::BOOT_VERSION)}},
        {"the chip answers the display", frame(kDisplay, kBleMcu, MsgId::BLE_MAC, {1, 2, 3, 4, 5, 6}),
         {frame(kDisplay, kBox, MsgId::BLE_MAC, {1, 2, 3, 4, 5, 6})}},
        {"the box's address", frame(kMotor, kBox, MsgId::MOTOR_LOCK, {0, 0}), {}},
        {"the updater's address", frame(kDisplay, kUpdater, MsgId::ORDER_NUMBER, {'x'}), {}},
        {"a bike part's address", frame(kDisplay, kMotor, MsgId::MOTOR_LIGHT, {1, 0}), {}},
        {"the GD32 into its bootloader", frame(kGd32, kApp, MsgId::BOOT_MESSAGE, {0x20, 0x00}), {}},
        {"the GD32's sector 0 erased", frame(kGd32, kApp, MsgId::BOOT_MESSAGE, {0x01, 0x00}), {}},
        {"a bootloader state query", frame(kMotor, kApp, MsgId::BOOT_MESSAGE), {}},
        {"a bootloader message as the chip", frame(kGd32, kBleMcu, MsgId::BOOT_MESSAGE, {0x20, 0x00}), {}},
        {"a key agreement with the hub lock", frame(kHubLock, kApp, MsgId::HUB_LOCK_COMMAND, {1, 2, 3, 4}), {}},
        {"a lock command to the hub lock", frame(kHubLock, kApp, MsgId::HUB_LOCK_COMMAND, lock_block), {}},
        {"a lock command to everyone", frame(kBroadcast, kApp, MsgId::HUB_LOCK_COMMAND, lock_block), {}},
        {"the hub lock's public value", frame(kBroadcast, kApp, MsgId::HUB_LOCK_KEY, {1, 2, 3, 4}), {}},
        {"anything else for the hub lock", frame(kHubLock, kApp, MsgId::SOFTWARE_VERSION), {}},
        {"a lock command as the chip", frame(kHubLock, kBleMcu, MsgId::HUB_LOCK_COMMAND, lock_block), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        from_ble_line(c.from_line);
        EXPECT_EQ(take_gd32(), c.to_bus) << show(c.from_line);
        EXPECT_TRUE(take_ble().empty());
    }
}

TEST_F(RouterRelay, LongFramesAreRelayedWhole) {
    // 245 data bytes make the longest frame a receiver counts (255 bytes).
    Bytes data(245);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    const Bytes to_bike = frame(kMotor, kApp, MsgId::SERIAL_NUMBER, data);
    ASSERT_EQ(to_bike.size(), kFrameMaxReceived);
    from_ble_line(to_bike);
    EXPECT_EQ(take_gd32(), std::vector<Bytes>{to_bike});

    from_ble_line(frame(kDisplay, kBleMcu, MsgId::SERIAL_NUMBER, data));
    EXPECT_EQ(take_gd32(), std::vector<Bytes>{frame(kDisplay, kBox, MsgId::SERIAL_NUMBER, data)});

    // The phone-app packet holds at most 247 bytes of frame: a 255-byte frame for the app is not sent.
    from_ble_line(frame(kApp, kBleMcu, MsgId::SERIAL_NUMBER, data));
    EXPECT_TRUE(take_ble().empty());
    Bytes fits(kAppFrameMax - kFrameOverhead, 0x5A);
    from_ble_line(frame(kApp, kBleMcu, MsgId::SERIAL_NUMBER, fits));
    EXPECT_EQ(take_ble_out().app, std::vector<Bytes>{frame(kApp, kBox, MsgId::SERIAL_NUMBER, fits)});
}

TEST_F(RouterRelay, BikeFramesForTheApp) {
    // The box's own frames are not echoed to the phone.
    from_bike_bus(frame(kApp, kBox, MsgId::APP_CTRL, {1}));
    EXPECT_TRUE(take_ble().empty());
    // The GD32's version is passed on as coming from the box.
    from_bike_bus(frame(kApp, kGd32, MsgId::GD32_APP_VERSION, {1, 0, 2, 0}));
    EXPECT_EQ(take_ble_out().app, std::vector<Bytes>{frame(kApp, kBox, MsgId::GD32_APP_VERSION, {1, 0, 2, 0})});
    // Anything else unchanged, the length field included.
    const Bytes odd = with_length_high_byte(frame(kApp, kDisplay, MsgId::APP_STATUS, {7, 8}));
    from_bike_bus(odd);
    EXPECT_EQ(take_ble_out().app, std::vector<Bytes>{odd});
    EXPECT_TRUE(take_gd32().empty());
}

TEST_F(RouterRelay, NothingReachesTheAppWhileNoPhoneIsConnected) {
    set_iot_ble_proto_info(0);
    from_bike_bus(frame(kApp, kMotor, MsgId::MOTOR_LOCK, {1, 0}));
    from_ble_line(frame(kApp, kBleMcu, MsgId::BLE_APP_VERSION, {1, 2, 0, 7}));
    EXPECT_TRUE(take_ble().empty());
    // Frames for the bike do not depend on the phone.
    from_ble_line(frame(kMotor, kApp, MsgId::MOTOR_LOCK, {1, 0}));
    EXPECT_EQ(take_gd32().size(), 1u);
}

TEST_F(RouterRelay, TheBleReceiveEntrySplitsByDestination) {
    // Through the line's receive entry, as the handler thread delivers frames: one for the box is
    // answered by the box, one for the motor goes to the bike.
    const Bytes to_box = frame(kBox, kApp, MsgId::BOX_SOFTWARE_VERSION);
    const Bytes to_motor = frame(kMotor, kApp, MsgId::SOFTWARE_VERSION);
    dev_bluetooth_recv_handler(reinterpret_cast<const char*>(to_box.data()), static_cast<int>(to_box.size()));
    dev_bluetooth_recv_handler(reinterpret_cast<const char*>(to_motor.data()), static_cast<int>(to_motor.size()));
    EXPECT_EQ(take_ble_out().app, std::vector<Bytes>{frame(kApp, kBox, MsgId::BOX_SOFTWARE_VERSION, {0x01, 0x03, 0x05, 0x03})});
    EXPECT_EQ(take_gd32(), std::vector<Bytes>{to_motor});
}

}  // namespace
