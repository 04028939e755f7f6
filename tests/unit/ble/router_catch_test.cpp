// The router on the real BLE line: the chip's answers reach the box's waiting exchanges, the same
// ids from the phone do not, and what the box sends the phone arrives as phone-app packets.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "../bikebus/bus_capture.h"
#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "config/iot_config.h"
#include "mcu_line_peer.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using ble_test::Bytes;
using ble_test::bus_frame;
using ble_test::Kind;
using ble_test::McuLinePeer;
using ble_test::Message;

namespace {

constexpr double kScale = 20;  // device seconds per host second

const iot_dev_t line_table = [] {
    iot_dev_t t{};
    t.send_to_bluetooth = write_data_to_bluetooth;
    t.send_to_GD32 = bus_test::capture_gd32;
    return t;
}();

// The chip's answer to the box for every request with `id`.
McuLinePeer::Responder chip_answers(MsgId id, Bytes data) {
    return [id, data](const Message& m) -> Bytes {
        if (m.kind != Kind::BUS || frame_id(m.bytes) != id) return {};
        return bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, id, data);
    };
}

class RouterOnTheLine : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(kScale, 1'700'000'000);
        sandbox.write("/iot/conf/iot.ini", "[IotCfg]\nLowPowerThreshold=7200\n");
        ASSERT_EQ(init_iotconfig(), 1);
        ASSERT_EQ(dev_opencpu_register(&line_table), 1);
        set_communication_mode(CommunicationMode::SLAVE);  // the poller stays quiet
        opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
        ASSERT_EQ(init_mcu_usart(), 1);
    }
    int exchange(MsgId id, const Bytes& data = {}) {
        const Bytes request = bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, id, data);
        std::array<uint8_t, kMcuAnswerSize> out{};
        return request_mcu_data(id, request.data(), static_cast<int>(request.size()), out.data());
    }

    velora_test::Sandbox sandbox;
    McuLinePeer peer{sandbox.path("/dev/ttyHSL2")};
};

TEST_F(RouterOnTheLine, ChipAnswersReachTheWaitingExchange) {
    peer.set_responder(chip_answers(kIdKeyLine, {1, 0}));
    EXPECT_EQ(notify_ble_ctl_key_line(1), 1);

    peer.set_responder(chip_answers(kIdReadyToSleep, {0x20, 0x1C}));
    EXPECT_EQ(notify_ble_ready_to_sleep(), 1);

    const struct {
        MsgId id;
        Bytes data;
    } answers[] = {
        {MsgId::MAIN_BATTERY_STATUS, {4, 0}},
        {MsgId::MAIN_BATTERY_STATUS, {}},
        {MsgId::BLE_APP_VERSION, {0x01, 0x02, 0x00, 0x07}},
        {MsgId::POWER_ON_OFF, {1, 0}},
    };
    for (const auto& a : answers) {
        peer.set_responder(chip_answers(a.id, a.data));
        EXPECT_EQ(exchange(a.id), static_cast<int>(a.data.size() + kFrameOverhead)) << std::hex << wire(a.id);
    }
    // The main battery status came with the first 0xF404 answer.
    EXPECT_EQ(bike_records().box_battery.main_status, 4);
}

TEST_F(RouterOnTheLine, TheSameIdsFromThePhoneAreNotAnswersOfTheChip) {
    // The phone's 0xF42A is echoed back to it, and the box's own exchange keeps waiting.
    peer.set_responder([](const Message& m) -> Bytes {
        if (m.kind != Kind::BUS) return {};
        return bus_frame(NodeAddress::BOX, NodeAddress::APP, MsgId::POWER_ON_OFF, {1, 0});
    });
    EXPECT_EQ(exchange(MsgId::POWER_ON_OFF), 0);
    ASSERT_TRUE(peer.wait_for(Kind::APP, 1));
    const auto packets = peer.messages(Kind::APP);
    const auto inner = parse_app_packet(packets.front().bytes);
    ASSERT_TRUE(inner);
    EXPECT_EQ(Bytes(inner->begin(), inner->end()), bus_frame(NodeAddress::APP, NodeAddress::BOX, MsgId::POWER_ON_OFF, {1, 0}));
}

TEST_F(RouterOnTheLine, ThePhoneGetsTheChipsAnswersAsPackets) {
    // The phone asks the box for the backup voltage; the box asks the chip for the phone.
    peer.send(bus_frame(NodeAddress::BOX, NodeAddress::APP, MsgId::BACKUP_VOLTAGE));
    ASSERT_TRUE(peer.wait_for(Kind::BUS, 1));
    EXPECT_EQ(peer.messages(Kind::BUS).front().bytes, bus_frame(NodeAddress::BLE_MCU, NodeAddress::APP, MsgId::BACKUP_VOLTAGE));

    // The chip answers the phone; the box passes it on in the app's byte order.
    peer.send(bus_frame(NodeAddress::APP, NodeAddress::BLE_MCU, MsgId::BACKUP_VOLTAGE, {0x0F, 0xA0}));
    ASSERT_TRUE(peer.wait_for(Kind::APP, 1));
    const auto packets = peer.messages(Kind::APP);
    const auto inner = parse_app_packet(packets.front().bytes);
    ASSERT_TRUE(inner);
    EXPECT_EQ(Bytes(inner->begin(), inner->end()), bus_frame(NodeAddress::APP, NodeAddress::BOX, MsgId::BACKUP_VOLTAGE, {0xA0, 0x0F}));

    // A frame of the phone for the motor goes to the bike bus as it came.
    const Bytes for_motor = bus_frame(NodeAddress::MOTOR, NodeAddress::APP, MsgId::MOTOR_LOCK, {1, 0});
    peer.send(for_motor);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (bus_test::gd32_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(bus_test::take_gd32(), std::vector<Bytes>{for_motor});
}

}  // namespace
