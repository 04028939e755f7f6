// A rider's phone app against the whole box: it reads and writes the box's values through the
// simulated BLE chip, loses its channel when only the chip speaks, and moves the box to a new broker.
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "box_commands.h"
#include "cloud_world.h"
#include "serial/message_ids.h"

using namespace velora_test;

namespace {

constexpr NodeAddress kApp = NodeAddress::APP;
constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kBleMcu = NodeAddress::BLE_MCU;

std::string id_text(MsgId id) {
    char buf[8];
    snprintf(buf, sizeof buf, "0x%04X", wire(id));
    return buf;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One settings line of the sandbox's "iot.ini" ("" when the key is absent).
std::string ini_value(const Sandbox& box, const std::string& key) {
    const std::string ini = box.read("/iot/conf/iot.ini");
    const size_t at = ini.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return ini.substr(from, ini.find('\n', from) - from);
}

// The phone of the simulated BLE chip.
class Phone {
public:
    explicit Phone(BikeBox& world) : world_(world) {}

    void connect() { world_.ctl({"phone-connect"}); }
    // Sends a whole frame as the app would put it on the air.
    void send(const Bytes& frame) { world_.ctl({"phone-send", hex_encode(frame)}); }
    void ask(MsgId id, const Bytes& data = {}) { send(bus_frame(kBox, kApp, id, data)); }

    // The newest frame with `id` from the box that arrived after the last one taken; null when none
    // came within `timeout`.
    nlohmann::json answer(MsgId id, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        nlohmann::json got;
        eventually(
            [&] {
                const nlohmann::json log = ctl_json(world_.sim(), {"phone-last", "64"});
                for (const nlohmann::json& e : log["last"]) {
                    if (e.value("seq", 0) <= seen_ || e.value("src", "") != "BOX" || e.value("id", "") != id_text(id))
                        continue;
                    got = e;
                }
                return got.is_object();
            },
            timeout);
        if (got.is_object()) seen_ = got.value("seq", seen_);
        return got;
    }
    // Everything newer than the last answer taken.
    nlohmann::json newer() {
        nlohmann::json out = nlohmann::json::array();
        const nlohmann::json log = ctl_json(world_.sim(), {"phone-last", "64"});
        for (const nlohmann::json& e : log["last"])
            if (e.value("seq", 0) > seen_) out.push_back(e);
        return out;
    }

private:
    BikeBox& world_;
    int seen_ = 0;
};

// Waits until the box answers the phone at all: the line and the router are up.
bool box_answers(Phone& phone) {
    for (int i = 0; i < 20; ++i) {
        phone.ask(MsgId::BOX_SOFTWARE_VERSION);
        if (phone.answer(MsgId::BOX_SOFTWARE_VERSION, std::chrono::seconds(1)).is_object()) return true;
    }
    return false;
}

}  // namespace

TEST(PhoneApp, ReadsAndWritesTheBoxThroughTheChip) {
    Sandbox box;
    BikeBox world(box, 4);
    ASSERT_TRUE(world.sim().ready());
    world.start_service();
    std::string imei;
    ASSERT_TRUE(eventually([&] { return !(imei = box_imei(box)).empty(); }, std::chrono::seconds(20)))
        << world.launcher().output();
    Phone phone(world);
    phone.connect();
    ASSERT_TRUE(box_answers(phone)) << world.launcher().output();

    // Identity from the modem.
    phone.ask(MsgId::IMEI);
    nlohmann::json got = phone.answer(MsgId::IMEI);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["dst"], "APP");
    EXPECT_EQ(got["data"], hex_encode(text(imei)));
    // The chip asking for itself gets a plain frame on the line, nothing for the phone.
    auto chip_imei_frames = [&] {
        const nlohmann::json ble = ble_model(world.sim());
        return ble["polls"].contains("BOX 0xF400") ? ble["polls"]["BOX 0xF400"].value("asked", 0) : 0;
    };
    phone.send(bus_frame(kBox, kBleMcu, MsgId::IMEI));
    EXPECT_TRUE(eventually([&] { return chip_imei_frames() == 1; }, std::chrono::seconds(5)));
    EXPECT_FALSE(phone.answer(MsgId::IMEI, std::chrono::milliseconds(300)).is_object());

    // A setting: the tidy-data interval is stored and echoed.
    phone.ask(MsgId::TIDY_INTERVAL, {60, 0});
    got = phone.answer(MsgId::TIDY_INTERVAL);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["data"], "3C00");
    EXPECT_EQ(ini_value(box, "TidyDataInterval"), "60");

    // The order number: a text with a NUL in it is refused and changes nothing; a clean one is kept.
    phone.ask(MsgId::ORDER_NUMBER, {'O', 'R', 'D', 0x00, '7'});
    got = phone.answer(MsgId::ORDER_NUMBER);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["length"], 0);
    EXPECT_EQ(ini_value(box, "OrderNumber"), "");
    phone.ask(MsgId::ORDER_NUMBER, text("ORD-42"));
    got = phone.answer(MsgId::ORDER_NUMBER);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["data"], hex_encode(text("ORD-42")));
    EXPECT_EQ(ini_value(box, "OrderNumber"), "ORD-42");

    // A value of the chip, asked for the phone: the backup voltage in the app's byte order.
    world.ctl({"ble-battery", "voltage", "4000"});  // 0x0FA0
    phone.ask(MsgId::BACKUP_VOLTAGE);
    got = phone.answer(MsgId::BACKUP_VOLTAGE);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["data"], "A00F");
}

TEST(PhoneApp, SevenFramesFromTheChipCloseTheAppChannel) {
    Sandbox box;
    // The chip's own connection report comes once every 8 s of device time; at a quarter of the
    // host's pace that is 32 s, room for one round of control commands on a loaded machine.
    BikeBox world(box, 0.25);
    ASSERT_TRUE(world.sim().ready());
    world.start_service();
    Phone phone(world);
    phone.connect();
    ASSERT_TRUE(box_answers(phone)) << world.launcher().output();

    // A frame of the chip for the app: the box passes it on while the channel is open.
    const Bytes for_app = bus_frame(kApp, kBleMcu, MsgId::BLE_APP_VERSION, {0x01, 0x02, 0x00, 0x07});
    const Bytes filler = bus_frame(kBox, kBleMcu, MsgId::BLE_MAC, {0x01});  // taken by the box, no answer
    auto connection_reports = [&] {
        const nlohmann::json ble = ble_model(world.sim());
        if (!ble.is_object() || !ble["polls"].contains("BOX 0xF416")) return 0;
        return ble["polls"]["BOX 0xF416"].value("answered", 0);
    };

    bool observed = false;
    for (int attempt = 0; attempt < 3 && !observed; ++attempt) {
        const int reports = connection_reports();
        phone.ask(MsgId::BOX_SOFTWARE_VERSION);  // the phone speaks: the channel is open, the count starts again
        ASSERT_TRUE(phone.answer(MsgId::BOX_SOFTWARE_VERSION).is_object());
        phone.send(for_app);  // first frame in a row not from the phone
        const bool first_passed = phone.answer(MsgId::BLE_APP_VERSION).is_object();
        for (int i = 0; i < 5; ++i) phone.send(filler);
        phone.send(for_app);  // the seventh: the channel closes before it is routed
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const nlohmann::json after = phone.newer();
        // The chip's connection report in between reopens the channel; try again then.
        if (connection_reports() != reports) continue;
        observed = true;
        EXPECT_TRUE(first_passed);
        for (const nlohmann::json& e : after) EXPECT_NE(e.value("id", ""), "0xF413") << after;
    }
    ASSERT_TRUE(observed) << "the chip's connection report came in between every time";

    // The next frame from the phone opens it again.
    phone.ask(MsgId::BOX_SOFTWARE_VERSION);
    EXPECT_TRUE(phone.answer(MsgId::BOX_SOFTWARE_VERSION).is_object());
}

TEST(PhoneApp, BrokerAddressChangeRestartsTheBoxOntoTheNewBroker) {
    Sandbox box;
    BikeBox world(box, 4);
    ASSERT_TRUE(world.sim().ready());
    ShortPortBroker next(box.path("/broker2"), world.broker().user(), world.broker().pass());
    ASSERT_TRUE(next.ready());
    world.start_service();
    ASSERT_TRUE(eventually([&] { return !box_imei(box).empty(); }, std::chrono::seconds(20)))
        << world.launcher().output();
    Phone phone(world);
    phone.connect();
    ASSERT_TRUE(box_answers(phone)) << world.launcher().output();

    // The current address, and the same text sent back: answered, nothing restarts.
    const std::string current = "127.0.0.1:" + std::to_string(world.broker().port());
    phone.ask(MsgId::BROKER_ADDRESS);
    nlohmann::json got = phone.answer(MsgId::BROKER_ADDRESS);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["data"], hex_encode(text(current)));
    phone.ask(MsgId::BROKER_ADDRESS, text(current));
    got = phone.answer(MsgId::BROKER_ADDRESS);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["data"], hex_encode(text(current)));
    // A host with '*' is refused.
    phone.ask(MsgId::BROKER_ADDRESS, text("127.*.0.1:1883"));
    got = phone.answer(MsgId::BROKER_ADDRESS);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["data"], "0200");
    EXPECT_EQ(world.launcher().count("module reboot"), 0u);

    // A new address: answered with the text, stored as current and official broker, then the restart.
    const std::string address = "127.0.0.1:" + std::to_string(next.port());
    phone.ask(MsgId::BROKER_ADDRESS, text(address));
    got = phone.answer(MsgId::BROKER_ADDRESS);
    ASSERT_TRUE(got.is_object()) << world.launcher().output();
    EXPECT_EQ(got["data"], hex_encode(text(address)));
    EXPECT_TRUE(world.launcher().wait_for("module reboot; starting the service again", std::chrono::seconds(10)))
        << world.launcher().output();
    EXPECT_EQ(ini_value(box, "MqttHost"), "127.0.0.1");
    EXPECT_EQ(ini_value(box, "MqttPort"), std::to_string(next.port()));
    EXPECT_EQ(ini_value(box, "MqttOfficialHost"), "127.0.0.1");
    EXPECT_EQ(ini_value(box, "MqttOfficialPort"), std::to_string(next.port()));

    // The restarted box logs in on the new broker.
    EXPECT_TRUE(next.wait_login(world.broker().user(), std::chrono::seconds(30))) << next.log();
}

// An address nobody answers on is on trial: after its failed connects the box goes back to the
// broker it had, both records as they were, and answers the cloud there again.
TEST(PhoneApp, ABrokerAddressTheBoxCannotReachGivesWayToTheBrokerItHad) {
    Sandbox box;
    BikeBox world(box, 4);
    ASSERT_TRUE(world.sim().ready());
    world.start_service();
    std::string imei;
    ASSERT_TRUE(eventually([&] { return !(imei = box_imei(box)).empty(); }, std::chrono::seconds(20)))
        << world.launcher().output();
    Phone phone(world);
    phone.connect();
    ASSERT_TRUE(box_answers(phone)) << world.launcher().output();
    const std::string port = ini_value(box, "MqttPort");
    const std::string official = ini_value(box, "MqttOfficialPort");

    const std::string dead = "127.0.0.1:1";  // nothing listens on port 1
    phone.ask(MsgId::BROKER_ADDRESS, text(dead));
    const nlohmann::json got = phone.answer(MsgId::BROKER_ADDRESS);
    ASSERT_TRUE(got.is_object()) << world.launcher().output();
    EXPECT_EQ(got["data"], hex_encode(text(dead)));
    ASSERT_TRUE(world.launcher().wait_for("module reboot; starting the service again", std::chrono::seconds(10)))
        << world.launcher().output();

    const bool back = eventually([&] { return body_of(cloud_cmd(world.broker(), imei, {"echo", "A5"}, 2)) == "A5"; },
                                 std::chrono::seconds(60));
    EXPECT_TRUE(back) << world.launcher().output().substr(0, 4000);
    EXPECT_EQ(ini_value(box, "MqttPort"), port);
    EXPECT_EQ(ini_value(box, "MqttOfficialPort"), official);
    EXPECT_EQ(ini_value(box, "MqttFallbackHost"), "");
    EXPECT_EQ(world.launcher().count("module reboot"), 1u);
}
