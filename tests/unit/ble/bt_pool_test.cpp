// The Bluetooth message pool in front of the host's callback, and the MAC-address wait.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "mcu_line_peer.h"
#include "sandbox.h"
#include "service/iotsdk_main.h"

using namespace std::chrono_literals;
using ble_test::Bytes;
using ble_test::Kind;
using ble_test::McuLinePeer;
using ble_test::Message;

namespace {

// What the host's callback saw; it can be held inside the callback to keep a buffer taken.
struct Host {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    int hold = 0;  // callbacks still to hold until released
    bool holding = false;
};
Host host;

void on_bt_msg(const void* data, int len) {
    std::unique_lock lock(host.m);
    host.seen.emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
    host.cv.notify_all();
    if (host.hold > 0) {
        --host.hold;
        host.holding = true;
        host.cv.wait(lock, [] { return !host.holding; });
    }
}

void hold_next_callbacks(int n) {
    std::lock_guard guard(host.m);
    host.hold = n;
}
void release() {
    std::lock_guard guard(host.m);
    host.holding = false;
    host.cv.notify_all();
}
bool wait_seen(size_t n) {
    std::unique_lock lock(host.m);
    return host.cv.wait_for(lock, 5s, [n] { return host.seen.size() >= n; });
}
// Waits until a callback is being held (it is then inside the host, its buffer still taken).
bool wait_held() {
    std::unique_lock lock(host.m);
    return host.cv.wait_for(lock, 5s, [] { return host.holding; });
}
std::vector<std::string> seen() {
    std::lock_guard guard(host.m);
    return host.seen;
}

void post(const std::string& s) { EXPECT_EQ(bt_msg_arrived_handle(s.data(), static_cast<int>(s.size())), 1); }

class BtPool : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(20, 1'700'000'000);
        const iot_cb cbs{on_bt_msg, nullptr};
        init_cb(&cbs);
    }
    velora_test::Sandbox sandbox;
};

}  // namespace

TEST_F(BtPool, FourBuffersTheLowestFullOneFirstAndNoneSpare) {
    ASSERT_EQ(mcu_bt_init(), 1);
    hold_next_callbacks(2);
    post("A");  // buffer 0, held in the callback
    ASSERT_TRUE(wait_held());
    post("B");  // 1
    post("C");  // 2
    post("D");  // 3
    post("E");  // no free buffer: dropped
    release();  // A done: buffer 0 free; B taken and held
    ASSERT_TRUE(wait_seen(2));
    ASSERT_TRUE(wait_held());
    post("F");  // the first free buffer is 0 again
    release();
    ASSERT_TRUE(wait_seen(5));
    std::this_thread::sleep_for(200ms);
    // F sits in buffer 0, below C and D: the lowest index goes first, not the oldest message.
    EXPECT_EQ(seen(), (std::vector<std::string>{"A", "B", "F", "C", "D"}));
}

TEST_F(BtPool, AMessageTakesAtMost47Bytes) {
    ASSERT_EQ(mcu_bt_init(), 1);
    const std::string too_long(kBtMsgSize + 1, 'x');
    const std::string longest(kBtMsgSize, 'y');
    post(too_long);
    post(longest);
    ASSERT_TRUE(wait_seen(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen(), std::vector<std::string>{longest});
}

namespace {

const Bytes kMac{0xC4, 0x7F, 0x51, 0x0A, 0x0B, 0x0C};

// The control frame in which the host hands the MAC address over: bytes 5 to 10.
Bytes mac_frame() {
    Bytes params{0x00};
    params.insert(params.end(), kMac.begin(), kMac.end());
    return ble_test::ctl_frame(McuCtlCommand::MAC_REQUEST, params);
}

size_t mac_requests(const McuLinePeer& peer) {
    size_t n = 0;
    for (const auto& m : peer.messages(Kind::CTL)) n += parse_mcu_ctl_frame(m.bytes)->command == 0x0A;
    return n;
}

}  // namespace

TEST_F(BtPool, TheMacWaitEndsWhenTheAddressArrives) {
    McuLinePeer peer(sandbox.path("/dev/ttyHSL2"));
    ASSERT_EQ(OpenMCUCom(), 1);
    ASSERT_EQ(mcu_bt_init(), 1);  // sends one request of its own
    ASSERT_TRUE(peer.wait_for(Kind::CTL, 1));
    peer.set_responder([](const Message& m) -> Bytes {
        if (m.kind == Kind::CTL) handle_bt_mac_info(mac_frame().data());
        return {};
    });

    std::array<uint8_t, kBtMacSize> mac{};
    ASSERT_EQ(get_bt_mac_info(mac.data()), 1);
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), kMac);
    EXPECT_EQ(mac_requests(peer), 2u);

    // Known now: answered without asking again (the disconnect marks the end of what was sent).
    mac.fill(0);
    ASSERT_EQ(get_bt_mac_info(mac.data()), 1);
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), kMac);
    peer.set_responder({});
    disconnect_bt_device();
    ASSERT_TRUE(peer.wait_for(Kind::CTL, 3));
    EXPECT_EQ(mac_requests(peer), 2u);
}

TEST_F(BtPool, WithoutAnAnswerTheMacWaitGivesUpAfterThreeRequests) {
    McuLinePeer peer(sandbox.path("/dev/ttyHSL2"));
    ASSERT_EQ(OpenMCUCom(), 1);
    ASSERT_EQ(mcu_bt_init(), 1);
    std::array<uint8_t, kBtMacSize> mac{};
    mac.fill(0xEE);
    const uint64_t t0 = platform::clock::monotonic_ms();
    EXPECT_EQ(get_bt_mac_info(mac.data()), 0);
    EXPECT_GE(platform::clock::monotonic_ms() - t0, 2900u);  // three waits of a second
    ASSERT_TRUE(peer.wait_for(Kind::CTL, 4));
    EXPECT_EQ(mac_requests(peer), 4u);  // mcu_bt_init's and three more
    EXPECT_EQ(mac, (std::array<uint8_t, kBtMacSize>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(BtPool, AMacWithZeroFirstBytesCountsAsUnknown) {
    McuLinePeer peer(sandbox.path("/dev/ttyHSL2"));
    ASSERT_EQ(OpenMCUCom(), 1);
    ASSERT_EQ(mcu_bt_init(), 1);
    Bytes frame = mac_frame();
    frame[5] = frame[6] = frame[7] = 0;
    handle_bt_mac_info(frame.data());
    std::array<uint8_t, kBtMacSize> mac{};
    EXPECT_EQ(get_bt_mac_info(mac.data()), 0);
    ASSERT_TRUE(peer.wait_for(Kind::CTL, 4));
    EXPECT_EQ(mac_requests(peer), 4u);
}
