// The alarm publications of the motion thread through the device-function table: the event
// records, the theft frame to the motor, the spacing per kind on the service clock, the alarm byte.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/zirko_records.h"
#include "motion/sensor_handle.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "serial/bus_frame.h"
#include "service/iot_common.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Publishes alarms through a device-function table whose two senders only record what they are
// given, and checks the records. The fixture registers the table and speeds up the clock before
// each test; the publish functions then reach capture_post and capture_gd32, and event_types() and
// frames() read the results back under the same mutex. Nothing empties the lists, so the exact
// counts expect a test to start with nothing captured yet.
struct Captured {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> posts;
    std::vector<Bytes> gd32;
};
Captured& cap() {
    // Allocated once and never deleted, so the senders can still use it while static objects are
    // being destroyed at exit.
    static Captured* c = new Captured;
    return *c;
}

int capture_post(const char* topic, const char* payload, int len) {
    std::lock_guard g(cap().mutex);
    cap().posts.emplace_back(topic, std::string(payload, static_cast<size_t>(len)));
    return 1;
}
int capture_gd32(const void* d, int n) {
    std::lock_guard g(cap().mutex);
    cap().gd32.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    return n;
}

const iot_dev_t kTable = [] {
    // Value-initialised, so every function pointer other than the two set below is null.
    iot_dev_t t{};
    t.mqtt_post = capture_post;
    t.send_to_GD32 = capture_gd32;
    return t;
}();

// The event types published so far, decoded from the records.
std::vector<int> event_types() {
    std::lock_guard g(cap().mutex);
    std::vector<int> types;
    for (const auto& [topic, text] : cap().posts) {
        EXPECT_TRUE(topic.starts_with("zq/ebike/devices/")) << topic;
        EXPECT_NE(topic.find("/evt/data"), std::string::npos) << topic;
        std::array<uint8_t, kEventRecordSize> bytes{};
        // Decoding the text back into a record checks its length and layout too, not just the
        // event type.
        EXPECT_EQ(hex_to_record(text.data(), static_cast<int>(text.size()), bytes), kEventRecordSize) << text;
        iot_event_record_t r{};
        EXPECT_TRUE(unpack_event_record(bytes, r)) << text;
        EXPECT_EQ(r.value_len, 0) << "alarm events carry no value";
        types.push_back(r.type);
    }
    return types;
}

size_t frames() {
    std::lock_guard g(cap().mutex);
    return cap().gd32.size();
}

class AlarmPublish : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(dev_opencpu_register(&kTable), 1);
        platform::clock::reset_for_test(100.0, 1700000000);  // a minute of service time in 0.6 s
    }
    // Built together with the fixture, so it is in place before SetUp registers the table.
    velora_test::Sandbox sb;
};

}  // namespace

TEST_F(AlarmPublish, TheMoveAlarmTellsTheMotorWithItsTwelveByteFrame) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(publish_move_alarm_msg(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" publish_move_alarm_msg\r"), std::string::npos) << out;
    EXPECT_EQ(event_types(), std::vector<int>{2});

    ASSERT_EQ(frames(), 1u);
    const Bytes& f = cap().gd32[0];
    Bytes expected = {0x02, 0x01, 0x06, 0x33, 0xF4, 0x02, 0x00, 0x01, 0x00};
    // The checksum leaves out the leading 0x02 and covers the 8 bytes after it. It follows low
    // byte first, and the closing 0x03 makes 9 + 2 + 1 = 12 bytes.
    const uint16_t crc = crc16_ccitt(expected.data() + 1, 8);
    expected.push_back(static_cast<uint8_t>(crc & 0xFF));
    expected.push_back(static_cast<uint8_t>(crc >> 8));
    expected.push_back(0x03);
    EXPECT_EQ(f, expected);
}

TEST_F(AlarmPublish, EachKindIsSpacedBySixtySecondsOnItsOwn) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(publish_move_alarm_msg(), 0);
    EXPECT_EQ(publish_move_alarm_msg(), -1);
    EXPECT_EQ(publish_fall_alarm_msg(), 0) << "a fall is not held back by a move";
    EXPECT_EQ(publish_fall_alarm_msg(), -1);
    platform::clock::sleep_s(30);
    EXPECT_EQ(publish_move_alarm_msg(), -1);
    // Now 61 s after the first alarms. The move refused at 30 s must not have restarted its
    // spacing, or only 31 s would have passed.
    platform::clock::sleep_s(31);
    EXPECT_EQ(publish_move_alarm_msg(), 0);
    EXPECT_EQ(publish_fall_alarm_msg(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(event_types(), (std::vector<int>{2, 1, 2, 1}));
    EXPECT_EQ(frames(), 2u) << "only move alarms go to the motor";
    size_t lines = 0;
    // Stepping one character past each match keeps find from returning the same line again.
    for (size_t at = 0; (at = out.find(" publish_fall_alarm_msg\r", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u) << "a suppressed alarm prints nothing";
}

TEST_F(AlarmPublish, TheAlarmByteCollectsBitsUntilCleared) {
    // Starts non-zero so that the 0 expected below must have been written by the call.
    uint8_t info = 0xAA;
    EXPECT_EQ(get_alarm_info_t(&info), 1);
    EXPECT_EQ(info, 0);
    // The two bits are raised separately and must add up to 0x03, so the second call may not
    // replace the first.
    raise_alarm_bits(kAlarmTheftBit);
    raise_alarm_bits(kAlarmFallBit);
    get_alarm_info_t(&info);
    EXPECT_EQ(info, 0x03);
    EXPECT_EQ(clear_alarm_info_t(), 1);
    get_alarm_info_t(&info);
    EXPECT_EQ(info, 0);

    set_ebike_move_status(1);
    EXPECT_EQ(get_ebike_move_status(), 1);
    // Setting 0 takes effect directly, unlike the alarm byte, whose bits stay until they are
    // cleared.
    set_ebike_move_status(0);
    EXPECT_EQ(get_ebike_move_status(), 0);
}
