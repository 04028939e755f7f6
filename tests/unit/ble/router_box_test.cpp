// The box's answers to frames addressed to it on the BLE line that are the phone router's own: box
// values, settings, the BLE chip's reports and the requests passed on to the chip or the GD32. The
// answers both routers give alike are tested once for both (bikebus/shared_answers_test.cpp).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../bikebus/bus_capture.h"
#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "config/iot_config.h"
#include "sandbox.h"

namespace {

using namespace bus_test;
using velora_test::Sandbox;

// Passes a request frame straight to local_OpenCPU_frame and compares what the capture table
// collected: packets for the app, plain frames for the chip and frames on the bike bus. Most
// behaviour is listed in one table, where a row gives the settings, the request, the expected
// output and optional hooks to prepare and check state. RouterBox runs a row per test in its own
// sandbox, with the phone marked as connected. The connection state, which needs several frames in
// sequence, and the packing of positions are tested outside the table.
constexpr NodeAddress kApp = NodeAddress::APP;
constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kBleMcu = NodeAddress::BLE_MCU;
constexpr NodeAddress kGd32 = NodeAddress::GD32;

// Modem look-ups find no modem here and give up after their retries; a fast clock keeps that short.
constexpr double kFastClock = 1000;

// Gives the characters without a closing NUL, as text travels in these frames.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads through the settings library, so the result has its quotes and spacing already handled;
// ini_line is there for checks on the stored text itself.
std::string setting(const char* key) {
    std::array<char, 256> buf{};
    iniGetString(kSettingsSection, key, buf.data(), static_cast<int>(buf.size()), "");
    return buf.data();
}

// The raw settings line of `key` as the file holds it.
std::string ini_line(const std::string& key) {
    const std::string ini = velora_test::read_file(platform::target_path("/iot/conf/iot.ini"));
    // The leading line feed ties the match to the start of a line, so a longer key that ends in
    // the same letters is not found. It works for the first setting too, because the section
    // header stands on the line before it.
    const size_t at = ini.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    // at is the position of the line feed before the key. With at 8 and the next line feed at 20,
    // this takes 20 - 8 - 1 = 11 characters from position 9. On a last line without a line feed,
    // the count becomes huge and substr stops at the end of the text.
    return ini.substr(at + 1, ini.find('\n', at + 1) - at - 1);
}

// A request of the app to the box, and the box's answer to it.
Bytes app_req(MsgId id, const Bytes& data = {}) { return frame(kBox, kApp, id, data); }
// The answer has the two addresses of app_req swapped and repeats the id of the request.
Bytes app_ans(MsgId id, const Bytes& data = {}) { return frame(kApp, kBox, id, data); }

// Rows are filled in by position, so a row with an after check must write out {} for to_chip and
// to_bike first. The hooks stand in the order after, before, although before runs first. An output
// list left empty is still compared, and so demands silence on that line.
struct Case {
    const char* name;
    std::string ini;  // lines of section IotCfg
    Bytes request;
    std::vector<Bytes> to_app;                // frames inside phone-app packets
    std::vector<Bytes> to_chip = {};          // plain frames on the BLE line
    std::vector<Bytes> to_bike = {};          // frames on the bike bus
    std::function<void()> after = nullptr;    // checks of settings and state
    std::function<void()> before = nullptr;   // state to start from
    CommunicationMode mode = CommunicationMode::NORMAL;
};

// Builds the whole table afresh on each call: when the tests are registered, when they are named
// and when they run. Rows are found by index, so the content and order must be the same every
// time. It must not touch settings or records itself, because registration happens before any
// sandbox exists; that work belongs in the hooks, which are merely stored here.
std::vector<Case> cases() {
    // Thresholds travel low byte first: {0x10, 0x0E} is 0x0E10 = 3600 s, and {0x60, 0x54} is
    // 0x5460 = 21600 s, the value in force when the file sets none. {100, 0} is 100 s, which is
    // refused and answered with 21600. The backup voltage goes the other way round: {0x0F, 0xA0}
    // is read as 0x0FA0 = 4000.
    return {
        // ---- box values
        {"model text", "", app_req(MsgId::MODEL), {app_ans(MsgId::MODEL, text("Nubo30"))}},
        {"answers go to whoever asked", "", frame(kBox, kDisplay, MsgId::BOX_SOFTWARE_VERSION), {frame(kDisplay, kBox, MsgId::BOX_SOFTWARE_VERSION, {1, 3, 5, 3})}},
        {"no fix: positioning answered without data", "", app_req(MsgId::POSITIONING_INFO), {app_ans(MsgId::POSITIONING_INFO)}},
        {"positioning with data gets nothing", "", app_req(MsgId::POSITIONING_INFO, {1}), {}},
        {"network standard", "", app_req(MsgId::NETWORK_STANDARD), {app_ans(MsgId::NETWORK_STANDARD, {0, 0})}},
        {"network standard with data gets nothing", "", app_req(MsgId::NETWORK_STANDARD, {1}), {}},
        {"no modem: no IMEI answer", "", app_req(MsgId::IMEI), {}},
        {"no modem: no IMEI answer to the chip either", "", frame(kBox, kBleMcu, MsgId::IMEI), {}},
        // ---- settings
        {"order number in its own length", "OrderNumber=ORD-7\n", app_req(MsgId::ORDER_NUMBER), {app_ans(MsgId::ORDER_NUMBER, text("ORD-7"))}},
        {"order number written by the app",
         "OrderNumber=old\n",
         app_req(MsgId::ORDER_NUMBER, text("ORD-9")),
         {app_ans(MsgId::ORDER_NUMBER, text("ORD-9"))},
         {},
         {},
         [] { EXPECT_EQ(setting("OrderNumber"), "ORD-9"); }},
        {"order number written by anyone",
         "OrderNumber=old\n",
         frame(kBox, kBleMcu, MsgId::ORDER_NUMBER, text("ORD-5")),
         {frame(kBleMcu, kBox, MsgId::ORDER_NUMBER, text("ORD-5"))},
         {},
         {},
         [] { EXPECT_EQ(setting("OrderNumber"), "ORD-5"); }},
        {"order number with a NUL is refused",
         "OrderNumber=old\n",
         app_req(MsgId::ORDER_NUMBER, {'O', 'R', 'D', 0, '9'}),
         {app_ans(MsgId::ORDER_NUMBER)},
         {},
         {},
         [] { EXPECT_EQ(setting("OrderNumber"), "old"); }},
        {"order number with a line feed is refused",
         "OrderNumber=old\n",
         app_req(MsgId::ORDER_NUMBER, text("ORD\nMqttHost=evil")),
         {app_ans(MsgId::ORDER_NUMBER)},
         {},
         {},
         [] {
             EXPECT_EQ(setting("OrderNumber"), "old");
             // Stored as it came, the text after the line feed would have become a setting of its
             // own, so the second key has to be checked as well as the first.
             EXPECT_EQ(setting("MqttHost"), "");
         }},
        {"order number too long for the settings file is refused",
         "",
         app_req(MsgId::ORDER_NUMBER, Bytes(70, 'n')),
         {app_ans(MsgId::ORDER_NUMBER)},
         {},
         {},
         [] { EXPECT_EQ(ini_line("OrderNumber"), ""); }},
        {"threshold", "", app_req(MsgId::LOW_POWER_THRESHOLD), {app_ans(MsgId::LOW_POWER_THRESHOLD, {0x60, 0x54})}},
        {"threshold accepted",
         "",
         app_req(MsgId::LOW_POWER_THRESHOLD, {0x10, 0x0E}),
         {app_ans(MsgId::LOW_POWER_THRESHOLD, {0x10, 0x0E})},
         {},
         {},
         [] { EXPECT_EQ(get_lowpower_threshold(), 3600); }},
        {"threshold refused answers the current one",
         "",
         app_req(MsgId::LOW_POWER_THRESHOLD, {100, 0}),
         {app_ans(MsgId::LOW_POWER_THRESHOLD, {0x60, 0x54})},
         {},
         {},
         [] { EXPECT_EQ(get_lowpower_threshold(), 21600); }},
        {"same threshold is not offered",
         "LowPowerThreshold=\"3600\"\n",
         app_req(MsgId::LOW_POWER_THRESHOLD, {0x10, 0x0E}),
         {app_ans(MsgId::LOW_POWER_THRESHOLD, {0x10, 0x0E})},
         {},
         {},
         [] { EXPECT_EQ(ini_line("LowPowerThreshold"), "LowPowerThreshold=\"3600\""); }},
        {"threshold from a bike part is ignored",
         "",
         frame(kBox, kDisplay, MsgId::LOW_POWER_THRESHOLD, {0x10, 0x0E}),
         {},
         {},
         {},
         [] { EXPECT_EQ(get_lowpower_threshold(), 21600); }},
        {"threshold from the chip is its answer, nothing stored",
         "",
         frame(kBox, kBleMcu, MsgId::LOW_POWER_THRESHOLD, {0x10, 0x0E}),
         {},
         {},
         {},
         [] { EXPECT_EQ(get_lowpower_threshold(), 21600); }},
        // ---- the BLE chip's values, and what is passed on
        {"backup voltage asked of the chip", "", app_req(MsgId::BACKUP_VOLTAGE), {}, {frame(kBleMcu, kApp, MsgId::BACKUP_VOLTAGE)}},
        {"backup voltage from the chip, most significant byte first",
         "",
         frame(kBox, kBleMcu, MsgId::BACKUP_VOLTAGE, {0x0F, 0xA0}),
         {},
         {},
         {},
         [] { EXPECT_EQ(bike_records().box_battery.backup_voltage, 0x0FA0); }},
        {"key line asked of the chip", "", app_req(MsgId::KEY_LINE), {}, {frame(kBleMcu, kApp, MsgId::KEY_LINE)}},
        {"key line answer is not relayed", "", frame(kBox, kBleMcu, MsgId::KEY_LINE, {1, 0}), {}},
        {"main battery status for the app",
         "",
         app_req(MsgId::MAIN_BATTERY_STATUS),
         {app_ans(MsgId::MAIN_BATTERY_STATUS, {3, 0})},
         {},
         {},
         [] { EXPECT_EQ(bike_records().box_battery.main_status, 3); },
         [] { with_records([&](BikeRecords& r) { r.box_battery.main_status = 3; }); }},
        {"main battery status is not the app's to set",
         "",
         app_req(MsgId::MAIN_BATTERY_STATUS, {9}),
         {app_ans(MsgId::MAIN_BATTERY_STATUS, {3, 0})},
         {},
         {},
         [] { EXPECT_EQ(bike_records().box_battery.main_status, 3); },
         [] { with_records([&](BikeRecords& r) { r.box_battery.main_status = 3; }); }},
        {"main battery status from the chip",
         "",
         frame(kBox, kBleMcu, MsgId::MAIN_BATTERY_STATUS, {5, 0}),
         {},
         {},
         {},
         [] { EXPECT_EQ(bike_records().box_battery.main_status, 5); },
         [] { with_records([&](BikeRecords& r) { r.box_battery.main_status = 3; }); }},
        {"chip version asked of the chip", "", app_req(MsgId::BLE_APP_VERSION), {}, {frame(kBleMcu, kApp, MsgId::BLE_APP_VERSION)}},
        {"chip version answer is not relayed", "", frame(kBox, kBleMcu, MsgId::BLE_APP_VERSION, {1, 2, 0, 7}), {}},
        {"MAC asked of the chip", "", app_req(MsgId::BLE_MAC), {}, {frame(kBleMcu, kApp, MsgId::BLE_MAC)}},
        {"MAC with data: nothing", "", app_req(MsgId::BLE_MAC, {1}), {}},
        {"EEPROM asked of the chip", "", frame(kBox, kDisplay, MsgId::BLE_EEPROM), {}, {frame(kBleMcu, kDisplay, MsgId::BLE_EEPROM)}},
        {"EEPROM with data: nothing", "", frame(kBox, kBleMcu, MsgId::BLE_EEPROM, {1, 2}), {}},
        {"phone connection asked of the chip", "", app_req(MsgId::BLE_CONNECT), {}, {frame(kBleMcu, kApp, MsgId::BLE_CONNECT)}},
        {"backup charging asked of the chip", "", app_req(MsgId::BACKUP_CHARGING), {}, {frame(kBleMcu, kApp, MsgId::BACKUP_CHARGING)}},
        {"backup charging reported",
         "",
         frame(kBox, kBleMcu, MsgId::BACKUP_CHARGING, {1, 0}),
         {},
         {},
         {},
         [] {
             EXPECT_EQ(bike_records().box_battery.backup_charging, 1);
             // The report has to reach two places, the battery record and the bit in the bike
             // status; a change that updates just one of them fails here.
             EXPECT_TRUE(get_bike_status1() & kStatusBackupCharging);
         }},
        {"backup charging: only 1 means charging",
         "",
         frame(kBox, kBleMcu, MsgId::BACKUP_CHARGING, {3, 0}),
         {},
         {},
         {},
         [] {
             // The reported 3 is stored as 0 and not as 3: the record holds a yes or no, and the
             // status bit is cleared with it.
             EXPECT_EQ(bike_records().box_battery.backup_charging, 0);
             EXPECT_FALSE(get_bike_status1() & kStatusBackupCharging);
         },
         [] {
             // Both places start out as charging, so the zeros checked afterwards must come from
             // the report and not from the initial state.
             with_records([&](BikeRecords& r) { r.box_battery.backup_charging = 1; });
             set_BackUpBattery_Charge_status(1);
         }},
        {"power switch echoes the app's two bytes", "", app_req(MsgId::POWER_ON_OFF, {1, 0, 7}), {app_ans(MsgId::POWER_ON_OFF, {1, 0})}},
        {"power switch without data: nothing", "", app_req(MsgId::POWER_ON_OFF), {}},
        {"power switch answer of the chip is not relayed", "", frame(kBox, kBleMcu, MsgId::POWER_ON_OFF, {1, 0}), {}},
        {"GD32 version asked on the bike bus", "", app_req(MsgId::GD32_APP_VERSION), {}, {}, {frame(kGd32, kApp, MsgId::GD32_APP_VERSION)}},
        {"GD32 version with data: nothing", "", app_req(MsgId::GD32_APP_VERSION, {1}), {}},
        {"BLE name passed on with its data",
         "",
         app_req(MsgId::BLE_NAME, text("MyBike")),
         {},
         {frame(kBleMcu, kApp, MsgId::BLE_NAME, text("MyBike"))}},
        {"BLE name without data: nothing", "", app_req(MsgId::BLE_NAME), {}},
        {"BLE name prefix passed on with its data",
         "",
         app_req(MsgId::BLE_NAME_PREFIX, text("VEL")),
         {},
         {frame(kBleMcu, kApp, MsgId::BLE_NAME_PREFIX, text("VEL"))}},
        {"BLE name prefix without data: nothing", "", app_req(MsgId::BLE_NAME_PREFIX), {}},
        // ---- not in the table
        {"a bike-bus-only id", "", app_req(MsgId::BROKER_PROFILE), {}},
        {"an unknown id", "", app_req(static_cast<MsgId>(0x4242)), {}},
    };
}

// The parameter is an index into cases() and not the row itself, which keeps the hooks and byte
// lists out of the test parameter.
class RouterBox : public ::testing::TestWithParam<size_t> {};

TEST_P(RouterBox, RequestInAnswerOut) {
    Sandbox sandbox;
    // At 1000 device seconds per host second, a retry pause of one second costs a millisecond.
    platform::clock::reset_for_test(kFastClock, time(nullptr));
    const Case c = cases()[GetParam()];
    // The settings file must be in place before init_iotconfig reads it. The row's lines go under
    // the section header, so each needs its own line feed at the end.
    sandbox.write("/iot/conf/iot.ini", "[IotCfg]\n" + c.ini);
    ASSERT_EQ(init_iotconfig(), 1);
    dev_opencpu_register(&kCaptureTable);
    set_communication_mode(c.mode);
    // Marks the phone as connected. Without this the answers for the app would be dropped and
    // nearly every row with to_app would fail.
    set_iot_ble_proto_info(1);
    // Runs after the settings, the send table and the mode are in place, so nothing in the set-up
    // can overwrite the state the row asks for.
    if (c.before) c.before();

    // The output is collected directly after this call without waiting, so the rows depend on the
    // router sending its answers before it returns.
    local_OpenCPU_frame(reinterpret_cast<const char*>(c.request.data()), static_cast<int>(c.request.size()));

    std::vector<Bytes> to_app, to_chip;
    for (const Bytes& b : take_ble()) {
        // Both kinds of message leave through the same BLE capture; whatever parses as a phone-app
        // packet is unwrapped, the rest counts as a plain frame for the chip. A badly built packet
        // would therefore turn up in to_chip and fail the row there.
        if (const auto inner = parse_app_packet(b))
            to_app.emplace_back(inner->begin(), inner->end());
        else
            to_chip.push_back(b);
    }
    // Whole lists are compared, so a missing, doubled or reordered frame fails as well as a wrong
    // byte. The row's name is printed because the parameter is just a number.
    EXPECT_EQ(to_app, c.to_app) << c.name;
    EXPECT_EQ(to_chip, c.to_chip) << c.name;
    EXPECT_EQ(take_gd32(), c.to_bike) << c.name;
    if (c.after) c.after();
}

// The range excludes its end, so the indexes run from 0 to size - 1 and a new row becomes a test
// without further changes.
INSTANTIATE_TEST_SUITE_P(Table, RouterBox, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so "no modem: no IMEI answer" becomes "no_modem__no_IMEI_answer".
                             // Two rows whose names are equal after the replacement would clash,
                             // so names must differ in more than punctuation.
                             std::string n = cases()[info.param].name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(RouterBoxState, ChipReportsThePhoneConnection) {
    Sandbox sandbox;
    dev_opencpu_register(&kCaptureTable);
    // The first data byte carries the state: 1 opens the app channel, 0 closes it. The frames run
    // one after the other in the same sandbox because the second has to undo what the first one
    // set.
    const Bytes connected = frame(kBox, kBleMcu, MsgId::BLE_CONNECT, {1, 0});
    const Bytes gone = frame(kBox, kBleMcu, MsgId::BLE_CONNECT, {0, 0});
    local_OpenCPU_frame(reinterpret_cast<const char*>(connected.data()), static_cast<int>(connected.size()));
    EXPECT_EQ(get_iot_ble_proto_info(), 1);
    local_OpenCPU_frame(reinterpret_cast<const char*>(gone.data()), static_cast<int>(gone.size()));
    EXPECT_EQ(get_iot_ble_proto_info(), 0);
    // With no phone, answers for the app are dropped.
    const Bytes ask = app_req(MsgId::BOX_SOFTWARE_VERSION);
    local_OpenCPU_frame(reinterpret_cast<const char*>(ask.data()), static_cast<int>(ask.size()));
    // The same kind of request is answered in the table while the phone is connected, so the
    // silence here comes from the connection state alone.
    EXPECT_TRUE(take_ble().empty());
}

TEST(RouterBoxState, PositionForTheAppIsSigned) {
    struct Row {
        double longitude, latitude;
        int32_t lon_e6, lat_e6;
    };
    // Degrees become signed millionths, so -2.35 gives -2350000. The last row settles the
    // rounding: -0.4 goes to 0 and -0.6 to -1, to the nearest whole number. Cutting off the
    // fraction would give 0 for both, and rounding down -1 for both.
    const Row rows[] = {
        {-2.35, 48.1, -2350000, 48100000},
        {151.2093, -33.8688, 151209300, -33868800},
        {-0.0000004, -0.0000006, 0, -1},
    };
    for (const Row& r : rows) {
        iot_gps_info fix{};
        fix.longitude = r.longitude;
        fix.latitude = r.latitude;
        std::array<uint8_t, 8> out{};
        pack_app_position(fix, out);
        int32_t lon = 0, lat = 0;
        // Longitude fills bytes 0 to 3 and latitude bytes 4 to 7. Copying into int32_t keeps the
        // sign, so a negative value comes back negative without a conversion.
        memcpy(&lon, &out[0], 4);  // little-endian on the line and on the host
        memcpy(&lat, &out[4], 4);
        EXPECT_EQ(lon, r.lon_e6) << r.longitude;
        EXPECT_EQ(lat, r.lat_e6) << r.latitude;
    }
}

}  // namespace
