/*
 * Checks the service's outward calls directly in the test process: version texts, the position
 * record, the callbacks and simple stored values. Output buffers are filled with a marker byte
 * first, so that bytes the call left alone can be told from bytes it wrote. Installed callbacks
 * and the stored number outlast a call, so checks of the initial state come before the calls that
 * set it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "service/iotsdk_main.h"

// The count includes the closing zero where one is written: 13 for the 12 characters of kind 1,
// but only 2 for "NA" in kinds 4 and 5, which get none. Kind 2 reports success and writes nothing.
TEST(Facade, VersionTextsAndTheirExactBytes) {
    struct Case {
        int kind;
        int result;
        const char* bytes;  // what lands in the buffer, nullptr for untouched
        size_t count;
    } cases[] = {
        {1, 1, "zirko_v1.0.0", 13}, {2, 1, nullptr, 0}, {3, 1, "iot_zirko_V1.2.2.1-2023.04.10", 30},
        {4, 1, "NA", 2},            {5, 1, "NA", 2},    {6, 1, "rx823_main_V1.0.0", 18},
        {7, 1, "NA", 3},            {9, 1, "NA", 3},    {10, 0, nullptr, 0},
        {0, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        char out[32];
        memset(out, '#', sizeof out);
        EXPECT_EQ(iot_get_ver(c.kind, out), c.result);
        if (c.bytes) {
            EXPECT_EQ(memcmp(out, c.bytes, c.count), 0);
        }
        // For untouched cases count is 0, so this looks at the first byte.
        EXPECT_EQ(out[c.count], '#');  // nothing beyond
    }
}

// Coordinates come in millionths of a degree, and 'W' or 'S' makes them negative: 2345678 with 'W'
// becomes -2.345678. Three satellites are the least accepted here.
TEST(Facade, PositionRecordFromTheFixValues) {
    struct Case {
        gps_fix_values fix;
        int result;
        double lon, lat;
    } cases[] = {
        {{'E', 'N', 0, 0, 12, 100, 30, 90, 3}, 0, 0, 0},                    // 0/0 is no position
        {{'E', 'N', 1, 0, 12, 100, 30, 90, 3}, 1, 0.000001, 0},             // any coordinate will do
        {{'W', 'S', 2345678, 27500000, 12, 100, 30, 90, 8}, 1, -2.345678, -27.5},
        {{'E', 'N', 2345678, 27500000, 12, 100, 30, 90, 2}, 0, 0, 0},      // two satellites are too few
    };
    for (const auto& c : cases) {
        iot_gps_info out;
        memset(&out, 0xFF, sizeof out);
        ASSERT_EQ(make_gps_info(c.fix, &out), c.result);
        if (!c.result) {
            EXPECT_EQ(out.satellites, 0xFFFFFFFFu);  // untouched
            continue;
        }
        EXPECT_DOUBLE_EQ(out.longitude, c.lon);
        EXPECT_DOUBLE_EQ(out.latitude, c.lat);
        EXPECT_EQ(out.azimuth, 90u);
        EXPECT_EQ(out.snr_sum, 100u);
        EXPECT_FLOAT_EQ(out.speed, 12.0f);
        EXPECT_FLOAT_EQ(out.altitude, 30.0f);
        EXPECT_EQ(out.satellites, c.fix.satellites);
        // The reserved fields are cleared, whereas the bytes in unwritten must keep the 0xFF fill
        // even on success.
        EXPECT_EQ(out.reserved0 | out.reserved1 | out.reserved2, 0u);
        for (uint8_t b : out.unwritten) EXPECT_EQ(b, 0xFF);
    }
    // Pins the record's layout, so that a field added or resized before these two does not shift
    // them unnoticed.
    EXPECT_EQ(offsetof(iot_gps_info, latitude), 28u);
    EXPECT_EQ(offsetof(iot_gps_info, satellites), 76u);
}

namespace {
// Sums of the lengths delivered, not numbers of calls. A wrongly delivered null with length 5
// would make bt_calls 8 instead of 3.
int bt_calls = 0, event_calls = 0;
}

TEST(Facade, CallbacksRunOnlyWhenSetAndGivenData) {
    cb_bt_msg("x", 1);  // nothing installed yet
    iot_cb cbs{[](const void*, int len) { bt_calls += len; }, [](const void*, int len) { event_calls += len; }};
    EXPECT_EQ(init_cb(&cbs), 1);
    cb_bt_msg(nullptr, 5);
    cb_bt_msg("abc", 3);
    cb_event_msg("abc", 0);
    cb_event_msg(nullptr, 2);
    cb_event_msg("ab", 2);
    EXPECT_EQ(bt_calls, 3);
    EXPECT_EQ(event_calls, 2);
}

TEST(Facade, FixedAnswersAndStoredValues) {
    EXPECT_EQ(iot_onoff_pwr(0), 1);
    EXPECT_EQ(iot_onoff_pwr(1), 0);
    for (int kind = 0; kind < 12; ++kind) EXPECT_EQ(iot_get_onoff_pwr(kind), kind == 5 || kind == 9 ? 1 : 0);
    EXPECT_EQ(iot_get_battery_info(), 0);
    // Must precede the successful set_imei below, which replaces the initial 0.
    EXPECT_EQ(getimei(), 0);
    EXPECT_EQ(set_imei(nullptr), 0);
    EXPECT_EQ(set_imei("861234567890123"), 1);
    EXPECT_EQ(getimei(), 861234567890123LL);
    int level = 0;
    EXPECT_EQ(iot_set_measure_gsensor(4, 10, 60), 1);
    // Outputs the caller does not want may be null.
    EXPECT_EQ(iot_get_measure_gsensor(&level, nullptr, nullptr), 1);
    EXPECT_EQ(level, 4);
}
