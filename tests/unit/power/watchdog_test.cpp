// The BLE microcontroller's ping watchdog: its frames on the BLE line and the armed state.
#include <gtest/gtest.h>

#include "../ble/mcu_line_peer.h"
#include "ble/usart_mcu_handle.h"
#include "power/rx820_handle.h"
#include "sandbox.h"

using ble_test::Bytes;
using ble_test::Kind;
using ble_test::McuLinePeer;

namespace {

// The frames as the BLE microcontroller expects them (CRC-16/ARC worked out independently).
const Bytes kSetTimeout{0x5E, 0x00, 0x09, 0xFF, 0xA0, 0x00, 0x3C, 0xE3, 0x53};
// Differs from kDisable in the fifth and seventh bytes, B1 and 3C against B0 and 01. The last two
// bytes are the checksum, so a change to any earlier byte means working them out again.
const Bytes kEnable{0x5E, 0x00, 0x09, 0xFF, 0xB1, 0x00, 0x3C, 0xE6, 0x03};
const Bytes kDisable{0x5E, 0x00, 0x09, 0xFF, 0xB0, 0x00, 0x01, 0xF7, 0x93};
const Bytes kPing{0x5E, 0x00, 0x09, 0xFF, 0xFF, 0x00, 0x3C, 0xF1, 0x63};

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(20, 1'700'000'000);
        ASSERT_EQ(OpenMCUCom(), 1);
    }
    // Waits for n control frames but returns every one received so far, so a surplus frame that is
    // already there breaks the comparison too. One that arrives later goes unseen.
    std::vector<Bytes> sent(size_t n) {
        EXPECT_TRUE(peer.wait_for(Kind::CTL, n));
        std::vector<Bytes> out;
        for (const auto& m : peer.messages(Kind::CTL)) out.push_back(m.bytes);
        return out;
    }
    // Must be declared before peer, whose initialiser takes its device path from the sandbox. Both
    // exist before SetUp opens the line.
    velora_test::Sandbox sandbox;
    McuLinePeer peer{sandbox.path("/dev/ttyHSL2")};
};

}  // namespace

TEST_F(Watchdog, EachCommandSendsItsFrame) {
    EXPECT_EQ(ping_set_timeout(), 1);
    EXPECT_EQ(ping_enable(), 1);
    EXPECT_EQ(ping_disable(), 1);
    EXPECT_EQ(ping_timer(), 1);
    EXPECT_EQ(sent(4), (std::vector<Bytes>{kSetTimeout, kEnable, kDisable, kPing}));
    const auto built = build_watchdog_frame(kPingTimer, kPingValue);
    EXPECT_EQ(Bytes(built.begin(), built.end()), kPing);
}

TEST_F(Watchdog, ArmingSendsTimeoutEnableAndTwoPingsAndDisarmingDisables) {
    EXPECT_EQ(get_ping_status(), 0);
    EXPECT_EQ(iot_ctl_mcu_watchdog(1), 1);
    EXPECT_EQ(get_ping_status(), 1);
    EXPECT_EQ(sent(4), (std::vector<Bytes>{kSetTimeout, kEnable, kPing, kPing}));

    // Forgets the four arming frames, so that the next comparison sees the disable frame alone.
    peer.clear();
    EXPECT_EQ(iot_ctl_mcu_watchdog(0), 1);
    EXPECT_EQ(get_ping_status(), 0);
    EXPECT_EQ(sent(1), std::vector<Bytes>{kDisable});
}

TEST_F(Watchdog, ThePeriodicPingGoesOutOnlyWhileArmed) {
    rk820_timer();
    ping_set_timeout();  // marks the end of what the disarmed ping would have sent
    EXPECT_EQ(sent(1), std::vector<Bytes>{kSetTimeout});

    mcu_ping_init();
    EXPECT_EQ(get_ping_status(), 1);
    // The first kSetTimeout is the marker from above, as the peer was not cleared. mcu_ping_init
    // adds the timeout and enable frames but no ping, unlike iot_ctl_mcu_watchdog(1).
    EXPECT_EQ(sent(3), (std::vector<Bytes>{kSetTimeout, kSetTimeout, kEnable}));
    peer.clear();
    rk820_timer();
    EXPECT_EQ(sent(1), std::vector<Bytes>{kPing});
}
