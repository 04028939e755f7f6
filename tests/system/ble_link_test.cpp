// The whole box against velora-sim's BLE chip: the box polls the chip, its key line works the
// simulated bike's power, and the phone reaches the bike through the box.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "serial/message_ids.h"
#include "watched_box.h"

using namespace velora_test;

namespace {

constexpr NodeAddress kApp = NodeAddress::APP;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;

// The box's four polls of the chip, in the order it sends them.
const std::vector<std::string> kPolls = {"BOX 0xF41A", "BOX 0xF402", "BOX 0xF404", "BOX 0xF416"};

bool all_polls_answered(const nlohmann::json& ble) {
    if (!ble.is_object()) return false;
    for (const std::string& key : kPolls)
        if (!ble["polls"].contains(key) || ble["polls"][key]["answered"] < 1) return false;
    return true;
}

// The body of the box's answer to `velora-cloud cmd WORDS...`; nullopt when none came in `timeout_s`.
std::optional<std::string> command_body(const Broker& broker, const std::string& imei, const std::vector<std::string>& words,
                                     int timeout_s) {
    std::vector<std::string> argv = {build_file("velora-cloud"), "cmd", "--device", imei, "--timeout",
                                     std::to_string(timeout_s), "--broker", "127.0.0.1:" + std::to_string(broker.port()),
                                     "--user", broker.user(), "--pass", broker.pass()};
    argv.insert(argv.end(), words.begin(), words.end());
    const std::string out = run_program(argv, {}, std::chrono::seconds(timeout_s + 10)).output;
    const size_t line = out.find("{\"topic\"");
    if (line == std::string::npos) return std::nullopt;
    const nlohmann::json j = nlohmann::json::parse(out.substr(line, out.find('\n', line) - line), nullptr, false);
    return j.is_object() ? std::optional<std::string>(j.value("body", "")) : std::nullopt;
}

}  // namespace

TEST(BleLink, TheBoxPollsTheChip) {
    Sandbox box;
    BikeBox world(box, 4);
    ASSERT_TRUE(world.sim().ready());
    world.start_service();

    nlohmann::json ble;
    ASSERT_TRUE(eventually([&] { return all_polls_answered(ble = ble_model(world.sim())); }, std::chrono::seconds(20)))
        << ble << "\n" << world.launcher().output();

    // One full round in table order: wait for the next one to be recorded whole.
    auto round_in_order = [&] {
        ble = ble_model(world.sim());
        const nlohmann::json& recent = ble["recent_polls"];
        for (size_t i = 0; i + kPolls.size() <= recent.size(); ++i) {
            bool match = true;
            for (size_t k = 0; k < kPolls.size(); ++k) match = match && recent[i + k] == kPolls[k];
            if (match) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(round_in_order, std::chrono::seconds(10))) << ble["recent_polls"];

    // The message pool asks for the MAC once at start.
    nlohmann::json frames = ctl_json(world.sim(), {"ble-frames"});
    EXPECT_GE(frames["commands"].value("mac", 0), 1) << frames;
}

TEST(BleLink, KeyLineSetByTheBoxPowersTheBikeOn) {
    WatchedBox t(2);
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.start_answering());

    // Power on: the box sets the key line, the display confirms, and the box lets the line go.
    std::optional<std::string> result = command_body(t.world.broker(), t.imei, {"power", "on"}, 40);
    ASSERT_TRUE(result) << t.world.launcher().output();
    EXPECT_EQ(*result, "0100");
    EXPECT_EQ(bike_model(t.world.sim())["power"], true);
    nlohmann::json key = ctl_json(t.world.sim(), {"ble-key"});
    EXPECT_EQ(key["sets"], 1);
    EXPECT_EQ(key["key_line"], false);
    EXPECT_TRUE(t.watch.wait_for(kEventPower, 1, std::chrono::seconds(10)));

    // Power on while on: answered at once, the key line untouched and nothing asked of the display.
    auto display_power_requests = [&]() -> int {
        const nlohmann::json polls = bike_model(t.world.sim())["polls"];
        return polls.contains("DISPLAY 0xF107") ? polls["DISPLAY 0xF107"].value("asked", 0) : 0;
    };
    // At least once: on an accelerated clock a slow answer can miss its wait and be asked again.
    const int asked = display_power_requests();
    EXPECT_GE(asked, 1);
    result = command_body(t.world.broker(), t.imei, {"power", "on"}, 10);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "0100");
    EXPECT_EQ(ctl_json(t.world.sim(), {"ble-key"})["sets"], 1);
    EXPECT_EQ(display_power_requests(), asked);
}

TEST(BleLink, PhoneFrameForTheMotorReachesTheBikeAndComesBack) {
    Sandbox box;
    BikeBox world(box, 2);
    ASSERT_TRUE(world.sim().ready());
    world.start_service();
    ASSERT_TRUE(eventually([&] { return all_polls_answered(ble_model(world.sim())); }, std::chrono::seconds(20)))
        << world.launcher().output();
    world.ctl({"bike-power", "on"});
    world.ctl({"phone-connect"});

    // The box passes the app's frame to the bike unchanged and the motor's answer back to the phone.
    world.ctl({"phone-send", "MOTOR", "0x011A", "0100"});
    const Bytes answer = bus_frame(kApp, kMotor, MsgId::MOTOR_LOCK, {0x01, 0x00});
    nlohmann::json phone;
    nlohmann::json got;
    auto answered = [&] {
        phone = ctl_json(world.sim(), {"phone-last"});
        for (const nlohmann::json& entry : phone["last"])
            if (entry.value("src", "") == "MOTOR" && entry.value("id", "") == "0x011A") got = entry;
        return got.is_object();
    };
    ASSERT_TRUE(eventually(answered, std::chrono::seconds(5))) << phone;
    EXPECT_EQ(got["hex"], hex_encode(answer));
    EXPECT_EQ(bike_model(world.sim())["lock"], true);
}
