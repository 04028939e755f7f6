// The answers both routers give: every case runs through the bike-bus dispatcher and through the
// phone-app router, each from its usual requester, and must come back the same way; then the few
// ways the two are meant to differ, and settings the store refuses.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bikebus/usart_lock_handle_answers.h"
#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "bus_capture.h"
#include "config/iot_config.h"
#include "sandbox.h"

namespace {

using namespace bus_test;
using velora_test::Sandbox;

constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kApp = NodeAddress::APP;

// Modem look-ups find no modem here and give up after their retries; a fast clock keeps that short.
constexpr double kFastClock = 1000;

enum class Router { BIKE_BUS, PHONE_APP };
constexpr std::array kRouters{Router::BIKE_BUS, Router::PHONE_APP};

const char* router_name(Router r) { return r == Router::BIKE_BUS ? "BikeBus" : "PhoneApp"; }
NodeAddress requester(Router r) { return r == Router::BIKE_BUS ? kDisplay : kApp; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string setting(const char* key) {
    std::array<char, 256> buf{};
    iniGetString(kSettingsSection, key, buf.data(), static_cast<int>(buf.size()), "");
    return buf.data();
}

// The settings file as it lies on disk: a rewrite would drop the quotes.
std::string settings_file() { return velora_test::read_file(platform::target_path("/iot/conf/iot.ini")); }

// A request to the box through the router's entry, from `from`; what came back. On the BLE line
// every answer must come inside a phone-app packet.
std::vector<Bytes> ask_from(Router r, NodeAddress from, MsgId id, const Bytes& data) {
    const Bytes request = frame(kBox, from, id, data);
    std::vector<Bytes> answers;
    if (r == Router::BIKE_BUS) {
        deliver(request);
        answers = take_gd32();
        EXPECT_TRUE(take_ble().empty());
    } else {
        local_OpenCPU_frame(reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()));
        for (const Bytes& b : take_ble()) {
            const auto inner = parse_app_packet(b);
            EXPECT_TRUE(inner) << "a plain frame on the BLE line";
            if (inner) answers.emplace_back(inner->begin(), inner->end());
        }
        EXPECT_TRUE(take_gd32().empty());
    }
    return answers;
}
std::vector<Bytes> ask(Router r, MsgId id, const Bytes& data) { return ask_from(r, requester(r), id, data); }

// The box's answer to the router's requester.
Bytes answer_of(Router r, MsgId id, const Bytes& data, std::optional<uint16_t> length_field = std::nullopt) {
    Bytes f = frame(requester(r), kBox, id, data);
    if (length_field) {  // an echo keeps the request's length field
        f[kFrameLenOffset] = static_cast<uint8_t>(*length_field & 0xFF);
        f[kFrameLenOffset + 1] = static_cast<uint8_t>(*length_field >> 8);
        const uint16_t crc = crc16_ccitt(&f[1], static_cast<int>(f.size() - 4));
        f[f.size() - 3] = static_cast<uint8_t>(crc & 0xFF);
        f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
    }
    return f;
}

// A fresh sandbox with these settings lines, both routers' sends captured, a phone connected.
struct World {
    explicit World(const std::string& ini) {
        platform::clock::reset_for_test(kFastClock, time(nullptr));
        sandbox.write("/iot/conf/iot.ini", "[IotCfg]\n" + ini);
        EXPECT_EQ(init_iotconfig(), 1);
        dev_opencpu_register(&kCaptureTable);
        fresh_bike_state();
        set_communication_mode(CommunicationMode::NORMAL);
        set_iot_ble_proto_info(1);
    }
    // Every later write fails (its temporary file has no folder); reads keep the loaded copy.
    void make_settings_unwritable() { std::filesystem::remove_all(sandbox.path("/iot/conf")); }

    Sandbox sandbox;
};

// ---- the same on both routers ---------------------------------------------------------------------

struct Case {
    const char* name;
    std::string ini;  // lines of section IotCfg
    MsgId id;
    Bytes request;
    std::optional<Bytes> answer;  // the one answer's data; nullopt: no answer
    std::optional<uint16_t> length_field = std::nullopt;
    std::function<void()> after = nullptr;
    std::function<void()> before = nullptr;
};

std::vector<Case> shared_cases() {
    return {
        // ---- box values; no modem and no fix here
        {"software version", "", MsgId::BOX_SOFTWARE_VERSION, {}, Bytes{1, 3, 5, 3}},
        {"hardware model for any request", "", MsgId::HARDWARE_MODEL, {9, 9}, text("KT41QM")},
        {"communication mode for any request", "", MsgId::COMMUNICATION_MODE, {7}, Bytes{1, 0}, {}, nullptr,
         [] { set_communication_mode(CommunicationMode::SLAVE); }},
        {"no fix: GNSS signal 0", "", MsgId::GPS_SIGNAL, {}, Bytes{0, 0}},
        {"no fix: position 0", "", MsgId::POSITION, {}, Bytes(8, 0)},
        {"no modem: LTE signal 0", "", MsgId::LTE_SIGNAL, {}, Bytes{0}},
        {"no modem: network 0", "", MsgId::LTE_NETWORK, {}, Bytes{0, 0, 0, 0}},
        {"no modem: serial number empty", "", MsgId::MODULE_SN, {}, Bytes{}},
        // ---- settings, no data: the value in force
        {"report interval", "ReportingInterval=45\n", MsgId::REPORT_INTERVAL, {}, Bytes{45, 0}},
        {"report interval default", "", MsgId::REPORT_INTERVAL, {}, Bytes{0x10, 0x0E}},
        {"tidy interval", "TidyDataInterval=300\n", MsgId::TIDY_INTERVAL, {}, Bytes{0x2C, 0x01}},
        {"battery interval", "BatteryReportInterval=900\n", MsgId::BATTERY_INTERVAL, {}, Bytes{0x84, 0x03}},
        {"battery interval default", "", MsgId::BATTERY_INTERVAL, {}, Bytes{0x10, 0x0E}},
        {"auto lock", "autoLock=1\n", MsgId::AUTO_LOCK, {}, Bytes{1, 0}},
        {"backup capacity", "BackupBatteryCapacity=5000\n", MsgId::BACKUP_CAPACITY, {}, Bytes{0x88, 0x13}},
        {"backup model", "BackupBatteryModel=BM-42\n", MsgId::BACKUP_BMS_MODEL, {}, text("BM-42")},
        {"backup model unset", "", MsgId::BACKUP_BMS_MODEL, {}, Bytes{}},
        // ---- settings, with data: stored and echoed
        {"report interval written", "ReportingInterval=45\n", MsgId::REPORT_INTERVAL, {0x3C, 0}, Bytes{0x3C, 0}, {},
         [] { EXPECT_EQ(get_mqtt_report_interval(), 60); }},
        {"tidy interval written", "", MsgId::TIDY_INTERVAL, {0x78, 0}, Bytes{0x78, 0}, {},
         [] { EXPECT_EQ(get_tidyData_report_interval(), 120); }},
        {"battery interval written", "", MsgId::BATTERY_INTERVAL, {0x58, 0x02}, Bytes{0x58, 0x02}, {},
         [] { EXPECT_EQ(get_battery_report_interval(), 600); }},
        {"auto lock written", "autoLock=1\n", MsgId::AUTO_LOCK, {0, 0}, Bytes{0, 0}, {},
         [] { EXPECT_EQ(get_auto_lock_status(), 0); }},
        {"backup capacity written", "", MsgId::BACKUP_CAPACITY, {0xD0, 0x07}, Bytes{0xD0, 0x07}, {},
         [] { EXPECT_EQ(get_backupbattery_capacity(), 2000); }},
        {"unchanged interval is not rewritten", "TidyDataInterval=\"60\"\n", MsgId::TIDY_INTERVAL, {60, 0},
         Bytes{60, 0}, {}, [] { EXPECT_NE(settings_file().find("TidyDataInterval=\"60\"\n"), std::string::npos); }},
        {"echo keeps the length field", "", MsgId::REPORT_INTERVAL, {0x3C, 0, 9}, Bytes{0x3C, 0}, 3,
         [] { EXPECT_EQ(get_mqtt_report_interval(), 60); }},
        {"one byte is not a value", "ReportingInterval=45\n", MsgId::REPORT_INTERVAL, {9}, std::nullopt, {},
         [] { EXPECT_EQ(get_mqtt_report_interval(), 45); }},
        {"backup model written", "BackupBatteryModel=old\n", MsgId::BACKUP_BMS_MODEL, text("LFP-9"), text("LFP-9"), {},
         [] { EXPECT_EQ(setting("BackupBatteryModel"), "LFP-9"); }},
        {"backup model with a line break is refused", "BackupBatteryModel=old\n", MsgId::BACKUP_BMS_MODEL,
         text("A\r\nB=1"), Bytes{}, {}, [] {
             EXPECT_EQ(setting("BackupBatteryModel"), "old");
             EXPECT_EQ(setting("B"), "");
         }},
        {"backup model too long for the settings file is refused", "BackupBatteryModel=old\n", MsgId::BACKUP_BMS_MODEL,
         Bytes(70, 'm'), Bytes{}, {}, [] { EXPECT_EQ(setting("BackupBatteryModel"), "old"); }},
        {"backup model with a NUL is refused", "BackupBatteryModel=old\n", MsgId::BACKUP_BMS_MODEL,
         {'L', 'F', 0, 'X'}, Bytes{}, {}, [] { EXPECT_EQ(setting("BackupBatteryModel"), "old"); }},
    };
}

class SharedAnswers : public ::testing::TestWithParam<std::tuple<size_t, Router>> {};

TEST_P(SharedAnswers, BothRoutersAnswerAlike) {
    const auto [index, router] = GetParam();
    const Case c = shared_cases()[index];
    World world(c.ini);
    if (c.before) c.before();
    std::vector<Bytes> expect;
    if (c.answer) expect.push_back(answer_of(router, c.id, *c.answer, c.length_field));
    EXPECT_EQ(ask(router, c.id, c.request), expect) << c.name;
    if (c.after) c.after();
}

template <typename Cases>
std::string param_name(const Cases& cases, const std::tuple<size_t, Router>& param) {
    std::string n = std::string(router_name(std::get<1>(param))) + "_" + cases[std::get<0>(param)].name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Table, SharedAnswers,
                         ::testing::Combine(::testing::Range<size_t>(0, shared_cases().size()),
                                            ::testing::ValuesIn(kRouters)),
                         [](const auto& info) { return param_name(shared_cases(), info.param); });

// Every shared id is reached through both routers: none is hidden behind a router's own table.
TEST(SharedAnswerTable, EverySharedIdIsAnsweredOnBothRouters) {
    World world("ReportingInterval=45\n");
    for (Router r : kRouters)
        for (MsgId id : kSharedAnswerIds) {
            // Without a modem the phone gets no ICCID at all (below).
            const size_t expected = id == MsgId::ICCID && r == Router::PHONE_APP ? 0 : 1;
            EXPECT_EQ(ask(r, id, {}).size(), expected) << router_name(r) << " " << std::hex << wire(id);
        }
}

// ---- where the routers differ on purpose ------------------------------------------------------------

TEST(SharedAnswerTable, TheBikeBusAnswersBoxValuesToQueriesOnly) {
    World world("");
    const struct {
        MsgId id;
        Bytes phone_answer;
    } rows[] = {
        {MsgId::BOX_SOFTWARE_VERSION, {1, 3, 5, 3}},
        {MsgId::GPS_SIGNAL, {0, 0}},
        {MsgId::POSITION, Bytes(8, 0)},
        {MsgId::LTE_SIGNAL, {0}},
        {MsgId::LTE_NETWORK, {0, 0, 0, 0}},
        {MsgId::MODULE_SN, {}},
    };
    for (const auto& row : rows) {
        EXPECT_TRUE(ask(Router::BIKE_BUS, row.id, {1}).empty()) << std::hex << wire(row.id);
        EXPECT_EQ(ask(Router::PHONE_APP, row.id, {1}),
                  std::vector<Bytes>{answer_of(Router::PHONE_APP, row.id, row.phone_answer)})
            << std::hex << wire(row.id);
    }
}

TEST(SharedAnswerTable, AnIccidTheModemCannotGiveIsEmptyOnTheBusAndUnansweredForThePhone) {
    World world("");
    EXPECT_EQ(ask(Router::BIKE_BUS, MsgId::ICCID, {}), std::vector<Bytes>{answer_of(Router::BIKE_BUS, MsgId::ICCID, {})});
    EXPECT_TRUE(ask(Router::BIKE_BUS, MsgId::ICCID, {1}).empty());
    EXPECT_TRUE(ask(Router::PHONE_APP, MsgId::ICCID, {}).empty());
}

TEST(SharedAnswerTable, TheSensorsUnderTheirIds) {
    World world("");
    // The bike bus asks the gyroscope with 0xF40C and the accelerometer with 0xF424; the phone app's
    // 0xF40C is the accelerometer. Without a sensor every axis reads 0.
    const Bytes zeros(12, 0);
    using V = std::vector<Bytes>;
    EXPECT_EQ(ask(Router::BIKE_BUS, MsgId::GYROSCOPE, {}), V{answer_of(Router::BIKE_BUS, MsgId::GYROSCOPE, zeros)});
    EXPECT_EQ(ask(Router::BIKE_BUS, MsgId::ACCELEROMETER, {}), V{answer_of(Router::BIKE_BUS, MsgId::ACCELEROMETER, zeros)});
    EXPECT_TRUE(ask(Router::BIKE_BUS, MsgId::GYROSCOPE, {1}).empty());
    EXPECT_TRUE(ask(Router::BIKE_BUS, MsgId::ACCELEROMETER, {1}).empty());
    EXPECT_EQ(ask(Router::PHONE_APP, MsgId::GYROSCOPE, {1}), V{answer_of(Router::PHONE_APP, MsgId::GYROSCOPE, zeros)});
    EXPECT_TRUE(ask(Router::PHONE_APP, MsgId::ACCELEROMETER, {}).empty()) << "not an id of the phone app";
}

// ---- settings the store refuses: the sender is told ---------------------------------------------------

struct Refused {
    const char* name;
    std::string ini;
    MsgId id;
    Bytes request;
    std::optional<Bytes> bike_answer;   // the answer's data on the bike bus; nullopt: not its id
    std::optional<Bytes> phone_answer;  // ... and for the phone
    std::function<void()> after;
};

std::vector<Refused> refused_cases() {
    const std::string broker =
        "MqttHost=10.0.0.7\nMqttPort=1884\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n"
        "MqttOfficialHost=broker.official.example\nMqttOfficialPort=8883\nMqttTestHost=10.0.0.7\nMqttTestPort=1884\n";
    return {
        {"report interval", "ReportingInterval=45\n", MsgId::REPORT_INTERVAL, {60, 0}, Bytes{}, Bytes{},
         [] { EXPECT_EQ(get_mqtt_report_interval(), 45); }},
        {"tidy interval", "", MsgId::TIDY_INTERVAL, {60, 0}, Bytes{}, Bytes{},
         [] { EXPECT_EQ(get_tidyData_report_interval(), 30); }},
        {"battery interval", "", MsgId::BATTERY_INTERVAL, {60, 0}, Bytes{}, Bytes{},
         [] { EXPECT_EQ(get_battery_report_interval(), 3600); }},
        {"backup model", "BackupBatteryModel=old\n", MsgId::BACKUP_BMS_MODEL, text("NEW"), Bytes{}, Bytes{},
         [] { EXPECT_EQ(setting("BackupBatteryModel"), "old"); }},
        {"order number", "OrderNumber=old\n", MsgId::ORDER_NUMBER, text("ORD-9"), Bytes{}, Bytes{},
         [] { EXPECT_EQ(setting("OrderNumber"), "old"); }},
        // The bike bus's broker profile and the phone's broker address answer 2 (unavailable); the
        // broker in force stays and the box does not restart.
        {"broker profile", broker, MsgId::BROKER_PROFILE, {1}, Bytes{2, 0}, std::nullopt,
         [] { EXPECT_EQ(setting("MqttHost"), "10.0.0.7"); }},
        {"broker address", broker, MsgId::BROKER_ADDRESS, text("new.example:1883"), std::nullopt, Bytes{2, 0}, [] {
             EXPECT_EQ(setting("MqttHost"), "10.0.0.7");
             EXPECT_EQ(setting("MqttOfficialHost"), "broker.official.example");
         }},
    };
}

class RefusedSettings : public ::testing::TestWithParam<std::tuple<size_t, Router>> {};

TEST_P(RefusedSettings, AreAnsweredAsFailures) {
    const auto [index, router] = GetParam();
    const Refused c = refused_cases()[index];
    const bool bus = router == Router::BIKE_BUS;
    const Bytes& answer = *(bus ? c.bike_answer : c.phone_answer);
    World world(c.ini);
    world.make_settings_unwritable();
    // The bike bus takes an order number from the updater only.
    const NodeAddress from = bus && c.id == MsgId::ORDER_NUMBER ? NodeAddress::UPDATER : requester(router);
    EXPECT_EQ(ask_from(router, from, c.id, c.request), std::vector<Bytes>{frame(from, kBox, c.id, answer)})
        << c.name;
    if (c.after) c.after();
}

// Each case on the routers that know its id.
std::vector<std::tuple<size_t, Router>> refused_params() {
    std::vector<std::tuple<size_t, Router>> out;
    const auto cases = refused_cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].bike_answer) out.emplace_back(i, Router::BIKE_BUS);
        if (cases[i].phone_answer) out.emplace_back(i, Router::PHONE_APP);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(NoSettingsFolder, RefusedSettings, ::testing::ValuesIn(refused_params()),
                         [](const auto& info) { return param_name(refused_cases(), info.param); });

}  // namespace
