// The message handlers: answers about the box and its settings, address-dependent relays, forwarding
// to the BLE line and the phone app, modes, and frames that carry less than their length says.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "bus_capture.h"
#include "ble/usart_mcu_handle.h"
#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "sandbox.h"

namespace {

using namespace bus_test;
using velora_test::Sandbox;

// Each test passes a request frame to deliver() and then collects what the handlers sent, with
// take_gd32() for the bike bus and take_ble() for the BLE line. The table of cases covers
// questions and settings that the box answers itself; the tests after it cover relays between
// parties, stored bike records, phone packets and short frames. Configuration, communication mode
// and bike records are shared state, so each test sets them up anew before it delivers anything.
constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr NodeAddress kBleMcu = NodeAddress::BLE_MCU;
constexpr NodeAddress kUpdater = NodeAddress::UPDATER;
constexpr NodeAddress kApp = NodeAddress::APP;

// No modem here: its look-ups give up after their retries, which a fast clock keeps short.
constexpr double kFastClock = 1000;

// The length of the host name decides the broker profile: more than 15 characters reads as
// official, up to 15 as test. These two hosts, of 23 and 8 characters, lie on either side of the
// limit.
const std::string kLongHost = "broker.official.example";  // more than 15 characters
const std::string kShortHost = "10.0.0.7";

// Gives a complete broker setting plus the official and test pairs to switch to. The port in
// force, 1883, differs from both 8883 and 1884, so the port alone tells whether a pair was copied
// over it.
std::string broker_ini(const std::string& host) {
    return "MqttHost=" + host + "\nMqttPort=1883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n" +
           "MqttOfficialHost=" + kLongHost + "\nMqttOfficialPort=8883\nMqttTestHost=" + kShortHost +
           "\nMqttTestPort=1884\n";
}

// The characters alone, without a closing zero, as they stand in a frame.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads the stored configuration and not a value the handlers may hold, so it shows what was
// really written. A missing key gives "", the same as an empty value.
std::string setting(const char* key) {
    std::array<char, 256> buf{};
    iniGetString(kSettingsSection, key, buf.data(), static_cast<int>(buf.size()), "");
    return buf.data();
}

// One request with all it should cause. The order of `answers` counts, and an empty list demands
// silence on the bike bus.
struct Case {
    const char* name;
    std::string ini;  // lines of section IotCfg
    Bytes request;
    std::vector<Bytes> answers;             // frames sent on the bike bus, in order
    // Left null when the answers say it all; the test then skips it.
    std::function<void()> after = nullptr;  // checks of settings and state
    // The mode in force when the request arrives, not the one expected afterwards.
    CommunicationMode mode = CommunicationMode::NORMAL;
};

// Does the same as ans(); the two names only show the direction of a frame in the tables.
Bytes req(NodeAddress dst, NodeAddress src, MsgId id, const Bytes& data = {}) { return frame(dst, src, id, data); }
Bytes ans(NodeAddress dst, NodeAddress src, MsgId id, const Bytes& data = {}) { return frame(dst, src, id, data); }

// Built anew on each call. The tests refer to the rows by index, so every call must give the same
// rows in the same order.
std::vector<Case> box_cases() {
    // Two-byte values go low byte first: {0x60, 0x54} is 0x5460, 21600, and {0x10, 0x0E} is 3600.
    // For the broker profile 0 picks the test pair, 1 and 5 the official one, and the answer
    // repeats the value sent; 2 in an answer means the profile could not be read. A refused order
    // number is answered without data, while a refused threshold is answered with the value still
    // in force.
    return {
        {"model text", "", req(kBox, kDisplay, MsgId::MODEL), {ans(kDisplay, kBox, MsgId::MODEL, text("Nubo30"))}},
        {"model with data is an answer, not a question", "", req(kBox, kDisplay, MsgId::MODEL, {1}), {}},
        {"bus test echoes", "", req(kBox, kGd32, MsgId::CAN_TEST, {0xAA, 0x55}), {ans(kGd32, kBox, MsgId::CAN_TEST, {0xAA, 0x55})}},
        {"bus test without data", "", req(kBox, kGd32, MsgId::CAN_TEST), {[] {
             // This answer cannot come from ans() alone: it carries two zero data bytes although
             // its length field says 0. The frame is built with the data first and then altered.
             Bytes f = ans(kGd32, kBox, MsgId::CAN_TEST, {0, 0});
             f[5] = 0;  // the request's length field: 0
             // The checksum covers the length field, so it has to be computed again: 8 bytes from
             // the one after the start, that is 4 of addresses and id, 2 of length and 2 of data.
             // It is stored low byte first.
             const uint16_t crc = crc16_ccitt(&f[1], 8);
             f[9] = static_cast<uint8_t>(crc);
             f[10] = static_cast<uint8_t>(crc >> 8);
             return f;
         }()}},
        {"boot message query", "", req(kBox, kDisplay, MsgId::BOOT_MESSAGE), {ans(kDisplay, kBox, MsgId::BOOT_MESSAGE, {1, 0})}},
        {"boot message query in update mode",
         "",
         req(kBox, kDisplay, MsgId::BOOT_MESSAGE),
         {ans(kDisplay, kBox, MsgId::BOOT_MESSAGE, {0, 0})},
         nullptr,
         CommunicationMode::UPDATE},
        {"boot message query to another party", "", req(kMotor, kDisplay, MsgId::BOOT_MESSAGE), {}},
        {"no position: no satellites", "", req(kBox, kDisplay, MsgId::SATELLITES), {ans(kDisplay, kBox, MsgId::SATELLITES, {0, 0})}},
        // settings, no data: the current value
        {"low-power threshold", "", req(kBox, kDisplay, MsgId::LOW_POWER_THRESHOLD), {ans(kDisplay, kBox, MsgId::LOW_POWER_THRESHOLD, {0x60, 0x54})}},
        {"order number padded to 21",
         "OrderNumber=ORD-7\n",
         req(kBox, kUpdater, MsgId::ORDER_NUMBER),
         {ans(kUpdater, kBox, MsgId::ORDER_NUMBER, {'O', 'R', 'D', '-', '7', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}},
        {"order number cut to 21",
         "OrderNumber=0123456789ABCDEFGHIJKLMN\n",
         req(kBox, kUpdater, MsgId::ORDER_NUMBER),
         {ans(kUpdater, kBox, MsgId::ORDER_NUMBER, text("0123456789ABCDEFGHIJK"))}},
        // settings, with data
        {"threshold accepted",
         "",
         req(kBox, kDisplay, MsgId::LOW_POWER_THRESHOLD, {0x10, 0x0E}),
         {ans(kDisplay, kBox, MsgId::LOW_POWER_THRESHOLD, {0x10, 0x0E})},
         [] { EXPECT_EQ(get_lowpower_threshold(), 3600); }},
        {"threshold refused answers the old one",
         "",
         req(kBox, kDisplay, MsgId::LOW_POWER_THRESHOLD, {100, 0}),
         {ans(kDisplay, kBox, MsgId::LOW_POWER_THRESHOLD, {0x60, 0x54})},
         [] { EXPECT_EQ(get_lowpower_threshold(), 21600); }},
        {"order number with a line break is refused",
         "OrderNumber=old\n",
         req(kBox, kUpdater, MsgId::ORDER_NUMBER, text("ORD\nMqttHost=x")),
         {ans(kUpdater, kBox, MsgId::ORDER_NUMBER)},
         [] {
             EXPECT_EQ(setting("OrderNumber"), "old");
             // Had the text been stored with its line break, the second half would have become a
             // setting of its own.
             EXPECT_EQ(setting("MqttHost"), "");
         }},
        {"order number from the updater",
         "OrderNumber=old\n",
         req(kBox, kUpdater, MsgId::ORDER_NUMBER, text("ORD-9")),
         {ans(kUpdater, kBox, MsgId::ORDER_NUMBER, text("ORD-9"))},
         [] { EXPECT_EQ(setting("OrderNumber"), "ORD-9"); }},
        {"order number from the motor",
         "OrderNumber=old\n",
         req(kBox, kMotor, MsgId::ORDER_NUMBER, text("ORD-9")),
         {ans(kMotor, kBox, MsgId::ORDER_NUMBER)},
         [] { EXPECT_EQ(setting("OrderNumber"), "old"); }},
        // broker profile
        {"profile official", broker_ini(kLongHost), req(kBox, kDisplay, MsgId::BROKER_PROFILE), {ans(kDisplay, kBox, MsgId::BROKER_PROFILE, {1, 0})}},
        {"profile test", broker_ini(kShortHost), req(kBox, kDisplay, MsgId::BROKER_PROFILE), {ans(kDisplay, kBox, MsgId::BROKER_PROFILE, {0, 0})}},
        {"profile of exactly 15 characters is test",
         broker_ini("abcdefghijklmno"),
         req(kBox, kDisplay, MsgId::BROKER_PROFILE),
         {ans(kDisplay, kBox, MsgId::BROKER_PROFILE, {0, 0})}},
        {"profile unreadable", "", req(kBox, kDisplay, MsgId::BROKER_PROFILE), {ans(kDisplay, kBox, MsgId::BROKER_PROFILE, {2, 0})}},
        {"profile already in force",
         broker_ini(kLongHost),
         req(kBox, kDisplay, MsgId::BROKER_PROFILE, {1}),
         {ans(kDisplay, kBox, MsgId::BROKER_PROFILE, {1, 0})},
         [] {
             EXPECT_EQ(setting("MqttHost"), kLongHost);
             // The official pair has port 8883; 1883 shows that asking for the profile in force
             // copies nothing.
             EXPECT_EQ(setting("MqttPort"), "1883");
         }},
        {"profile switched to test",
         broker_ini(kLongHost),
         req(kBox, kDisplay, MsgId::BROKER_PROFILE, {0}),
         {ans(kDisplay, kBox, MsgId::BROKER_PROFILE, {0, 0})},
         [] {
             EXPECT_EQ(setting("MqttHost"), kShortHost);
             // Host and port have to change together, or the box would be left with a mix of two
             // brokers.
             EXPECT_EQ(setting("MqttPort"), "1884");
         }},
        {"profile switched to official",
         broker_ini(kShortHost),
         req(kBox, kDisplay, MsgId::BROKER_PROFILE, {5}),
         {ans(kDisplay, kBox, MsgId::BROKER_PROFILE, {5, 0})},
         [] {
             EXPECT_EQ(setting("MqttHost"), kLongHost);
             EXPECT_EQ(setting("MqttPort"), "8883");
         }},
        {"profile pair unreadable",
         "MqttHost=" + kShortHost + "\nMqttPort=1\nMqttPing=1\nMqttUserName=u\nMqttUserPass=p\n",
         req(kBox, kDisplay, MsgId::BROKER_PROFILE, {1}),
         {ans(kDisplay, kBox, MsgId::BROKER_PROFILE, {2, 0})},
         [] { EXPECT_EQ(setting("MqttHost"), kShortHost); }},
        {"profile requested while unreadable",
         "MqttOfficialHost=" + kLongHost + "\nMqttOfficialPort=8883\n",
         req(kBox, kDisplay, MsgId::BROKER_PROFILE, {1}),
         {ans(kDisplay, kBox, MsgId::BROKER_PROFILE, {1, 0})},
         [] { EXPECT_EQ(setting("MqttHost"), kLongHost); }},
        // modes and updates
        {"factory mode on",
         "",
         req(kBox, kDisplay, MsgId::FACTORY_MODE, {1}),
         {ans(kDisplay, kBox, MsgId::FACTORY_MODE, {1, 0})},
         [] { EXPECT_EQ(get_communication_mode(), CommunicationMode::FACTORY); }},
        {"factory mode off",
         "",
         req(kBox, kDisplay, MsgId::FACTORY_MODE, {0}),
         {ans(kDisplay, kBox, MsgId::FACTORY_MODE, {0, 0})},
         [] { EXPECT_EQ(get_communication_mode(), CommunicationMode::NORMAL); },
         CommunicationMode::FACTORY},
        {"slave mode",
         "",
         req(kBox, kDisplay, MsgId::SLAVE_MASTER_MODE, {1}),
         {ans(kDisplay, kBox, MsgId::SLAVE_MASTER_MODE, {1, 0})},
         [] { EXPECT_EQ(get_communication_mode(), CommunicationMode::SLAVE); }},
        {"master mode",
         "",
         req(kBox, kDisplay, MsgId::SLAVE_MASTER_MODE, {2}),
         {ans(kDisplay, kBox, MsgId::SLAVE_MASTER_MODE, {2, 0})},
         [] { EXPECT_EQ(get_communication_mode(), CommunicationMode::NORMAL); },
         CommunicationMode::SLAVE},
        {"slave-mode answer to the updater changes nothing",
         "",
         req(kUpdater, kMotor, MsgId::SLAVE_MASTER_MODE, {1}),
         {},
         [] { EXPECT_EQ(get_communication_mode(), CommunicationMode::NORMAL); }},
        {"update ignored in normal mode", "", req(kBox, kUpdater, MsgId::UPDATE, {8}), {}},
        {"update of an unknown target",
         "",
         req(kBox, kUpdater, MsgId::UPDATE, {3}),
         {ans(kUpdater, kBox, MsgId::UPDATE, {0})},
         nullptr,
         CommunicationMode::UPDATE},
        {"update without data", "", req(kBox, kUpdater, MsgId::UPDATE), {}, nullptr, CommunicationMode::UPDATE},
        // ignored and unknown
        {"state message ignored", "", req(kBox, kMotor, MsgId::STATE, {1, 2}), {}},
        {"unknown id dropped", "", req(kBox, kMotor, static_cast<MsgId>(0x4242)), {}},
    };
}

// The parameter is an index into box_cases(), not a row.
class Handlers : public ::testing::TestWithParam<size_t> {};

// Runs one row from a clean start. Order matters: the configuration file is written before it is
// loaded, and the mode is set after the bike state is reset and before the request arrives.
TEST_P(Handlers, RequestInAnswerOut) {
    Sandbox sandbox;
    platform::clock::reset_for_test(kFastClock, time(nullptr));
    // A copy, because the vector returned by box_cases() is gone at the end of this statement.
    const Case c = box_cases()[GetParam()];
    sandbox.write("/iot/conf/iot.ini", "[IotCfg]\n" + c.ini);
    ASSERT_EQ(init_iotconfig(), 1);
    dev_opencpu_register(&kCaptureTable);
    fresh_bike_state();
    set_communication_mode(c.mode);
    deliver(c.request);
    // The frames are collected right after deliver() returns, so an answer has to be sent within
    // that call.
    EXPECT_EQ(take_gd32(), c.answers) << c.name;
    // No row of the table may reach the BLE line.
    EXPECT_TRUE(take_ble().empty()) << c.name;
    if (c.after) c.after();
}

// The end of the range is exclusive, so it runs to the last row and a new row is picked up without
// a change here.
INSTANTIATE_TEST_SUITE_P(BoxAndSettings, Handlers, ::testing::Range<size_t>(0, box_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string n = box_cases()[info.param].name;
                             // gtest accepts only letters, digits and underscores in these names
                             // and needs them to be unique: "no position: no satellites" becomes
                             // "no_position__no_satellites". Two rows whose names differ in
                             // punctuation alone would clash.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The same start as for the table rows, but with an empty settings section, so that the built-in
// defaults apply, and for tests that deliver several frames in a row.
class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(kFastClock, time(nullptr));
        sandbox_.write("/iot/conf/iot.ini", "[IotCfg]\n");
        ASSERT_EQ(init_iotconfig(), 1);
        dev_opencpu_register(&kCaptureTable);
        fresh_bike_state();
    }
    Sandbox sandbox_;
};

TEST_F(HandlerTest, ImeiQueryFromTheDisplayIsAnsweredToTheDisplay) {
    std::array<char, 64> imei{};
    // The expected text comes from the same look-up the handler depends on, so the test does not
    // care what it yields without a modem.
    get_modem_imei(imei.data());
    deliver(req(kBox, kDisplay, MsgId::IMEI));
    EXPECT_EQ(take_gd32(), std::vector<Bytes>{ans(kDisplay, kBox, MsgId::IMEI, text(imei.data()))});
    // With data the frame is an answer, not a question, and must not be answered again.
    deliver(req(kBox, kDisplay, MsgId::IMEI, {1}));
    EXPECT_TRUE(take_gd32().empty());
}

TEST_F(HandlerTest, AnswersComeFromTheAddressTheRequestWentTo) {
    deliver(req(NodeAddress::BROADCAST, kDisplay, MsgId::BOX_SOFTWARE_VERSION));
    // The source of the answer is the broadcast address, copied from the request, and not the
    // box's own.
    EXPECT_EQ(take_gd32(), std::vector<Bytes>{ans(kDisplay, NodeAddress::BROADCAST, MsgId::BOX_SOFTWARE_VERSION, {1, 3, 5, 3})});
}

TEST_F(HandlerTest, BootVersionDependsOnTheAddresses) {
    // A question to the box goes on to the GD32, the requester kept as source.
    deliver(req(kBox, kDisplay, MsgId::BOOT_VERSION));
    // Only the destination changes, from the box to the GD32. The display stays as source, so the
    // GD32 addresses its answer to it.
    EXPECT_EQ(take_gd32(), std::vector<Bytes>{req(kGd32, kDisplay, MsgId::BOOT_VERSION)});
    // A question to anyone else is not ours.
    deliver(req(kMotor, kDisplay, MsgId::BOOT_VERSION));
    EXPECT_TRUE(take_gd32().empty());
    // The GD32's answer for another party is sent on with the box as source.
    deliver(req(kDisplay, kGd32, MsgId::BOOT_VERSION, {1, 2, 3, 4}));
    // On the way back the source is replaced by the box, while destination and data stay.
    EXPECT_EQ(take_gd32(), std::vector<Bytes>{req(kDisplay, kBox, MsgId::BOOT_VERSION, {1, 2, 3, 4})});
    // Answers for the box or the updater are kept for the exchange, not sent.
    deliver(req(kBox, kGd32, MsgId::BOOT_VERSION, {1, 2, 3, 4}));
    deliver(req(kUpdater, kGd32, MsgId::BOOT_VERSION, {1, 2, 3, 4}));
    // Covers both deliveries above, since sent frames pile up until they are taken.
    EXPECT_TRUE(take_gd32().empty());
}

TEST_F(HandlerTest, GdVersionQueriesAreRelayedBothWays) {
    // Both ids follow the same rules as the boot version: a question to the box goes to the GD32,
    // an answer for someone else goes on with the box as source, and an answer for the box stops
    // there.
    for (MsgId id : {MsgId::GD32_APP_VERSION, MsgId::GD32_BOOT_VERSION}) {
        deliver(req(kBox, kDisplay, id));
        EXPECT_EQ(take_gd32(), std::vector<Bytes>{req(kGd32, kDisplay, id)});
        deliver(req(kDisplay, kGd32, id, {0x01, 0x02, 0x03, 0x04}));
        EXPECT_EQ(take_gd32(), std::vector<Bytes>{req(kDisplay, kBox, id, {0x01, 0x02, 0x03, 0x04})});
        deliver(req(kBox, kGd32, id, {0x01, 0x02}));
        EXPECT_TRUE(take_gd32().empty());
    }
}

// Whether data is allowed depends on the id. The backup voltage can only be asked for, so a frame
// with data is dropped; the BLE name can only be set, so one without data is dropped; the key line
// takes both.
TEST_F(HandlerTest, BleRequestsAreForwardedWithTheRequesterAsSource) {
    struct Fwd {
        MsgId id;
        Bytes data;
        bool forwarded;
        Bytes sent_data;
    };
    const Fwd cases[] = {
        {MsgId::BACKUP_VOLTAGE, {}, true, {}},
        {MsgId::BACKUP_VOLTAGE, {1}, false, {}},
        {MsgId::BLE_APP_VERSION, {}, true, {}},
        {MsgId::BLE_MAC, {}, true, {}},
        {MsgId::BLE_EEPROM, {}, true, {}},
        {MsgId::BLE_CONNECT, {}, true, {}},
        {MsgId::KEY_LINE, {}, true, {}},
        {MsgId::KEY_LINE, {1, 0}, true, {1, 0}},
        {MsgId::BACKUP_CHARGING, {0, 1}, true, {0, 1}},
        {MsgId::BLE_NAME, {}, false, {}},
        {MsgId::BLE_NAME, text("MyBike"), true, text("MyBike")},
    };
    for (const Fwd& f : cases) {
        deliver(req(kBox, kDisplay, f.id, f.data));
        std::vector<Bytes> expect;
        // The destination becomes the BLE chip and the rest stays as it came. When nothing is to
        // be forwarded the list stays empty, and the same comparison then demands silence.
        if (f.forwarded) expect.push_back(req(kBleMcu, kDisplay, f.id, f.sent_data));
        EXPECT_EQ(take_ble(), expect) << std::hex << wire(f.id);
        EXPECT_TRUE(take_gd32().empty());
    }
}

// Values arrive low byte first: 78 56 34 12 is 0x12345678, 2C 01 is 300 and 96 00 is 150.
TEST_F(HandlerTest, StateUpdatesFillTheMotorRecord) {
    deliver(req(kBox, kMotor, MsgId::ODOMETER, {0x78, 0x56, 0x34, 0x12}));
    deliver(req(kBox, kMotor, MsgId::SUPPORT_LEVEL, {3}));
    deliver(req(kBox, kMotor, MsgId::MOTOR_POWER, {0x2C, 0x01}));
    deliver(req(kBox, kMotor, MsgId::RIDER_POWER, {0x96, 0x00}));
    deliver(req(kBox, kMotor, MsgId::DISPLAY_STATUS, {0, 0, 0xC0, 0x40, 0, 0x5A}));
    deliver(req(kDisplay, kMotor, MsgId::DISPLAY_STATUS, {0, 0, 0, 0, 0, 0x11}));  // not for the box
    // Gives a fresh copy of the record at each call, so every check sees the state at that moment.
    const auto mc = [] { return bike_records().motor; };
    EXPECT_EQ(mc().odometer, 0x12345678u);
    EXPECT_EQ(mc().support_level, 3);
    EXPECT_EQ(mc().motor_power, 300);
    EXPECT_EQ(mc().rider_power, 150);
    // The code joins the top two bits of data bytes 2 and 3: 0xC0 gives 3 and 0x40 gives 1, so 3 *
    // 4 + 1 is 13.
    EXPECT_EQ(mc().display_status_code, 3 * 4 + 1);
    // Had the frame addressed to the display been stored as well, this would read 0x11.
    EXPECT_EQ(mc().display_status, 0x5A);
    EXPECT_TRUE(take_gd32().empty());
}

// The source address picks the slot: BATTERY1 is index 0, BATTERY2 index 1 and BATTERY3 index 2.
// Bytes A0 8C are 0x8CA0, 36000. The current is signed, so 9C FF is 0xFF9C, -100.
TEST_F(HandlerTest, PackValuesGoToThePackOfTheSource) {
    deliver(req(kBox, NodeAddress::BATTERY2, MsgId::BATTERY_TEMPERATURE, {0x19, 0x00}));
    deliver(req(kBox, NodeAddress::BATTERY2, MsgId::BATTERY_VOLTAGE, {0xA0, 0x8C}));
    deliver(req(kBox, NodeAddress::BATTERY3, MsgId::BATTERY_CURRENT, {0x9C, 0xFF}));
    deliver(req(kBox, NodeAddress::BATTERY1, MsgId::BATTERY_REMAINING, {0x10, 0x27}));
    deliver(req(kBox, kMotor, MsgId::BATTERY_VOLTAGE, {0x01, 0x01}));  // not a pack
    const auto b = [] { return bike_records().battery; };
    EXPECT_EQ(b().temperature[1], 25);
    EXPECT_EQ(b().voltage[1], 36000);
    // No voltage came from the first pack, so its slot keeps the mark for "not known". The motor's
    // frame, 0x0101, must not land here either.
    EXPECT_EQ(b().voltage[0], 0xFFFF);
    EXPECT_EQ(b().current[2], -100);
    EXPECT_EQ(b().remaining[0], 10000);
}

TEST_F(HandlerTest, AppFramesAreRebuiltForThePhone) {
    // With a phone connected the frame reaches it rebuilt: destination the app, source the box the
    // frame was addressed to, same id and data, a new checksum; inside one phone-app packet.
    set_iot_ble_proto_info(1);
    deliver(req(kBox, kDisplay, MsgId::APP_CTRL, {1, 2, 3}));
    deliver(req(NodeAddress::BROADCAST, kMotor, MsgId::APP_STATUS, {9}));
    deliver(req(kBox, kDisplay, MsgId::APP_STATUS));  // no data: nothing to pass on
    std::vector<Bytes> to_phone;
    for (const Bytes& packet : take_ble()) {
        // Takes the bus frame out of the phone-app packet. An empty result means the frame was
        // sent bare, which the phone could not tell from other traffic on the line.
        const auto inner = parse_app_packet(packet);
        ASSERT_TRUE(inner) << "a plain frame on the BLE line";
        to_phone.emplace_back(inner->begin(), inner->end());
    }
    // Two packets for three requests: the one without data is missing. The second keeps the
    // broadcast address as its source, because the destination of the request becomes the source
    // of the rebuilt frame.
    EXPECT_EQ(to_phone, (std::vector<Bytes>{frame(kApp, kBox, MsgId::APP_CTRL, {1, 2, 3}),
                                            frame(kApp, NodeAddress::BROADCAST, MsgId::APP_STATUS, {9})}));
    EXPECT_TRUE(take_gd32().empty());

    // Without a phone the channel drops them.
    set_iot_ble_proto_info(0);
    deliver(req(kBox, kDisplay, MsgId::APP_CTRL, {1, 2, 3}));
    EXPECT_TRUE(take_ble().empty());
    EXPECT_TRUE(take_gd32().empty());
}

// Frames whose length field promises more than they carry: the handlers use only what is there.
TEST_F(HandlerTest, ShortFramesNeverReachBeyondTheirData) {
    // Makes a frame that passes the checksum but lies about its length. In all uses the low byte
    // of the declared length is the true count of data bytes, and the high byte adds 256.
    auto with_length = [](Bytes f, uint16_t declared) {
        f[5] = static_cast<uint8_t>(declared);
        f[6] = static_cast<uint8_t>(declared >> 8);
        // Left out are the start byte, the two checksum bytes and the end byte. A frame with 5
        // data bytes has 15 in all, so 11 are covered.
        const uint16_t crc = crc16_ccitt(&f[1], static_cast<int>(f.size()) - 4);
        f[f.size() - 3] = static_cast<uint8_t>(crc);
        f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
        return f;
    };
    // 5 bytes carried, 0x0105 declared: a receiver takes 15 bytes, the length field says 261.
    deliver(with_length(req(kBox, kMotor, MsgId::SERIAL_NUMBER, text("SN123")), 0x0105));
    const auto mc = [] { return bike_records().motor; };
    // The copy returned by mc() lives until the end of the statement, long enough for the string
    // to be built from it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mc().serial_number), 5), "SN123");
    // The rest of the field must be zero, not bytes that happened to follow the frame in memory.
    for (size_t i = 5; i < sizeof mc().serial_number; ++i) EXPECT_EQ(mc().serial_number[i], 0) << i;

    deliver(with_length(req(kBox, kMotor, MsgId::ODOMETER, {1, 2}), 0x0102));
    // An odometer value needs four bytes and two came, so the record keeps its "not known" mark
    // and is not filled with half a value.
    EXPECT_EQ(mc().odometer, 0xFFFFFFFFu);
    deliver(with_length(req(kBox, kMotor, MsgId::SOFTWARE_VERSION, {1, 2}), 0x0102));
    EXPECT_EQ(mc().soft_version[0], 0xFF);
    deliver(with_length(req(kBox, kMotor, MsgId::DISPLAY_STATUS, {1, 2, 3}), 0x0103));
    // The status is data byte 5, and this frame ends after byte 2.
    EXPECT_EQ(mc().display_status, 0xFF);
    deliver(with_length(req(kBox, kDisplay, MsgId::REPORT_INTERVAL, {1}), 0x0101));
    // One byte is too few for an interval: the default stays, and the check of the bus below shows
    // that no answer goes out.
    EXPECT_EQ(get_mqtt_report_interval(), 3600);
    EXPECT_TRUE(take_gd32().empty());

    // 0x0100 declared with nothing carried: no data.
    deliver(with_length(req(kBox, kDisplay, MsgId::BOX_SOFTWARE_VERSION), 0x0100));
    // With no bytes carried it counts as a question despite the declared 256, so it is answered
    // once.
    EXPECT_EQ(take_gd32().size(), 1u);
}

// The packed position has no place for a hemisphere, so a western longitude or a southern latitude
// becomes 0. Each axis is judged by itself: 2350000 W, 48100000 N gives 0 and 48100000.
TEST_F(HandlerTest, PositionAnswerKeepsOnlyNorthAndEast) {
    struct Case {
        char lon_letter;
        uint32_t lon;
        char lat_letter;
        uint32_t lat;
        uint32_t out_lon, out_lat;
    };
    const Case cases[] = {
        {'W', 2350000, 'N', 48100000, 0, 48100000},
        {'E', 13404954, 'N', 52520008, 13404954, 52520008},
        {'E', 151209900, 'S', 33865143, 151209900, 0},
        {'E', 1, 'N', 1, 1, 1},
    };
    for (const Case& c : cases) {
        // The fix takes both letters first and then both values, unlike the rows above. The
        // remaining numbers are fillers that do not affect the packed position.
        gps_fix_values fix{c.lon_letter, c.lat_letter, c.lon, c.lat, 0, 120, 35, 0, 7};
        iot_gps_info info{};
        ASSERT_EQ(make_gps_info(fix, &info), 1);
        std::array<uint8_t, 8> out{};
        pack_box_position(info, out);
        // Longitude fills bytes 0 to 3 and latitude bytes 4 to 7, low byte first: 13404954 is
        // 0x00CC8B1A, so 1A 8B CC 00. The top byte is widened before its shift, because as an int
        // a value of 0x80 or more would run into the sign bit.
        const uint32_t lon = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
        const uint32_t lat = out[4] | out[5] << 8 | out[6] << 16 | static_cast<uint32_t>(out[7]) << 24;
        EXPECT_EQ(lon, c.out_lon);
        EXPECT_EQ(lat, c.out_lat);
    }
}

}  // namespace
