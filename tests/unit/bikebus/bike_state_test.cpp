// The bike state: battery count, ageing, range, error codes, status bits and the events of the
// once-a-second check.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "bus_capture.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "sandbox.h"
#include "support/nuvix_string.h"

namespace {

using namespace bus_test;
using velora_test::Sandbox;

constexpr auto kBox = NodeAddress::BOX;
constexpr auto kMotor = NodeAddress::MOTOR;
constexpr auto kDisplay = NodeAddress::DISPLAY;

// No modem here: the event's IMEI look-up gives up after its retries, which a fast clock keeps short.
constexpr double kFastClock = 1000;

// The answer goes in through the module's own receive handler, so it stores the charge and also
// marks the pack as present, which the count and silence tests rely on.
void soc_answer(NodeAddress pack, uint8_t soc) { deliver(frame(kBox, pack, MsgId::BATTERY_SOC, {soc})); }

// Nothing waits between the calls: the silent seconds in these tests are counted in checks, one
// call to the second.
void run_checks(int n) {
    for (int i = 0; i < n; ++i) check_sys_status();
}

// Every test starts with auto-lock off in the settings, the capture table registered and both
// records cleared. No check has run yet, so a test that wants later changes reported must run the
// first one itself.
class BikeState : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(kFastClock, time(nullptr));
        // The settings must be in the sandbox before init_iotconfig loads them. Auto-lock off here
        // is what makes turning it on a change that the check reports.
        sandbox_.write("/iot/conf/iot.ini", "[IotCfg]\nautoLock=0\n");
        ASSERT_EQ(init_iotconfig(), 1);
        dev_opencpu_register(&kCaptureTable);
        fresh_bike_state();
    }
    Sandbox sandbox_;
};

TEST_F(BikeState, ClearingSetsTheInvalidPatterns) {
    // SetUp has already cleared the motor record through fresh_bike_state, so it is examined
    // without another clearing.
    std::array<uint8_t, sizeof(mc_info_t)> mc{};
    const mc_info_t motor = bike_records().motor;
    memcpy(mc.data(), &motor, mc.size());
    for (uint8_t b : mc) EXPECT_EQ(b, 0xFF);

    // Three different addresses, so that a clearing which wiped or swapped them would show at
    // bytes 40 to 42.
    with_records([](BikeRecords& r) {
        r.battery.address[0] = 0x05;
        r.battery.address[1] = 0x15;
        r.battery.address[2] = 0x25;
    });
    clear_battery_info_t();
    const battery_info_t battery = bike_records().battery;
    std::array<uint8_t, sizeof(battery_info_t)> bytes{};
    memcpy(bytes.data(), &battery, bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t expect = 0xFF;
        // These are the high bytes of 16-bit values stored low byte first: FF 00 reads 0x00FF,
        // which is 255, while a plain fill with 0xFF would read 65535.
        if (i == 26 || i == 28 || i == 30) expect = 0x00;  // temperatures read 255
        if (i == 40) expect = 0x05;                         // pack addresses are kept
        if (i == 41) expect = 0x15;
        if (i == 42) expect = 0x25;
        EXPECT_EQ(bytes[i], expect) << "byte " << i;
    }
}

TEST_F(BikeState, BatteryCountFromThePresenceFlags) {
    struct Case {
        bool p1, p2, p3;
        uint8_t count;
    };
    // All eight combinations of three packs, including gaps such as pack 3 alone: the count is the
    // number of flags set, not the highest pack seen.
    const Case cases[] = {
        {true, true, false, 2}, {false, true, false, 1}, {false, false, false, 0}, {true, true, true, 3},
        {true, false, false, 1}, {false, false, true, 1}, {true, false, true, 2},  {false, true, true, 2},
    };
    for (const Case& c : cases) {
        const auto b = [] { return bike_records().battery; };
        // Without this the flags of the previous case would stay, and the second case would still
        // count pack 1.
        clear_battery_info_t();
        if (c.p1) soc_answer(NodeAddress::BATTERY1, 50);
        if (c.p2) soc_answer(NodeAddress::BATTERY2, 60);
        if (c.p3) soc_answer(NodeAddress::BATTERY3, 70);
        // The count is read after a check, which brings it up to date with the presence flags.
        check_sys_status();
        EXPECT_EQ(b().count, c.count) << c.p1 << c.p2 << c.p3;
        EXPECT_EQ(battery_count_from_flags(c.p1 ? 1 : 0xFF, c.p2 ? 1 : 0xFF, c.p3 ? 1 : 0xFF), c.count);
    }
}

TEST_F(BikeState, TheMotorRecordAndBikeOnAgeOutAfterTenSilentSeconds) {
    deliver(frame(NodeAddress::BROADCAST, kDisplay, MsgId::SYSTEM_STATUS, {1}));
    deliver(frame(kBox, kMotor, MsgId::MOTOR_LIGHT, {1}));
    // The odometer is sent low byte first: 10 27 00 00 is 0x2710, which is 10000.
    deliver(frame(kBox, kMotor, MsgId::ODOMETER, {0x10, 0x27, 0, 0}));
    ASSERT_EQ(get_bike_status1() & (kStatusBikeOn | kStatusLight), kStatusBikeOn | kStatusLight);

    // Nine silent checks leave everything in place; the tenth, below, clears the motor record and
    // the bike-on and light bits together.
    run_checks(9);
    EXPECT_EQ(get_BikeOnStatus(), 1);
    EXPECT_EQ(get_MotorLightStatus(), 1);
    EXPECT_EQ(bike_records().motor.odometer, 10000u);

    check_sys_status();
    EXPECT_EQ(get_BikeOnStatus(), 0);
    EXPECT_EQ(get_MotorLightStatus(), 0);
    EXPECT_EQ(bike_records().motor.odometer, 0xFFFFFFFFu);

    // The clearing repeats every second until a status message arrives again.
    deliver(frame(kBox, kMotor, MsgId::ODOMETER, {1, 0, 0, 0}));
    check_sys_status();
    EXPECT_EQ(bike_records().motor.odometer, 0xFFFFFFFFu);
    // The status message comes before the check, so the silence count starts again and the
    // odometer value sent after it survives. The motor's own message a few lines up did not have
    // that effect.
    deliver(frame(NodeAddress::BROADCAST, kDisplay, MsgId::SYSTEM_STATUS, {1}));
    deliver(frame(kBox, kMotor, MsgId::ODOMETER, {1, 0, 0, 0}));
    check_sys_status();
    EXPECT_EQ(bike_records().motor.odometer, 1u);
    EXPECT_EQ(get_BikeOnStatus(), 1);
}

TEST_F(BikeState, PackOneSilentFor120SecondsClearsTheWholeRecord) {
    soc_answer(NodeAddress::BATTERY1, 80);
    run_checks(60);
    soc_answer(NodeAddress::BATTERY2, 70);
    soc_answer(NodeAddress::BATTERY3, 60);
    // 60 and 59 checks make 119 since pack 1 answered, but only 59 for packs 2 and 3. When the
    // next check clears all three, it can only be pack 1's silence that did it.
    run_checks(59);
    // A function rather than a value, because bike_records() returns a copy that later checks
    // would not change.
    const auto b = [] { return bike_records().battery; };
    EXPECT_EQ(b().count, 3);
    EXPECT_EQ(b().soc[0], 80);

    check_sys_status();  // the 120th second without pack 1
    EXPECT_EQ(b().count, 0);
    EXPECT_EQ(b().soc[0], 0xFF);
    EXPECT_EQ(b().soc[1], 0xFF);
    EXPECT_EQ(b().present[2], 0xFF);
    EXPECT_EQ(b().address[0], 0x05);  // addresses survive

    // Packs 2 and 3 come back only with their next state-of-charge answers.
    soc_answer(NodeAddress::BATTERY1, 81);
    check_sys_status();
    EXPECT_EQ(b().count, 1);
    soc_answer(NodeAddress::BATTERY3, 61);
    check_sys_status();
    EXPECT_EQ(b().count, 2);
}

TEST_F(BikeState, PackTwoSilentFor120SecondsLosesOnlyItsFlag) {
    soc_answer(NodeAddress::BATTERY1, 80);
    soc_answer(NodeAddress::BATTERY2, 70);
    const auto b = [] { return bike_records().battery; };
    for (int i = 0; i < 120; ++i) {
        // Pack 1 answers at i = 0 and i = 60, so its own silence never reaches 120 checks, which
        // would clear the whole record and hide what pack 2's silence does.
        if (i % 60 == 0) soc_answer(NodeAddress::BATTERY1, 80);
        check_sys_status();
        // Pack 2 last answered before the loop: it still counts at i = 118, the 119th check, and
        // drops out at i = 119, the 120th.
        ASSERT_EQ(b().count, i < 119 ? 2 : 1) << "second " << i + 1;
    }
    EXPECT_EQ(b().present[1], 0xFF);
    EXPECT_EQ(b().soc[1], 70);  // only the flag goes
}

TEST_F(BikeState, RangeRoundsToTheNearestUnitAndIsInvalidWithoutBattery) {
    struct Case {
        uint32_t raw;
        uint16_t range;
    };
    // A range is only worked out while a battery is counted, so one pack answers and a check
    // counts it before the first range arrives.
    soc_answer(NodeAddress::BATTERY1, 50);
    check_sys_status();
    // The raw value is divided by 10000 and rounded, halves up: 15000 gives 2 and 24999 also gives
    // 2. 0xFFFFFFFF gives 429497, of which the 16-bit field keeps the low half, 0x8DB9; the
    // rounding must not overflow 32 bits, or the result would be 0.
    for (const Case c : {Case{15000, 2}, Case{24999, 2}, Case{25000, 3}, Case{4999, 0}, Case{0xFFFFFFFF, 0x8DB9}}) {
        deliver(frame(kBox, kMotor, MsgId::RANGE,
                      {static_cast<uint8_t>(c.raw), static_cast<uint8_t>(c.raw >> 8), static_cast<uint8_t>(c.raw >> 16),
                       static_cast<uint8_t>(c.raw >> 24)}));
        EXPECT_EQ(bike_records().motor.range, c.range) << c.raw;
    }
    clear_battery_info_t();
    check_sys_status();
    ASSERT_EQ(bike_records().battery.count, 0);
    // 98 3A is 15000 again, which gave 2 while a battery was counted.
    deliver(frame(kBox, kMotor, MsgId::RANGE, {0x98, 0x3A, 0, 0}));
    EXPECT_EQ(bike_records().motor.range, 0xFFFF);
}

TEST_F(BikeState, TheErrorFifoHoldsFifteenCodes) {
    // The codes run from 0x1001 to 0x1010, low byte first in the frame. The sixteenth finds the
    // queue full.
    for (uint16_t code = 1; code <= 16; ++code)
        deliver(frame(kBox, kMotor, MsgId::ERROR, {static_cast<uint8_t>(code), 0x10}));
    EXPECT_EQ(bike_records().motor.error_status, 0x1010u);  // the last one is still stored
    // Both counts are in bytes: fifteen codes of two bytes make 30, and the one byte left cannot
    // take another code.
    EXPECT_EQ(errorCode_count_read(), 30);
    EXPECT_EQ(error_fifo_RemainingCount_read(), 1);
    // Codes come out oldest first, and the one dropped is the newest, not the oldest.
    for (uint16_t code = 1; code <= 15; ++code) {
        uint16_t got = 0xAAAA;
        ASSERT_EQ(errorCode_read(&got), 1);
        EXPECT_EQ(got, 0x1000 | code);
    }
    // Reading an empty queue returns 0 and also writes 0 over the caller's variable, hence the odd
    // starting value.
    uint16_t got = 0xAAAA;
    EXPECT_EQ(errorCode_read(&got), 0);
    EXPECT_EQ(got, 0);
}

TEST_F(BikeState, ZeroCodesAreStoredButNotQueued) {
    deliver(frame(kBox, kMotor, MsgId::ERROR, {0x34, 0x12}));
    deliver(frame(kBox, kMotor, MsgId::ERROR, {0, 0}));
    EXPECT_EQ(bike_records().motor.error_status, 0u);
    // A pack's error is a single byte; it is queued widened to two, so 07 comes out as 0x0007.
    deliver(frame(kBox, NodeAddress::BATTERY2, MsgId::ERROR, {0x07}));
    deliver(frame(kBox, NodeAddress::BATTERY3, MsgId::ERROR, {0x00}));
    EXPECT_EQ(bike_records().battery.error[1], 7);
    EXPECT_EQ(bike_records().battery.error[2], 0);
    // Four bytes, so two codes: neither of the zero codes took a place.
    EXPECT_EQ(errorCode_count_read(), 4);
    uint16_t got = 0;
    errorCode_read(&got);
    EXPECT_EQ(got, 0x1234);
    errorCode_read(&got);
    EXPECT_EQ(got, 0x0007);
}

// Gives the two-bit charging field the on/off form that flip needs: 1 becomes 3, so both top bits
// of the status byte, 0xC0, change together.
void main_charging_bits(int v) { set_MainBatteryCharging(v ? 3 : 0); }

// The three setters change different bits of one status byte. If a setter read and wrote it back
// without protection, it could restore an old value of another thread's bits.
TEST_F(BikeState, ConcurrentBitChangesNeverUndoEachOther) {
    std::atomic<bool> go{false};
    auto flip = [&go](void (*set)(int)) {
        // The threads spin here until all have been created, so that their loops overlap.
        while (!go) {
        }
        // Each thread ends with its bits on, so a bit found off afterwards was undone by another
        // thread.
        for (int i = 0; i < 20000; ++i) set(i & 1);
        set(1);
    };
    std::thread a(flip, set_MotorLockStatus);
    std::thread b(flip, set_BackUpBattery_Charge_status);
    std::thread c(flip, main_charging_bits);
    go = true;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(get_bike_status1() & (kStatusMotorLock | kStatusBackupCharging | 0xC0),
              kStatusMotorLock | kStatusBackupCharging | 0xC0);
}

// Decodes the one event record of a post.
iot_event_record_t event_of(const Post& p) {
    std::array<uint8_t, kEventRecordSize> bytes{};
    // Two hex characters for each byte. These are EXPECT checks because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    EXPECT_EQ(p.payload.size(), 2u * kEventRecordSize);
    EXPECT_EQ(at_chars_to_hex(p.payload.c_str(), bytes.data(), 2 * kEventRecordSize), kEventRecordSize);
    iot_event_record_t r{};
    EXPECT_TRUE(unpack_event_record(bytes, r));
    return r;
}

TEST_F(BikeState, TheFirstCheckPostsTheAutoLockEventWhenTheSettingIsOn) {
    // Switched on before any check has run, so the first check itself has to report it.
    ASSERT_EQ(set_auto_lock_status(1), 1);
    check_sys_status();
    const auto posts = take_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(posts[0].topic.ends_with("/evt/data/")) << posts[0].topic;
    const auto r = event_of(posts[0]);
    EXPECT_EQ(r.head, 1);
    EXPECT_EQ(r.type, kEventAutoLock);
    EXPECT_EQ(r.value_len, 2);
    EXPECT_EQ(r.value, 1);
    EXPECT_NE(get_bike_status1() & kStatusChecked, 0);
    // Nothing has changed since the first check, so the second one is silent.
    check_sys_status();
    EXPECT_TRUE(take_posts().empty());
}

TEST_F(BikeState, TheFirstCheckPostsNothingWhenAllIsOff) {
    check_sys_status();
    EXPECT_TRUE(take_posts().empty());
}

TEST_F(BikeState, ChangesPostTheirEventsInOrder) {
    // Takes in the state with everything off, so that what follows counts as changes.
    check_sys_status();
    deliver(frame(NodeAddress::BROADCAST, kDisplay, MsgId::SYSTEM_STATUS, {1}));
    deliver(frame(kBox, kDisplay, MsgId::MOTOR_LIGHT, {1}));
    deliver(frame(kBox, kMotor, MsgId::MOTOR_LOCK, {1}));
    set_auto_lock_status(1);
    check_sys_status();
    auto posts = take_posts();
    ASSERT_EQ(posts.size(), 4u);
    // The order is the check's own, not that of arrival: auto-lock was set last but is posted
    // before the motor lock.
    const int types[] = {kEventBikePower, kEventLight, kEventAutoLock, kEventMotorLock};
    for (size_t i = 0; i < 4; ++i) {
        const auto r = event_of(posts[i]);
        EXPECT_EQ(r.type, types[i]);
        EXPECT_EQ(r.value, 1);
    }
    // Switching off is reported too, with value 0, and the three unchanged states post nothing.
    deliver(frame(kBox, kMotor, MsgId::MOTOR_LOCK, {0}));
    check_sys_status();
    posts = take_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(event_of(posts[0]).type, kEventMotorLock);
    EXPECT_EQ(event_of(posts[0]).value, 0);
}

TEST_F(BikeState, StatusByteTwoBits) {
    set_stolen_switch(3);
    set_LowPowerStatus(1);
    EXPECT_EQ(get_bike_status2(), kStatus2Stolen | kStatus2LowPower);
    // 2 is binary 10, so its bit 0 is clear and the stolen bit goes off, while the low-power bit
    // beside it stays.
    set_stolen_switch(2);  // bit 0 of the value counts
    EXPECT_EQ(get_bike_status2(), kStatus2LowPower);
}

TEST_F(BikeState, ChargingStateSetsTheTopBitsAndThePackField) {
    deliver(frame(kBox, NodeAddress::BATTERY2, MsgId::BATTERY_CHARGING, {0x06}));
    // Only the low two bits of the state reach the status byte: 0x06 is binary 110, which leaves
    // 10, or 2. The pack's field keeps the whole byte.
    EXPECT_EQ(get_bike_status1() >> kStatusMainChargingShift, 0x2);
    EXPECT_EQ(bike_records().battery.charging[1], 0x06);
    deliver(frame(kBox, kMotor, MsgId::BATTERY_CHARGING, {0x01}));  // any source sets the bits, no pack field
    EXPECT_EQ(get_bike_status1() >> kStatusMainChargingShift, 0x1);
    EXPECT_EQ(bike_records().battery.charging[1], 0x06);
}

}  // namespace
