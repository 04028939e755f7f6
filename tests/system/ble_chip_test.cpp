// velora-sim's BLE chip and phone, driven from the box's end of "/dev/ttyHSL2" by a scripted peer:
// what the chip answers, how its key line works the bike's power, what it does with control frames,
// and how frames pass between the box and the phone.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "serial/message_ids.h"

using namespace velora_test;

namespace {

constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kBle = NodeAddress::BLE_MCU;
constexpr NodeAddress kApp = NodeAddress::APP;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;

constexpr auto kAnswerWait = std::chrono::milliseconds(1500);

// The simulator and the box's end of its BLE line.
struct ChipWorld {
    Sandbox box;
    BikeSim sim{box};
    BlePeer peer{box};

    bool ready() const { return sim.ready() && peer.open(); }
    std::string ctl(const std::vector<std::string>& words) { return sim.ctl(words); }
    nlohmann::json json(const std::vector<std::string>& words) { return ctl_json(sim, words); }
    nlohmann::json ble() { return ble_model(sim); }
};

Bytes answer_from_chip(NodeAddress dst, MsgId id, const Bytes& data) { return bus_frame(dst, kBle, id, data); }

}  // namespace

TEST(BleChip, AnswersTheBoxsPollsAndRequests) {
    ChipWorld w;
    ASSERT_TRUE(w.ready()) << w.sim.process().output();

    struct Case {
        MsgId id;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {MsgId::BACKUP_CHARGING, {0x00, 0x00}},      // backup battery not charging
        {MsgId::BACKUP_VOLTAGE, {0x0F, 0xA0}},       // backup battery 4000 mV, most significant byte first
        {MsgId::MAIN_BATTERY_STATUS, {0x01, 0x00}},  // main battery status
        {MsgId::BLE_CONNECT, {0x00, 0x00}},          // no phone connected
        {MsgId::BLE_APP_VERSION, {0x01, 0x02, 0x00, 0x07}},      // software version
        {MsgId::BLE_MAC, {0xC4, 0x7E, 0x5A, 0x11, 0x3D, 0x90}},  // MAC address
    };
    for (const Case& c : cases) {
        std::optional<Bytes> got = w.peer.ask(c.id);
        ASSERT_TRUE(got) << "no answer to " << std::hex << wire(c.id);
        EXPECT_EQ(hex(*got), hex(answer_from_chip(kBox, c.id, c.data))) << std::hex << wire(c.id);
    }

    // What the chip measures changes what it reports.
    ASSERT_TRUE(w.json({"ble-battery", "voltage", "3700", "charging", "on", "main", "0"}).is_object());
    ASSERT_EQ(w.ctl({"phone-connect"}), "ok phone connected");
    const std::vector<Case> changed = {{MsgId::BACKUP_VOLTAGE, {0x0E, 0x74}},
                                       {MsgId::BACKUP_CHARGING, {0x01, 0x00}},
                                       {MsgId::MAIN_BATTERY_STATUS, {0x00, 0x00}},
                                       {MsgId::BLE_CONNECT, {0x01, 0x00}}};
    for (const Case& c : changed) {
        std::optional<Bytes> got = w.peer.ask(c.id);
        ASSERT_TRUE(got) << "no answer to " << std::hex << wire(c.id);
        EXPECT_EQ(hex(*got), hex(answer_from_chip(kBox, c.id, c.data))) << std::hex << wire(c.id);
    }

    // The chip records who asked what, in order.
    nlohmann::json ble = w.ble();
    EXPECT_EQ(ble["polls"]["BOX 0xF402"]["asked"], 2);
    EXPECT_EQ(ble["polls"]["BOX 0xF402"]["answered"], 2);
    EXPECT_EQ(ble["polls"]["BOX 0xF414"]["asked"], 1);
    EXPECT_EQ(ble["recent_polls"].back(), "BOX 0xF416");
}

TEST(BleChip, AnswersTheRequesterTheBoxForwardsFor) {
    ChipWorld w;
    ASSERT_TRUE(w.ready()) << w.sim.process().output();

    // A request the box forwards keeps its requester as source; the chip answers the requester.
    std::optional<Bytes> got = w.peer.ask(MsgId::BACKUP_VOLTAGE, {}, kApp);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(answer_from_chip(kApp, MsgId::BACKUP_VOLTAGE, {0x0F, 0xA0})));
    got = w.peer.ask(MsgId::BLE_APP_VERSION, {}, kDisplay);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(answer_from_chip(kDisplay, MsgId::BLE_APP_VERSION, {0x01, 0x02, 0x00, 0x07})));

    // A new name from the app is taken and echoed; without data the chip says nothing.
    const Bytes name = {'M', 'Y', '-', 'B', 'I', 'K', 'E'};
    got = w.peer.ask(MsgId::BLE_NAME, name, kApp);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(answer_from_chip(kApp, MsgId::BLE_NAME, name)));
    EXPECT_FALSE(w.peer.ask(MsgId::BLE_NAME_PREFIX, {}, kApp, std::chrono::milliseconds(500)));
    EXPECT_EQ(w.ble()["name"], "MY-BIKE");
    EXPECT_EQ(w.ble()["polls"]["APP 0xFF05"]["answered"], 0);
}

TEST(BleChip, KeyLinePressesTheBikesPowerKey) {
    ChipWorld w;
    ASSERT_TRUE(w.ready()) << w.sim.process().output();
    BusPeer bus(w.box);
    ASSERT_TRUE(bus.open());
    ASSERT_EQ(bike_model(w.sim)["power"], false);

    // Setting the key line presses the power key; the display, asked while it is held, switches the
    // bike on and confirms on the bike bus.
    std::optional<Bytes> got = w.peer.ask(MsgId::KEY_LINE, {0x01, 0x00});
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(answer_from_chip(kBox, MsgId::KEY_LINE, {0x01, 0x00})));
    EXPECT_EQ(bike_model(w.sim)["key"]["press_pending"], true);
    std::optional<Bytes> status = bus.ask(kDisplay, MsgId::SYSTEM_STATUS);
    EXPECT_EQ(bike_model(w.sim)["power"], true);
    ASSERT_TRUE(status);
    auto view = parse_bus_frame(*status);
    ASSERT_TRUE(view && !view->data.empty());
    EXPECT_EQ(view->data[0], 2);

    // Letting go leaves the bike on; a query without data changes nothing.
    got = w.peer.ask(MsgId::KEY_LINE, {0x00, 0x00});
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(answer_from_chip(kBox, MsgId::KEY_LINE, {0x00, 0x00})));
    EXPECT_EQ(bike_model(w.sim)["power"], true);
    got = w.peer.ask(MsgId::KEY_LINE, {}, kApp);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(answer_from_chip(kApp, MsgId::KEY_LINE, {0x00, 0x00})));

    // The next press switches it off; the display still answers "off" while it shuts down.
    // This is the box's fixed key-line frame with data [1, 0].
    w.peer.drain();
    w.peer.send_raw({0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03});
    got = w.peer.next_frame(kAnswerWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(answer_from_chip(kBox, MsgId::KEY_LINE, {0x01, 0x00})));
    EXPECT_EQ(bike_model(w.sim)["power"], true);
    status = bus.ask(kDisplay, MsgId::SYSTEM_STATUS);
    ASSERT_TRUE(status);
    view = parse_bus_frame(*status);
    ASSERT_TRUE(view && !view->data.empty());
    EXPECT_EQ(view->data[0], 0);
    EXPECT_EQ(bike_model(w.sim)["power"], false);

    // Holding the line set does not press again: one press, one switch.
    ASSERT_TRUE(w.peer.ask(MsgId::KEY_LINE, {0x00, 0x00}));
    ASSERT_TRUE(w.peer.ask(MsgId::KEY_LINE, {0x01, 0x00}));
    ASSERT_TRUE(w.peer.ask(MsgId::KEY_LINE, {0x01, 0x00}));
    ASSERT_TRUE(bus.ask(kDisplay, MsgId::SYSTEM_STATUS));
    ASSERT_TRUE(bus.ask(kDisplay, MsgId::SYSTEM_STATUS));
    EXPECT_EQ(bike_model(w.sim)["power"], true);

    // A press let go before the display is asked switches nothing (the motor update's hold).
    ASSERT_TRUE(w.peer.ask(MsgId::KEY_LINE, {0x00, 0x00}));
    ASSERT_TRUE(w.peer.ask(MsgId::KEY_LINE, {0x01, 0x00}));
    ASSERT_TRUE(w.peer.ask(MsgId::KEY_LINE, {0x00, 0x00}));
    ASSERT_TRUE(bus.ask(kDisplay, MsgId::SYSTEM_STATUS));
    EXPECT_EQ(bike_model(w.sim)["power"], true);
    nlohmann::json key = w.json({"ble-key"});
    EXPECT_EQ(key["key_line"], false);
    EXPECT_EQ(key["sets"], 4);
    EXPECT_EQ(key["releases"], 4);
}

TEST(BleChip, AnswersTheSleepNotice) {
    ChipWorld w;
    ASSERT_TRUE(w.ready()) << w.sim.process().output();

    std::optional<Bytes> got = w.peer.ask(MsgId::LOW_POWER_THRESHOLD, {0x10, 0x0E});  // 3600 s
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(answer_from_chip(kBox, MsgId::LOW_POWER_THRESHOLD, {0x10, 0x0E})));
    nlohmann::json ble = w.ble();
    EXPECT_EQ(ble["sleep"]["notices"], 1);
    EXPECT_EQ(ble["sleep"]["threshold"], 3600);
}

TEST(BleChip, TakesAndRecordsControlFrames) {
    ChipWorld w;
    ASSERT_TRUE(w.ready()) << w.sim.process().output();
    ASSERT_EQ(w.ctl({"phone-connect"}), "ok phone connected");
    ASSERT_EQ(w.json({"ble-key", "on"})["key_line"], true);

    // Data for the phone, exactly as the box writes it for 01 02 03.
    const Bytes data_frame = {0x5E, 0x00, 0x09, 0x09, 0x01, 0x02, 0x03, 0xF9, 0x70};
    EXPECT_EQ(hex(control_frame(0x09, {0x01, 0x02, 0x03})), hex(data_frame));
    w.peer.send_raw(data_frame);

    // The MAC request is answered with a control frame carrying the MAC at offsets 5 to 10.
    w.peer.drain();
    w.peer.send_raw(control_frame(0x0A, Bytes(7, 0)));
    Bytes mac_answer = w.peer.read_raw(kAnswerWait, 13);
    EXPECT_EQ(hex(mac_answer), hex(control_frame(0x0A, {0x00, 0xC4, 0x7E, 0x5A, 0x11, 0x3D, 0x90})));
    EXPECT_EQ(std::count(mac_answer.begin(), mac_answer.end(), kFrameStart), 0) << "the box's reader would start a frame";

    // The watchdog as the box arms, pings and disarms it; a frame with a bad checksum is refused.
    for (Bytes params : {Bytes{0xA0, 0x00, 0x3C}, Bytes{0xB1, 0x00, 0x3C}, Bytes{0xFF, 0x00, 0x3C}, Bytes{0xFF, 0x00, 0x3C},
                         Bytes{0xB0, 0x00, 0x01}})
        w.peer.send_raw(control_frame(0xFF, params));
    Bytes bad = control_frame(0xA2, {0x01});
    bad.back() ^= 0x01;
    w.peer.send_raw(bad);
    w.peer.send_raw(control_frame(0xA2, {0x01}));
    w.peer.send_raw(control_frame(0x54, {0x02}));

    nlohmann::json frames;
    ASSERT_TRUE(eventually([&] { return (frames = w.json({"ble-frames"}))["count"] == 9; }, std::chrono::seconds(3))) << frames;
    EXPECT_EQ(frames["bad"], 1);
    const std::vector<std::string> commands = {"data", "mac", "watchdog", "watchdog", "watchdog",
                                               "watchdog", "watchdog", "disconnect", "restart"};
    ASSERT_EQ(frames["frames"].size(), commands.size());
    for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(frames["frames"][i]["command"], commands[i]) << i;
    EXPECT_EQ(frames["frames"][0]["hex"], hex_encode(data_frame));
    EXPECT_EQ(frames["frames"][2]["watchdog"], "timeout");
    EXPECT_EQ(frames["frames"][2]["value"], 60);
    EXPECT_EQ(frames["frames"][6]["watchdog"], "disable");
    EXPECT_EQ(frames["frames"][6]["value"], 1);
    EXPECT_EQ(frames["commands"]["watchdog"], 5);

    nlohmann::json ble = w.ble();
    EXPECT_EQ(ble["watchdog"]["enabled"], false);
    EXPECT_EQ(ble["watchdog"]["timeout"], 60);
    EXPECT_EQ(ble["watchdog"]["pings"], 2);
    EXPECT_EQ(ble["restarts"], 1);
    // Disconnect drops the phone; the restart lets go of the key line.
    EXPECT_EQ(ble["phone"]["connected"], false);
    EXPECT_EQ(ble["key_line"], false);

    // The data reached the phone while it was connected.
    nlohmann::json phone = w.json({"phone-last"});
    ASSERT_EQ(phone["last"].size(), 1u) << phone;
    EXPECT_EQ(phone["last"][0]["kind"], "data");
    EXPECT_EQ(phone["last"][0]["data"], "010203");
}

TEST(BleChip, PassesFramesBetweenThePhoneAndTheBox) {
    ChipWorld w;
    ASSERT_TRUE(w.ready()) << w.sim.process().output();

    // No phone: nothing to send, and what the box writes for the app is dropped.
    EXPECT_TRUE(w.ctl({"phone-send", "MOTOR", "0x011A", "0100"}).starts_with("error no phone connected"));
    const Bytes motor_answer = bus_frame(kApp, kMotor, MsgId::MOTOR_LOCK, {0x01, 0x00});
    w.peer.send_raw(phone_packet(motor_answer));
    ASSERT_TRUE(eventually([&] { return w.json({"phone-last"})["dropped"] == 1; }, std::chrono::seconds(2)));

    ASSERT_EQ(w.ctl({"phone-connect"}), "ok phone connected");
    // The app's frame reaches the box unchanged, from DST and ID words or as a whole frame.
    const Bytes lock = bus_frame(kMotor, kApp, MsgId::MOTOR_LOCK, {0x01, 0x00});
    EXPECT_EQ(w.ctl({"phone-send", "MOTOR", "0x011A", "0100"}), "ok sent " + hex_encode(lock));
    std::optional<Bytes> got = w.peer.next_frame(kAnswerWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(lock));
    const Bytes version = bus_frame(kBox, kApp, MsgId::BOX_SOFTWARE_VERSION);
    EXPECT_EQ(w.ctl({"phone-send", hex_encode(version)}), "ok sent " + hex_encode(version));
    got = w.peer.next_frame(kAnswerWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(version));

    // The box's packet for the app, in two pieces, after noise and between other frames.
    const Bytes packet = phone_packet(motor_answer);
    Bytes first = {0x00, 0x41, 0x54};  // noise, and a false start
    first.insert(first.end(), packet.begin(), packet.begin() + 8);
    w.peer.send_raw(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Bytes second(packet.begin() + 8, packet.end());
    const Bytes poll = bus_frame(kBle, kBox, MsgId::BLE_CONNECT);
    second.insert(second.end(), poll.begin(), poll.end());
    w.peer.send_raw(second);
    got = w.peer.next_frame(kAnswerWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(answer_from_chip(kBox, MsgId::BLE_CONNECT, {0x01, 0x00})));

    nlohmann::json phone = w.json({"phone-last", "1"});
    ASSERT_EQ(phone["last"].size(), 1u) << phone;
    const nlohmann::json& last = phone["last"][0];
    EXPECT_EQ(last["kind"], "frame");
    EXPECT_EQ(last["valid"], true);
    EXPECT_EQ(last["dst"], "APP");
    EXPECT_EQ(last["src"], "MOTOR");
    EXPECT_EQ(last["id"], "0x011A");
    EXPECT_EQ(last["data"], "0100");
    EXPECT_EQ(last["hex"], hex_encode(motor_answer));
    EXPECT_EQ(last["packet"], hex_encode(packet));
    EXPECT_EQ(phone["received"], 1);
    EXPECT_EQ(phone["sent"], 2);
    EXPECT_EQ(phone["dropped"], 1);

    // The phone goes away: the chip reports it to the box.
    ASSERT_EQ(w.ctl({"phone-disconnect"}), "ok phone disconnected");
    got = w.peer.ask(MsgId::BLE_CONNECT);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), hex(answer_from_chip(kBox, MsgId::BLE_CONNECT, {0x00, 0x00})));
}

TEST(BleChip, RefusesMalformedVerbs) {
    ChipWorld w;
    ASSERT_TRUE(w.ready()) << w.sim.process().output();
    ASSERT_EQ(w.ctl({"phone-connect"}), "ok phone connected");
    for (std::vector<std::string> words : {
             std::vector<std::string>{"phone-send"},
             std::vector<std::string>{"phone-send", "0A1"},            // odd number of digits
             std::vector<std::string>{"phone-send", "NOWHERE", "0x1"},  // unknown node
             std::vector<std::string>{"phone-send", "MOTOR", "0x10000"},
             std::vector<std::string>{"phone-send", "MOTOR", "0x011A", "zz"},
             std::vector<std::string>{"phone-last", "many"},
             std::vector<std::string>{"ble-key", "maybe"},
             std::vector<std::string>{"ble-battery", "voltage"},
             std::vector<std::string>{"ble-battery", "voltage", "70000"},
             std::vector<std::string>{"ble-battery", "temperature", "20"},
             std::vector<std::string>{"ble-silent"},
         })
        EXPECT_TRUE(w.ctl(words).starts_with("error usage:")) << words[0] << " " << (words.size() > 1 ? words[1] : "");
    EXPECT_EQ(w.ble()["phone"]["sent"], 0);
}

TEST(BleChip, SilentChipAnswersNothing) {
    ChipWorld w;
    ASSERT_TRUE(w.ready()) << w.sim.process().output();
    ASSERT_EQ(w.ctl({"ble-silent", "on"}), "ok ble-silent on");
    EXPECT_FALSE(w.peer.ask(MsgId::KEY_LINE, {0x01, 0x00}, kBox, std::chrono::milliseconds(700)));
    // It still hears: the key line is set.
    EXPECT_EQ(w.json({"ble-key"})["key_line"], true);
    ASSERT_EQ(w.ctl({"ble-silent", "off"}), "ok ble-silent off");
    EXPECT_TRUE(w.peer.ask(MsgId::BACKUP_VOLTAGE));
}
