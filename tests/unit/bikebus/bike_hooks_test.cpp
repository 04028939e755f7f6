// The bike bus's calls upwards: an event reaches the hook start-up installed, and with nothing
// installed the bus runs on and every hook answers 0.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "bikebus/bike_hooks.h"
#include "bikebus/usart_lock_handle_answers.h"
#include "bus_capture.h"
#include "config/iot_config.h"
#include "sandbox.h"

namespace {

using namespace bus_test;
using velora_test::Sandbox;

constexpr auto kBox = NodeAddress::BOX;
constexpr auto kDisplay = NodeAddress::DISPLAY;
constexpr auto kMotor = NodeAddress::MOTOR;
constexpr auto kHubLock = NodeAddress::HUB_LOCK;

// What the recording hooks saw.
struct Seen {
    std::mutex mutex;
    std::vector<int> events;
    std::vector<std::pair<NodeAddress, MsgId>> hub_lock;
};
Seen& seen() {
    static Seen* s = new Seen;
    return *s;
}

BikeBusHooks recording_hooks() {
    BikeBusHooks h;
    h.raise_event = [](int type) {
        std::lock_guard g(seen().mutex);
        seen().events.push_back(type);
        return 1;
    };
    h.hub_lock_answer = [](const Msg& m) {
        std::lock_guard g(seen().mutex);
        seen().hub_lock.emplace_back(m.src, m.id);
        return 1;
    };
    return h;
}

class BikeHooks : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.write("/iot/conf/iot.ini", "[IotCfg]\nautoLock=0\n");
        ASSERT_EQ(init_iotconfig(), 1);
        dev_opencpu_register(&kCaptureTable);
        fresh_bike_state();
        check_sys_status();  // the first check only takes the state in
        take_posts();
    }
    Sandbox sandbox_;
};

// Bike power, light and motor lock change; the next check raises one event each, in this order.
void change_three_states() {
    deliver(frame(NodeAddress::BROADCAST, kDisplay, MsgId::SYSTEM_STATUS, {1}));
    deliver(frame(kBox, kDisplay, MsgId::MOTOR_LIGHT, {1}));
    deliver(frame(kBox, kMotor, MsgId::MOTOR_LOCK, {1}));
    check_sys_status();
}

TEST_F(BikeHooks, StateEventsGoToTheInstalledHookOnly) {
    install_bike_bus_hooks(recording_hooks());
    change_three_states();
    std::lock_guard g(seen().mutex);
    EXPECT_EQ(seen().events, (std::vector<int>{kEventBikePower, kEventLight, kEventMotorLock}));
    // The installed hook replaced the cloud's: nothing was published on the side.
    EXPECT_TRUE(take_posts().empty());
}

TEST_F(BikeHooks, HubLockAnswersGoToTheHookAndTheDisplaysSkipDoesNot) {
    install_bike_bus_hooks(recording_hooks());
    deliver(frame(kBox, kHubLock, MsgId::HUB_LOCK_KEY, {1, 2, 3, 4}));
    deliver(frame(kBox, kHubLock, MsgId::HUB_LOCK_COMMAND, {1}));
    deliver(frame(kBox, kDisplay, MsgId::SKIP_PASSWORD, {1}));  // same id, from the display
    std::lock_guard g(seen().mutex);
    const std::vector<std::pair<NodeAddress, MsgId>> want{{kHubLock, MsgId::HUB_LOCK_KEY},
                                                          {kHubLock, MsgId::HUB_LOCK_COMMAND}};
    EXPECT_EQ(seen().hub_lock, want);
}

TEST_F(BikeHooks, NothingInstalledTheBusRunsOnAndEveryHookAnswersZero) {
    install_bike_bus_hooks(BikeBusHooks{});
    change_three_states();
    deliver(frame(kBox, kHubLock, MsgId::HUB_LOCK_KEY, {1, 2, 3, 4}));
    EXPECT_TRUE(take_posts().empty());
    // The state was still taken in: the motor lock bit is set.
    EXPECT_EQ(get_MotorLockStatus(), 1);

    const BikeBusHooks& h = bike_bus_hooks();
    const uint8_t frame_bytes[4]{1, 2, 3, 4};
    uint8_t answer[8]{};
    const Msg m{};
    h.relay_to_phone(frame_bytes, 4);
    h.opencpu_upgrade(1, frame_bytes, 4);
    h.usb_update_ble();
    h.usb_update_gd();
    const int answers[] = {h.post_to_phone(frame_bytes, 4),
                           h.send_to_ble(frame_bytes, 4),
                           h.request_ble(MsgId::MOTOR_LOCK, frame_bytes, 4, answer),
                           h.ble_key_line(1),
                           h.hub_lock_answer(m),
                           h.open_can_line(),
                           h.close_can_line(),
                           h.update_opencpu(),
                           h.raise_event(kEventLight)};
    for (size_t i = 0; i < std::size(answers); ++i) EXPECT_EQ(answers[i], 0) << "hook " << i;
    for (uint8_t b : answer) EXPECT_EQ(b, 0);
}

}  // namespace
