// The midnight battery refresh of the low-power mode.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ble/usart_mcu_handle.h"
#include "mcu_line_peer.h"
#include "sandbox.h"
#include "serial/message_ids.h"

using namespace std::chrono_literals;
using ble_test::Bytes;

namespace {

// Runs the refresh against a fake bike bus that stores the frames in memory, guarded by a mutex
// because a started refresh may still be sending while a test reads. One way in is
// check_lowPower_at, which answers at once and leaves the frames to arrive later, so those tests
// poll for them. The other is lowPower_soc_loop, which returns when the requests are done and can
// be timed directly. The device clock runs a hundred times faster than the host's, so a refresh of
// fifteen device seconds takes about 0.15 s.
std::mutex sent_mutex;
std::vector<Bytes> to_bike;
int capture_gd32(const void* data, int len) {
    std::lock_guard guard(sent_mutex);
    to_bike.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    return len;
}
const iot_dev_t bike_table = [] {
    iot_dev_t t{};
    t.send_to_GD32 = capture_gd32;
    return t;
}();

size_t sent_count() {
    std::lock_guard guard(sent_mutex);
    return to_bike.size();
}

// The limit is ten host seconds, far above the time a refresh takes, so false means that frames
// are missing and not that the machine is slow.
bool wait_sent(size_t n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (sent_count() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

tm at(int hour, int min, int sec) {
    tm t{};
    // tm counts years from 1900, so 124 is 2024; tm_mon stays 0, which is January.
    t.tm_year = 124;
    t.tm_mday = 1;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

class LowPowerRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(100, 1'700'000'000);
        ASSERT_EQ(dev_opencpu_register(&bike_table), 1);
    }
    velora_test::Sandbox sandbox;
};

// Three rounds of state-of-charge requests to the three packs, in pack order.
std::vector<Bytes> expected_requests() {
    std::vector<Bytes> out;
    for (int round = 0; round < 3; ++round)
        for (NodeAddress pack : {NodeAddress::BATTERY1, NodeAddress::BATTERY2, NodeAddress::BATTERY3})
            out.push_back(ble_test::bus_frame(pack, NodeAddress::BOX, MsgId::BATTERY_SOC));
    return out;
}

}  // namespace

TEST_F(LowPowerRefresh, StartsOnlyInLowPowerInTheFirstTenSecondsAfterMidnight) {
    struct Case {
        int low_power, hour, min, sec;
    };
    // The first two rows fall inside the window with low power off. The others have it on but miss
    // the window by a second, a minute, half a day or just before midnight.
    const Case no_start[] = {
        {0, 0, 0, 0}, {0, 0, 0, 5}, {1, 0, 0, 10}, {1, 0, 1, 0}, {1, 12, 0, 3}, {1, 23, 59, 59},
    };
    for (const auto& c : no_start)
        EXPECT_EQ(check_lowPower_at(c.low_power, at(c.hour, c.min, c.sec)), 0)
            << c.low_power << " " << c.hour << ":" << c.min << ":" << c.sec;
    // 100 ms here are ten device seconds, longer than the six the bus settles for, so a refresh
    // started by mistake would have sent something by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent_count(), 0u);

    // Second 9 is the last one that starts a refresh; second 10 was refused above.
    EXPECT_EQ(check_lowPower_at(1, at(0, 0, 9)), 1);
    ASSERT_TRUE(wait_sent(9));
}

TEST_F(LowPowerRefresh, OneRefreshAtATimeWithinTheWindow) {
    EXPECT_EQ(check_lowPower_at(1, at(0, 0, 0)), 1);
    for (int sec = 1; sec <= 9; ++sec) EXPECT_EQ(check_lowPower_at(1, at(0, 0, sec)), 0) << sec;
    ASSERT_TRUE(wait_sent(9));
    // Ten more device seconds give a second refresh time to show up as extra frames before the
    // exact comparison.
    std::this_thread::sleep_for(100ms);
    std::lock_guard guard(sent_mutex);
    EXPECT_EQ(to_bike, expected_requests());
}

TEST_F(LowPowerRefresh, TheRefreshAsksEachPackThreeTimesAndEnds) {
    // Six seconds of settling and nine one-second steps give the lower bound of 15,000 ms,
    // measured on the device clock.
    const uint64_t t0 = platform::clock::monotonic_ms();
    lowPower_soc_loop();
    // The bus settles for six seconds, then nine requests a second apart.
    EXPECT_GE(platform::clock::monotonic_ms() - t0, 15'000u);
    std::lock_guard guard(sent_mutex);
    EXPECT_EQ(to_bike, expected_requests());
}
