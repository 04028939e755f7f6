// The periodic reports: when the tidy-data and battery-data checks publish (intervals, low power,
// offline, clock jumps, failed publishes), what the records carry, and the two tasks themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bikebus/usart_lock_handle_state.h"
#include "cloud/rx820_handle.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "service/iot_common.h"
#include "service/iotsdk_main.h"
#include "world.h"

namespace {

using velora_test::Sandbox;

constexpr const char* kImei = "861234567890123";
// Device times are written as offsets from this start, so the utc of a record can be checked to
// the second.
constexpr time_t kT0 = 1700000000;
// Written and read through the sandbox, which stands for the device's file system.
constexpr const char* kNetLed = "/sys/bus/platform/drivers/ledctrl/net_led";

struct Post {
    std::string topic;
    std::string payload;
};

// The rest of the box as the reports see it.
struct World {
    // The atomic fields can be read by the report tasks while a test runs. fix and imei have no
    // such protection, so they may only be changed while no task is running.
    std::atomic<int> online{1};
    std::atomic<int> low_power{0};
    std::atomic<int> post_result{1};
    std::atomic<bool> cell_ok{true};
    // Empty means that the position cannot be read.
    std::optional<iot_gps_info> fix;
    std::string imei = kImei;
    // Guards posts, which the tasks append to while the test thread takes from it.
    std::mutex m;
    std::vector<Post> posts;
};
// One instance for the whole process. A test changes only the fields it is about and relies on the
// initial values for the rest.
World world;

int fake_online() { return world.online; }
// Returns the length without the terminator, which is how a short IMEI can be told from a full
// one; out must have room for the terminator as well.
int fake_imei(char* out) {
    strcpy(out, world.imei.c_str());
    return static_cast<int>(world.imei.size());
}
// On failure nothing is written to the outputs. The tac is deliberately wider than 16 bits,
// 0x12345A2B, so that the record test can see it cut to 0x5A2B.
int fake_cell(int* mcc, int* mnc, uint32_t* cell_id, uint32_t* tac, int* signal) {
    if (!world.cell_ok) return 0;
    *mcc = 460;
    *mnc = 11;
    *cell_id = 0x0ABCDEF1;
    *tac = 0x12345A2B;
    *signal = -85;
    return 1;
}
int fake_csq(uint8_t* out) {
    *out = 23;
    return 1;
}
int fake_standard() { return 3; }
// Without a fix it returns 0 and leaves the output untouched.
int fake_gps(iot_gps_info* out) {
    if (!world.fix) return 0;
    *out = *world.fix;
    return 1;
}
int fake_low_power() { return world.low_power; }
constexpr report_link_t kLink{fake_online, fake_imei, fake_cell, fake_csq, fake_standard, fake_gps, fake_low_power};

// Keeps the message before returning the chosen result, so an attempt that counts as failed is
// still seen by the test. The payload is taken by length, not up to a terminator.
int capture_post(const char* topic, const char* payload, int len) {
    std::lock_guard lock(world.m);
    world.posts.push_back({topic, std::string(payload, static_cast<size_t>(len))});
    return world.post_result;
}
// Value-initialised, so every callback except mqtt_post is null.
const iot_dev_t kTable = [] {
    iot_dev_t t{};
    t.mqtt_post = capture_post;
    return t;
}();

// Built from kImei once, at start-up; a test that changes world.imei has to spell out its own
// topic.
const std::string kTidyTopic = make_topic(TopicKind::TIDY_DATA, kImei);
const std::string kBatteryTopic = make_topic(TopicKind::BATTERY_DATA, kImei);

// Removes the posts of one topic and keeps the others, both in their original order. A tidy check
// therefore leaves battery posts for a later take(), and no post is returned twice.
std::vector<Post> take(const std::string& topic) {
    std::lock_guard lock(world.m);
    std::vector<Post> out, rest;
    for (auto& p : world.posts) (p.topic == topic ? out : rest).push_back(std::move(p));
    world.posts = std::move(rest);
    return out;
}

// Decodes two hex digits per byte, then unpacks the fields. It checks with EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
tidy_record_t tidy_of(const Post& p) {
    std::vector<uint8_t> bytes(p.payload.size() / 2);
    EXPECT_EQ(hex_to_record(p.payload.data(), static_cast<int>(p.payload.size()), bytes), kTidyRecordSize) << p.payload;
    tidy_record_t rec;
    EXPECT_TRUE(unpack_tidy_record(bytes, rec)) << p.payload;
    return rec;
}

battery_data_record_t battery_of(const Post& p) {
    std::vector<uint8_t> bytes(p.payload.size() / 2);
    EXPECT_EQ(hex_to_record(p.payload.data(), static_cast<int>(p.payload.size()), bytes), kBatteryDataSize) << p.payload;
    battery_data_record_t rec;
    EXPECT_TRUE(unpack_battery_data_record(bytes, rec)) << p.payload;
    return rec;
}

// The tidy posts of one check at device time t.
std::vector<Post> tidy_at(time_t t) {
    // The clock is set first because the check compares it with the last report time. Despite its
    // name, the loop function makes a single check and returns.
    platform::clock::set_wall(t);
    tidy_data_report_loop();
    return take(kTidyTopic);
}
// One due report gives one post per pack, so with the two packs of the fixture a result of 2 means
// a single report.
std::vector<Post> battery_at(time_t t) {
    platform::clock::set_wall(t);
    battery_data_report_loop();
    return take(kBatteryTopic);
}

// Reads until the queue says it is empty, so that codes left by an earlier row do not end up in
// the next record.
void drain_fault_codes() {
    uint16_t code = 0;
    while (errorCode_read(&code)) {
    }
}

class Reports : public ::testing::Test {
protected:
    void SetUp() override {
        // The file must exist before init_iotconfig() loads it. The 30 and 60 seconds are the
        // intervals that the times in the tests below are built on.
        sb_.write("/iot/conf/iot.ini", "[IotCfg]\nTidyDataInterval=30\nBatteryReportInterval=60\n");
        ASSERT_EQ(init_iotconfig(), 1);
        // Starts as "0", so a later "1" can only come from a report.
        sb_.write(kNetLed, "0");
        platform::clock::reset_for_test(1, kT0);
        set_report_link(&kLink);
        dev_opencpu_register(&kTable);
        init_error_fifo();

        with_records([](BikeRecords& r) {
            r.motor.odometer = 123456;
            r.motor.range = 42;
            r.box_battery.backup_voltage = 0xF830;  // -2000 as the signed field
            battery_info_t* b = &r.battery;
            // Two of the three slots count as present. The third is filled too, with 0xFF as
            // address and charge, to show that count decides how many records go out.
            b->count = 2;
            const uint8_t addresses[] = {0x05, 0x15, 0xFF};
            for (int i = 0; i < kBatteryPacks; ++i) {
                b->address[i] = addresses[i];
                // Gives 81, 62 and 0xFF. The other values also differ from slot to slot, so a
                // record built from the wrong pack is noticed.
                b->soc[i] = static_cast<uint8_t>(i < 2 ? 81 - 19 * i : 0xFF);
                b->remaining[i] = static_cast<uint16_t>(5000 + i);
                b->voltage[i] = static_cast<uint16_t>(36100 + i);
                b->current[i] = static_cast<int16_t>(-1500 - i);
                b->temperature[i] = static_cast<uint16_t>(25 + i);
            }
        });
        // These three settings are the ones checked in the status bytes of the tidy record.
        set_BikeOnStatus(1);
        set_MotorLightStatus(1);
        set_stolen_switch(1);
    }

    // Both report times start at t.
    void reset_at(time_t t) {
        // The clock comes first, since the report times are started from it.
        platform::clock::set_wall(t);
        reset_report_time();
    }

    Sandbox sb_;
};

TEST_F(Reports, TidyGoesOutOnceAnIntervalHasPassedSinceTheLastReport) {
    reset_at(kT0);
    struct Row {
        time_t at;
        bool reports;
    };
    // A report is due once 30 seconds or more have passed since the last one: 60 is 30 after the
    // report at 30, 89 is only 29 after that, and 91 is late but still gives a single report.
    const Row rows[] = {{1, false}, {29, false}, {30, true}, {31, false}, {59, false}, {60, true}, {89, false}, {91, true}};
    for (const Row& row : rows) {
        const auto posts = tidy_at(kT0 + row.at);
        ASSERT_EQ(posts.size(), row.reports ? 1u : 0u) << "at +" << row.at;
        if (!row.reports) continue;
        const tidy_record_t rec = tidy_of(posts[0]);
        EXPECT_EQ(rec.utc, static_cast<uint32_t>(kT0 + row.at));
        EXPECT_EQ(rec.tidy_interval, 30);
    }
    EXPECT_EQ(sb_.read(kNetLed), "1") << "a report switches the network LED on";
}

TEST_F(Reports, InTheLowPowerStateTheTidyIntervalIs120Seconds) {
    world.low_power = 1;
    reset_at(kT0);
    // 30 seconds is the configured interval, which would have been enough in the normal state.
    EXPECT_TRUE(tidy_at(kT0 + 30).empty());
    EXPECT_TRUE(tidy_at(kT0 + 119).empty());
    const auto posts = tidy_at(kT0 + 120);
    ASSERT_EQ(posts.size(), 1u);
    // The record carries the interval in force, not the configured one.
    EXPECT_EQ(tidy_of(posts[0]).tidy_interval, 120);
    EXPECT_TRUE(tidy_at(kT0 + 239).empty());
    EXPECT_EQ(tidy_at(kT0 + 240).size(), 1u);
}

TEST_F(Reports, OfflineNothingIsSentOrKeptAndTheTimesStandStill) {
    reset_at(kT0);
    world.online = 0;
    // Long enough for five tidy and two battery intervals to pass, so anything that was queued up
    // would show as more than one report afterwards.
    for (time_t t = 1; t <= 150; ++t) {
        ASSERT_TRUE(tidy_at(kT0 + t).empty()) << t;
        ASSERT_TRUE(battery_at(kT0 + t).empty()) << t;
    }
    {
        std::lock_guard lock(world.m);
        // The helpers above only take their own topics; this also rules out a post under any
        // other.
        EXPECT_TRUE(world.posts.empty());
    }
    // Back online: one record of each kind at the first check, nothing kept from the offline time.
    world.online = 1;
    // The last report time is still kT0, so both kinds are overdue. The next tidy report counts
    // from this one: 180 is 29 seconds later, 181 is 30.
    EXPECT_EQ(tidy_at(kT0 + 151).size(), 1u);
    EXPECT_EQ(battery_at(kT0 + 151).size(), 2u);
    EXPECT_TRUE(tidy_at(kT0 + 152).empty());
    EXPECT_TRUE(tidy_at(kT0 + 180).empty());
    EXPECT_EQ(tidy_at(kT0 + 181).size(), 1u);
}

TEST_F(Reports, AClockJumpOfMoreThanFFFFFESecondsResetsBothReportTimes) {
    struct Row {
        time_t jump;
        bool reset;
    };
    // The limit itself, 0xFFFFFE, still counts as elapsed time and brings an ordinary report; one
    // second more is taken as a clock change. The last row lands exactly on kT0, a jump from near
    // 1970 to a real date.
    const Row rows[] = {{0xFFFFFE, false}, {0xFFFFFF, true}, {kT0 - 1000, true}};
    for (const Row& row : rows) {
        reset_at(1000);  // a start with the clock near 1970
        const time_t now = 1000 + row.jump;
        // Only the tidy check runs inside the capture, so the init_time line must come from it.
        testing::internal::CaptureStdout();
        const auto tidy = tidy_at(now);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        // Same device time as the tidy check. The battery interval is long past by the old time,
        // so an empty result shows that the tidy check has moved the battery time as well.
        const auto battery = battery_at(now);
        if (!row.reset) {
            EXPECT_EQ(tidy.size(), 1u) << row.jump;
            EXPECT_EQ(battery.size(), 2u) << row.jump;
            continue;
        }
        EXPECT_TRUE(tidy.empty()) << row.jump;
        EXPECT_TRUE(battery.empty()) << "the battery time was reset with it: " << row.jump;
        EXPECT_NE(out.find("init_time =  " + std::to_string(now) + "\n"), std::string::npos) << out;
        // The first reports come one full interval after the jump.
        EXPECT_TRUE(tidy_at(now + 29).empty());
        EXPECT_EQ(tidy_at(now + 30).size(), 1u);
        EXPECT_TRUE(battery_at(now + 59).empty());
        EXPECT_EQ(battery_at(now + 60).size(), 2u);
    }
}

TEST_F(Reports, AClockSetBackwardsHoldsTheReportsUntilTheIntervalHasPassedAgain) {
    reset_at(kT0);
    ASSERT_EQ(tidy_at(kT0 + 30).size(), 1u);
    // The last report stays at +30. Had the step back to -3600 restarted the times, the check at
    // +0 would find an hour gone by and report; instead +59 is still one second short.
    for (time_t t : {kT0 - 3600, kT0, kT0 + 59}) EXPECT_TRUE(tidy_at(t).empty()) << t - kT0;
    EXPECT_EQ(tidy_at(kT0 + 60).size(), 1u);
}

TEST_F(Reports, AFailedPublishIsLostAndTheReportTimesStillMoveOn) {
    world.post_result = 0;
    reset_at(kT0);
    // The post seen here is the failed attempt itself, which capture_post keeps whatever it
    // returns.
    EXPECT_EQ(tidy_at(kT0 + 30).size(), 1u);
    EXPECT_TRUE(tidy_at(kT0 + 31).empty()) << "no retry";
    EXPECT_EQ(battery_at(kT0 + 60).size(), 2u);
    EXPECT_TRUE(battery_at(kT0 + 61).empty()) << "no retry";
    // Due 30 seconds after the failed report at +30, just as after a successful one.
    EXPECT_EQ(tidy_at(kT0 + 60).size(), 1u);
}

TEST_F(Reports, TheTidyRecordCarriesTheServingCellAndTheBikeState) {
    errorCode_push(0x0101);
    platform::clock::set_wall(kT0 + 5);
    testing::internal::CaptureStdout();
    // Posts directly, without the interval check, so no report time has to be set up.
    EXPECT_EQ(post_iot_tidy_data_message(), 1);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto posts = take(kTidyTopic);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].topic, std::string("zq/ebike/devices/") + kImei + "/tidy/data/");
    // 42 bytes, two hex digits each.
    ASSERT_EQ(posts[0].payload.size(), 84u);
    EXPECT_EQ(posts[0].payload.find_first_not_of("0123456789ABCDEF"), std::string::npos) << posts[0].payload;
    // The second byte is 07 without a fix; the test with a fix expects 06 there.
    EXPECT_EQ(posts[0].payload.substr(0, 4), "0407");
    EXPECT_NE(out.find(" \r\n tidyData_post: " + posts[0].payload + " \r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("gps_info failed \r"), std::string::npos);
    EXPECT_NE(out.find("Base station: mcc       --  460   --- \r\n"), std::string::npos) << out;

    const tidy_record_t rec = tidy_of(posts[0]);
    EXPECT_FALSE(rec.has_fix);
    EXPECT_EQ(rec.utc, static_cast<uint32_t>(kT0 + 5));
    EXPECT_EQ(rec.cell.mcc, 460u);
    EXPECT_EQ(rec.cell.cell_id, 0x0ABCDEF1u);
    EXPECT_EQ(rec.cell.tac, 0x5A2B) << "the low 16 bits";
    EXPECT_EQ(rec.cell.mnc, 11);
    EXPECT_EQ(rec.csq, 23);
    EXPECT_EQ(rec.odo, 123456u);
    EXPECT_EQ(rec.odorange, 42);
    // The fixture stored the raw bits 0xF830, and 63536 - 65536 = -2000.
    EXPECT_EQ(rec.iot_battery_pack_voltage, -2000);
    EXPECT_EQ(rec.status1, get_bike_status1());
    // Comparing with get_bike_status1() alone would also pass if both were wrong, so the two bits
    // set by the fixture are checked by themselves.
    EXPECT_EQ(rec.status1 & (kStatusBikeOn | kStatusLight), kStatusBikeOn | kStatusLight);
    EXPECT_EQ(rec.fault_code1, 0x0101);
    // Only one code was queued, so the second field is 0.
    EXPECT_EQ(rec.fault_code2, 0);
    EXPECT_EQ(rec.tidy_interval, 30);
    EXPECT_EQ(rec.network_standard, 3);
    EXPECT_EQ(rec.mcc, 460);
    EXPECT_EQ(rec.mnc, 11);
    EXPECT_EQ(rec.soc, (std::array<uint8_t, 3>{81, 62, 0xFF}));
    EXPECT_EQ(rec.status2, kStatus2Stolen);
}

TEST_F(Reports, ACellThatCannotBeReadIsSentWithAllBitsSet) {
    world.cell_ok = false;
    ASSERT_EQ(post_iot_tidy_data_message(), 1);
    const auto posts = take(kTidyTopic);
    ASSERT_EQ(posts.size(), 1u);
    const tidy_record_t rec = tidy_of(posts[0]);
    EXPECT_FALSE(rec.has_fix);
    EXPECT_EQ(rec.cell.mcc, 0xFFFFFFFFu);
    EXPECT_EQ(rec.cell.cell_id, 0xFFFFFFFFu);
    EXPECT_EQ(rec.cell.tac, 0xFFFF);
    EXPECT_EQ(rec.cell.mnc, 0xFFFF);
    EXPECT_EQ(rec.mcc, 0xFFFF);
    // The mnc is sent twice: as 16 bits in the cell block and as a single byte here, hence 0xFF
    // and not 0xFFFF.
    EXPECT_EQ(rec.mnc, 0xFF);
    // Offset 12 in the hex text is byte 6. The 12 bytes are mcc and cell id with four each, tac
    // and mnc with two each.
    EXPECT_EQ(posts[0].payload.substr(12, 24), std::string(24, 'F')) << "bytes 6 to 17";
}

TEST_F(Reports, WithAFixTheRecordCarriesThePositionInMillionthsOfADegree) {
    struct Row {
        char lat_letter, lon_letter;
        uint32_t lat, lon;
        int32_t want_lat, want_lon;
    };
    // The inputs are unsigned, and the letters give the sign: S makes the latitude negative, W the
    // longitude. 22543210 stands for 22.543210 degrees.
    const Row rows[] = {
        {'N', 'E', 22543210, 113912345, 22543210, 113912345},
        {'S', 'W', 33800000, 151200000, -33800000, -151200000},
    };
    for (const Row& row : rows) {
        gps_fix_values values{};
        values.lat_letter = row.lat_letter;
        values.lon_letter = row.lon_letter;
        values.lat = row.lat;
        values.lon = row.lon;
        values.altitude = 35;
        values.snr_sum = 160;
        values.satellites = 6;
        iot_gps_info fix{};
        ASSERT_EQ(make_gps_info(values, &fix), 1);
        // From here on fake_gps succeeds and hands out this fix.
        world.fix = fix;
        ASSERT_EQ(post_iot_tidy_data_message(), 1);
        const auto posts = take(kTidyTopic);
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].payload.substr(0, 4), "0406");
        const tidy_record_t rec = tidy_of(posts[0]);
        EXPECT_TRUE(rec.has_fix);
        EXPECT_EQ(rec.position.latitude, row.want_lat);
        EXPECT_EQ(rec.position.longitude, row.want_lon);
        EXPECT_EQ(rec.position.altitude, 35);
        EXPECT_EQ(rec.position.snr_sum, 160);
        EXPECT_EQ(rec.mcc, 460) << "the cell's codes still fill bytes 35 to 37";
        EXPECT_EQ(rec.mnc, 11);
    }
}

TEST_F(Reports, TheSecondFaultCodeIsTheNextOneThatDiffersFromTheFirst) {
    struct Row {
        std::vector<uint16_t> queued;
        uint16_t first, second;
        int left;  // codes still queued afterwards
    };
    // Codes equal to the first are used up while the second is looked for: 5, 5, 5 leaves nothing
    // and gives 0 as second. The search stops at the first different code, so in the last row 3
    // stays queued for a later record.
    const Row rows[] = {
        {{0x0101, 0x0101, 0x0202}, 0x0101, 0x0202, 0},
        {{}, 0, 0, 0},
        {{0x0303}, 0x0303, 0, 0},
        {{5, 5, 5}, 5, 0, 0},
        {{1, 2, 3}, 1, 2, 1},
    };
    for (const Row& row : rows) {
        drain_fault_codes();
        for (uint16_t c : row.queued) errorCode_push(c);
        ASSERT_EQ(post_iot_tidy_data_message(), 1);
        const auto posts = take(kTidyTopic);
        ASSERT_EQ(posts.size(), 1u);
        const tidy_record_t rec = tidy_of(posts[0]);
        EXPECT_EQ(rec.fault_code1, row.first) << testing::PrintToString(row.queued);
        EXPECT_EQ(rec.fault_code2, row.second) << testing::PrintToString(row.queued);
        // The count goes up by two for each queued code, so one code left reads as 2.
        EXPECT_EQ(errorCode_count_read(), 2 * row.left) << testing::PrintToString(row.queued);
    }
}

TEST_F(Reports, AShortImeiIsReportedAndTheRecordStillGoesOut) {
    world.imei = "86123";
    testing::internal::CaptureStdout();
    post_iot_tidy_data_message();
    fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("IMEI get failed \r"), std::string::npos);
    // The topic is built from the short IMEI as it was read, so kTidyTopic would not match.
    EXPECT_EQ(take("zq/ebike/devices/86123/tidy/data/").size(), 1u);
}

TEST_F(Reports, OneBatteryRecordPerPackPresentWithItsAddress) {
    platform::clock::set_wall(kT0 + 7);
    post_iot_battery_data_message();
    const auto posts = take(kBatteryTopic);
    ASSERT_EQ(posts.size(), 2u);
    for (size_t i = 0; i < posts.size(); ++i) {
        // 19 bytes, two hex digits each.
        EXPECT_EQ(posts[i].payload.size(), 38u);
        EXPECT_EQ(posts[i].payload.substr(0, 4), "0100");
        const battery_data_record_t rec = battery_of(posts[i]);
        EXPECT_EQ(rec.utc, static_cast<uint32_t>(kT0 + 7));
        EXPECT_EQ(rec.address, i == 0 ? 0x05 : 0x15);
        EXPECT_EQ(rec.capacity, 5000 + i);
        EXPECT_EQ(rec.soc, i == 0 ? 81 : 62);
        EXPECT_EQ(rec.voltage, 36100 + i);
        EXPECT_EQ(rec.current, -1500 - static_cast<int>(i));
        EXPECT_EQ(rec.temperature, 25 + i);
        EXPECT_EQ(rec.report_interval, 60);
    }

    struct Row {
        uint8_t count;
        size_t messages;
    };
    // The count alone decides the number of messages. With 3 the third slot is sent too, even
    // though its address is 0xFF.
    for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{3, 3}}) {
        with_records([&](BikeRecords& r) { r.battery.count = row.count; });
        post_iot_battery_data_message();
        const auto sent = take(kBatteryTopic);
        ASSERT_EQ(sent.size(), row.messages) << int{row.count};
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(battery_of(sent[i]).address, bike_records().battery.address[i]);
    }
}

TEST_F(Reports, BatteryRecordsGoOutEveryBatteryReportInterval) {
    reset_at(kT0);
    EXPECT_TRUE(battery_at(kT0 + 59).empty());
    EXPECT_EQ(battery_at(kT0 + 60).size(), 2u);
    EXPECT_TRUE(battery_at(kT0 + 61).empty());
    EXPECT_TRUE(battery_at(kT0 + 119).empty());
    EXPECT_EQ(battery_at(kT0 + 120).size(), 2u);
    with_records([&](BikeRecords& r) { r.battery.count = 0; });
    // The interval has passed at +180, so the missing message is due to the pack count and not to
    // the time.
    EXPECT_TRUE(battery_at(kT0 + 180).empty()) << "no pack, no message";
}

TEST_F(Reports, TheTasksStartAfterTheirDelaysAndKeepTheirIntervals) {
    // Device time runs 20 times as fast as real time, so the third tidy report, due at about 105
    // device seconds, takes a little over 5 real seconds.
    constexpr double kScale = 20;
    platform::clock::reset_for_test(kScale, kT0);
    ASSERT_EQ(init_rx820x(), 1);
    ASSERT_EQ(init_rx820x(), 1);  // once only
    std::vector<Post> tidy, battery;
    const bool done = velora_test::eventually(
        [&] {
            // take() removes what it returns, so each poll adds only the new posts and the lists
            // stay in publishing order.
            for (auto& p : take(kTidyTopic)) tidy.push_back(std::move(p));
            for (auto& p : take(kBatteryTopic)) battery.push_back(std::move(p));
            // Two battery posts are one report, one for each pack.
            return tidy.size() >= 3 && battery.size() >= 2;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(done) << tidy.size() << " tidy, " << battery.size() << " battery";
    // The times start 15 s after the start; the first reports follow one interval later.
    const uint32_t first = tidy_of(tidy[0]).utc;
    // 15 + 30 = 45 seconds, with two more allowed for a check that comes late.
    EXPECT_GE(first, kT0 + 45);
    EXPECT_LE(first, kT0 + 47);
    for (size_t i = 1; i < tidy.size(); ++i) {
        const uint32_t gap = tidy_of(tidy[i]).utc - tidy_of(tidy[i - 1]).utc;
        // A check can fall a second late, hence 31. A second set of tasks from the repeated init
        // would publish in between and break the spacing.
        EXPECT_TRUE(gap == 30 || gap == 31) << gap;
    }
    EXPECT_EQ(battery_of(battery[0]).address, 0x05);
    EXPECT_EQ(battery_of(battery[1]).address, 0x15);
    const uint32_t first_battery = battery_of(battery[0]).utc;
    // 15 + 60 = 75 seconds, with the same allowance.
    EXPECT_GE(first_battery, kT0 + 75);
    EXPECT_LE(first_battery, kT0 + 77);
}

}  // namespace
