// The box's answers to frames addressed to it on the BLE line: box values, settings, the BLE chip's
// reports and the requests passed on to the chip or the GD32.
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

constexpr uint8_t kApp = 0x04;
constexpr uint8_t kBox = 0x06;
constexpr uint8_t kDisplay = 0x03;
constexpr uint8_t kBleMcu = 0x07;
constexpr uint8_t kGd32 = 0x08;

// Modem look-ups find no modem here and give up after their retries; a fast clock keeps that short.
constexpr double kFastClock = 1000;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string setting(const char* key) {
    std::array<char, 256> buf{};
    iniGetString(kSettingsSection, key, buf.data(), static_cast<int>(buf.size()), "");
    return buf.data();
}

// The raw settings line of `key` as the file holds it.
std::string ini_line(const std::string& key) {
    const std::string ini = velora_test::read_file(platform::target_path("/iot/conf/iot.ini"));
    const size_t at = ini.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    return ini.substr(at + 1, ini.find('\n', at + 1) - at - 1);
}

// A request of the app to the box, and the box's answer to it.
Bytes app_req(uint16_t id, const Bytes& data = {}) { return frame(kBox, kApp, id, data); }
Bytes app_ans(uint16_t id, const Bytes& data = {}) { return frame(kApp, kBox, id, data); }

// The answer the echo gives: the request's length field, its first two data bytes.
Bytes echo_of(uint8_t dst, uint16_t id, uint16_t length_field, Bytes first_two) {
    Bytes f = frame(dst, kBox, id, first_two);
    f[kFrameLenOffset] = static_cast<uint8_t>(length_field & 0xFF);
    f[kFrameLenOffset + 1] = static_cast<uint8_t>(length_field >> 8);
    const uint16_t crc = crc16_ccitt(&f[1], static_cast<int>(f.size() - 4));
    f[f.size() - 3] = static_cast<uint8_t>(crc & 0xFF);
    f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
    return f;
}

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

std::vector<Case> cases() {
    return {
        // ---- box values
        {"software version for any request", "", app_req(0xF418, {9}), {app_ans(0xF418, {1, 3, 5, 3})}},
        {"model text", "", app_req(0xF41B), {app_ans(0xF41B, text("Nubo30"))}},
        {"hardware text", "", app_req(0xF442, {1, 2}), {app_ans(0xF442, text("KT41QM"))}},
        {"communication mode",
         "",
         app_req(0xF41D),
         {app_ans(0xF41D, {1, 0})},
         {},
         {},
         nullptr,
         nullptr,
         CommunicationMode::SLAVE},
        {"answers go to whoever asked", "", frame(kBox, kDisplay, 0xF418), {frame(kDisplay, kBox, 0xF418, {1, 3, 5, 3})}},
        {"no fix: signal 0", "", app_req(0xF409), {app_ans(0xF409, {0, 0})}},
        {"no fix: coordinates 0", "", app_req(0xF40A), {app_ans(0xF40A, Bytes(8, 0))}},
        {"no fix: positioning answered without data", "", app_req(0xF431), {app_ans(0xF431)}},
        {"positioning with data gets nothing", "", app_req(0xF431, {1}), {}},
        {"network standard", "", app_req(0xF432), {app_ans(0xF432, {0, 0})}},
        {"network standard with data gets nothing", "", app_req(0xF432, {1}), {}},
        {"accelerometer: three signed words", "", app_req(0xF40C), {app_ans(0xF40C, Bytes(12, 0))}},
        {"no modem: no IMEI answer", "", app_req(0xF400), {}},
        {"no modem: no IMEI answer to the chip either", "", frame(kBox, kBleMcu, 0xF400), {}},
        {"no modem: no ICCID answer", "", app_req(0xF408), {}},
        {"no modem: serial number empty", "", app_req(0xF417), {app_ans(0xF417)}},
        // ---- settings
        {"report interval", "ReportingInterval=45\n", app_req(0xF428), {app_ans(0xF428, {45, 0})}},
        {"tidy interval", "TidyDataInterval=300\n", app_req(0xF429), {app_ans(0xF429, {0x2C, 0x01})}},
        {"battery interval written",
         "",
         app_req(0xF430, {0x58, 0x02}),
         {app_ans(0xF430, {0x58, 0x02})},
         {},
         {},
         [] { EXPECT_EQ(get_battery_report_interval(), 600); }},
        {"unchanged interval is not rewritten",
         "TidyDataInterval=\"60\"\n",
         app_req(0xF429, {60, 0}),
         {app_ans(0xF429, {60, 0})},
         {},
         {},
         [] { EXPECT_EQ(ini_line("TidyDataInterval"), "TidyDataInterval=\"60\""); }},
        {"echo keeps the request's length field",
         "",
         app_req(0xF428, {0x3C, 0x00, 0x09}),
         {echo_of(kApp, 0xF428, 3, {0x3C, 0x00})},
         {},
         {},
         [] { EXPECT_EQ(get_mqtt_report_interval(), 60); }},
        {"one byte is not a value", "ReportingInterval=45\n", app_req(0xF428, {9}), {}, {}, {}, [] {
             EXPECT_EQ(get_mqtt_report_interval(), 45);
         }},
        {"auto lock written",
         "autoLock=1\n",
         app_req(0xF446, {0, 0}),
         {app_ans(0xF446, {0, 0})},
         {},
         {},
         [] { EXPECT_EQ(get_auto_lock_status(), 0); }},
        {"backup capacity", "BackupBatteryCapacity=5000\n", app_req(0xF42D), {app_ans(0xF42D, {0x88, 0x13})}},
        {"backup capacity written",
         "",
         app_req(0xF42D, {0xD0, 0x07}),
         {app_ans(0xF42D, {0xD0, 0x07})},
         {},
         {},
         [] { EXPECT_EQ(get_backupbattery_capacity(), 2000); }},
        {"backup model", "BackupBatteryModel=BM-42\n", app_req(0xF42B), {app_ans(0xF42B, text("BM-42"))}},
        {"backup model written",
         "BackupBatteryModel=old\n",
         app_req(0xF42B, text("LFP-9")),
         {app_ans(0xF42B, text("LFP-9"))},
         {},
         {},
         [] { EXPECT_EQ(setting("BackupBatteryModel"), "LFP-9"); }},
        {"backup model with a line break is refused",
         "BackupBatteryModel=old\n",
         app_req(0xF42B, text("A\r\nB=1")),
         {app_ans(0xF42B)},
         {},
         {},
         [] {
             EXPECT_EQ(setting("BackupBatteryModel"), "old");
             EXPECT_EQ(setting("B"), "");
         }},
        {"backup model with a NUL is refused",
         "BackupBatteryModel=old\n",
         app_req(0xF42B, {'L', 'F', 'P', 0, 'X'}),
         {app_ans(0xF42B)},
         {},
         {},
         [] { EXPECT_EQ(setting("BackupBatteryModel"), "old"); }},
        {"order number in its own length", "OrderNumber=ORD-7\n", app_req(0x0158), {app_ans(0x0158, text("ORD-7"))}},
        {"order number written by the app",
         "OrderNumber=old\n",
         app_req(0x0158, text("ORD-9")),
         {app_ans(0x0158, text("ORD-9"))},
         {},
         {},
         [] { EXPECT_EQ(setting("OrderNumber"), "ORD-9"); }},
        {"order number written by anyone",
         "OrderNumber=old\n",
         frame(kBox, kBleMcu, 0x0158, text("ORD-5")),
         {frame(kBleMcu, kBox, 0x0158, text("ORD-5"))},
         {},
         {},
         [] { EXPECT_EQ(setting("OrderNumber"), "ORD-5"); }},
        {"order number with a NUL is refused",
         "OrderNumber=old\n",
         app_req(0x0158, {'O', 'R', 'D', 0, '9'}),
         {app_ans(0x0158)},
         {},
         {},
         [] { EXPECT_EQ(setting("OrderNumber"), "old"); }},
        {"order number with a line feed is refused",
         "OrderNumber=old\n",
         app_req(0x0158, text("ORD\nMqttHost=evil")),
         {app_ans(0x0158)},
         {},
         {},
         [] {
             EXPECT_EQ(setting("OrderNumber"), "old");
             EXPECT_EQ(setting("MqttHost"), "");
         }},
        {"order number too long for the settings file is refused",
         "",
         app_req(0x0158, Bytes(70, 'n')),
         {app_ans(0x0158)},
         {},
         {},
         [] { EXPECT_EQ(ini_line("OrderNumber"), ""); }},
        {"threshold", "", app_req(0xF42C), {app_ans(0xF42C, {0x60, 0x54})}},
        {"threshold accepted",
         "",
         app_req(0xF42C, {0x10, 0x0E}),
         {app_ans(0xF42C, {0x10, 0x0E})},
         {},
         {},
         [] { EXPECT_EQ(get_lowpower_threshold(), 3600); }},
        {"threshold refused answers the current one",
         "",
         app_req(0xF42C, {100, 0}),
         {app_ans(0xF42C, {0x60, 0x54})},
         {},
         {},
         [] { EXPECT_EQ(get_lowpower_threshold(), 21600); }},
        {"same threshold is not offered",
         "LowPowerThreshold=\"3600\"\n",
         app_req(0xF42C, {0x10, 0x0E}),
         {app_ans(0xF42C, {0x10, 0x0E})},
         {},
         {},
         [] { EXPECT_EQ(ini_line("LowPowerThreshold"), "LowPowerThreshold=\"3600\""); }},
        {"threshold from a bike part is ignored",
         "",
         frame(kBox, kDisplay, 0xF42C, {0x10, 0x0E}),
         {},
         {},
         {},
         [] { EXPECT_EQ(get_lowpower_threshold(), 21600); }},
        {"threshold from the chip is its answer, nothing stored",
         "",
         frame(kBox, kBleMcu, 0xF42C, {0x10, 0x0E}),
         {},
         {},
         {},
         [] { EXPECT_EQ(get_lowpower_threshold(), 21600); }},
        // ---- the BLE chip's values, and what is passed on
        {"backup voltage asked of the chip", "", app_req(0xF402), {}, {frame(kBleMcu, kApp, 0xF402)}},
        {"backup voltage from the chip, most significant byte first",
         "",
         frame(kBox, kBleMcu, 0xF402, {0x0F, 0xA0}),
         {},
         {},
         {},
         [] { EXPECT_EQ(get_iot_battery_info()->backup_voltage, 0x0FA0); }},
        {"key line asked of the chip", "", app_req(0xF403), {}, {frame(kBleMcu, kApp, 0xF403)}},
        {"key line answer is not relayed", "", frame(kBox, kBleMcu, 0xF403, {1, 0}), {}},
        {"main battery status for the app",
         "",
         app_req(0xF404),
         {app_ans(0xF404, {3, 0})},
         {},
         {},
         [] { EXPECT_EQ(get_iot_battery_info()->main_status, 3); },
         [] { get_iot_battery_info()->main_status = 3; }},
        {"main battery status is not the app's to set",
         "",
         app_req(0xF404, {9}),
         {app_ans(0xF404, {3, 0})},
         {},
         {},
         [] { EXPECT_EQ(get_iot_battery_info()->main_status, 3); },
         [] { get_iot_battery_info()->main_status = 3; }},
        {"main battery status from the chip",
         "",
         frame(kBox, kBleMcu, 0xF404, {5, 0}),
         {},
         {},
         {},
         [] { EXPECT_EQ(get_iot_battery_info()->main_status, 5); },
         [] { get_iot_battery_info()->main_status = 3; }},
        {"chip version asked of the chip", "", app_req(0xF413), {}, {frame(kBleMcu, kApp, 0xF413)}},
        {"chip version answer is not relayed", "", frame(kBox, kBleMcu, 0xF413, {1, 2, 0, 7}), {}},
        {"MAC asked of the chip", "", app_req(0xF414), {}, {frame(kBleMcu, kApp, 0xF414)}},
        {"MAC with data: nothing", "", app_req(0xF414, {1}), {}},
        {"EEPROM asked of the chip", "", frame(kBox, kDisplay, 0xF415), {}, {frame(kBleMcu, kDisplay, 0xF415)}},
        {"EEPROM with data: nothing", "", frame(kBox, kBleMcu, 0xF415, {1, 2}), {}},
        {"phone connection asked of the chip", "", app_req(0xF416), {}, {frame(kBleMcu, kApp, 0xF416)}},
        {"backup charging asked of the chip", "", app_req(0xF41A), {}, {frame(kBleMcu, kApp, 0xF41A)}},
        {"backup charging reported",
         "",
         frame(kBox, kBleMcu, 0xF41A, {1, 0}),
         {},
         {},
         {},
         [] {
             EXPECT_EQ(get_iot_battery_info()->backup_charging, 1);
             EXPECT_TRUE(get_bike_status1() & kStatusBackupCharging);
         }},
        {"backup charging: only 1 means charging",
         "",
         frame(kBox, kBleMcu, 0xF41A, {3, 0}),
         {},
         {},
         {},
         [] {
             EXPECT_EQ(get_iot_battery_info()->backup_charging, 0);
             EXPECT_FALSE(get_bike_status1() & kStatusBackupCharging);
         },
         [] {
             get_iot_battery_info()->backup_charging = 1;
             set_BackUpBattery_Charge_status(1);
         }},
        {"power switch echoes the app's two bytes", "", app_req(0xF42A, {1, 0, 7}), {app_ans(0xF42A, {1, 0})}},
        {"power switch without data: nothing", "", app_req(0xF42A), {}},
        {"power switch answer of the chip is not relayed", "", frame(kBox, kBleMcu, 0xF42A, {1, 0}), {}},
        {"GD32 version asked on the bike bus", "", app_req(0xF40D), {}, {}, {frame(kGd32, kApp, 0xF40D)}},
        {"GD32 version with data: nothing", "", app_req(0xF40D, {1}), {}},
        {"BLE name passed on with its data",
         "",
         app_req(0xFF03, text("MyBike")),
         {},
         {frame(kBleMcu, kApp, 0xFF03, text("MyBike"))}},
        {"BLE name without data: nothing", "", app_req(0xFF03), {}},
        {"BLE name prefix passed on with its data",
         "",
         app_req(0xFF05, text("VEL")),
         {},
         {frame(kBleMcu, kApp, 0xFF05, text("VEL"))}},
        {"BLE name prefix without data: nothing", "", app_req(0xFF05), {}},
        // ---- not in the table
        {"a bike-bus-only id", "", app_req(0xF41E), {}},
        {"an unknown id", "", app_req(0x4242), {}},
    };
}

class RouterBox : public ::testing::TestWithParam<size_t> {};

TEST_P(RouterBox, RequestInAnswerOut) {
    Sandbox sandbox;
    platform::clock::reset_for_test(kFastClock, time(nullptr));
    const Case c = cases()[GetParam()];
    sandbox.write("/iot/conf/iot.ini", "[IotCfg]\n" + c.ini);
    ASSERT_EQ(init_iotconfig(), 1);
    dev_opencpu_register(&kCaptureTable);
    set_communication_mode(c.mode);
    set_iot_ble_proto_info(1);
    if (c.before) c.before();

    local_OpenCPU_frame(reinterpret_cast<const char*>(c.request.data()), static_cast<int>(c.request.size()));

    std::vector<Bytes> to_app, to_chip;
    for (const Bytes& b : take_ble()) {
        if (const auto inner = parse_app_packet(b))
            to_app.emplace_back(inner->begin(), inner->end());
        else
            to_chip.push_back(b);
    }
    EXPECT_EQ(to_app, c.to_app) << c.name;
    EXPECT_EQ(to_chip, c.to_chip) << c.name;
    EXPECT_EQ(take_gd32(), c.to_bike) << c.name;
    if (c.after) c.after();
}

INSTANTIATE_TEST_SUITE_P(Table, RouterBox, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string n = cases()[info.param].name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(RouterBoxState, ChipReportsThePhoneConnection) {
    Sandbox sandbox;
    dev_opencpu_register(&kCaptureTable);
    const Bytes connected = frame(kBox, kBleMcu, 0xF416, {1, 0});
    const Bytes gone = frame(kBox, kBleMcu, 0xF416, {0, 0});
    local_OpenCPU_frame(reinterpret_cast<const char*>(connected.data()), static_cast<int>(connected.size()));
    EXPECT_EQ(get_iot_ble_proto_info(), 1);
    local_OpenCPU_frame(reinterpret_cast<const char*>(gone.data()), static_cast<int>(gone.size()));
    EXPECT_EQ(get_iot_ble_proto_info(), 0);
    // With no phone, answers for the app are dropped.
    const Bytes ask = app_req(0xF418);
    local_OpenCPU_frame(reinterpret_cast<const char*>(ask.data()), static_cast<int>(ask.size()));
    EXPECT_TRUE(take_ble().empty());
}

TEST(RouterBoxState, PositionForTheAppIsSigned) {
    struct Row {
        double longitude, latitude;
        int32_t lon_e6, lat_e6;
    };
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
        memcpy(&lon, &out[0], 4);  // little-endian on the line and on the host
        memcpy(&lat, &out[4], 4);
        EXPECT_EQ(lon, r.lon_e6) << r.longitude;
        EXPECT_EQ(lat, r.lat_e6) << r.latitude;
    }
}

}  // namespace
