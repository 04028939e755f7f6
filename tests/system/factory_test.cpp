// The factory line end to end: velora-launcher starts the service with the factory line, velora-sim
// plays the test station on "/dev/ttyHSL3" (and the bike, the BLE chip and the modem behind the
// box). `factory-run` sends every factory command; replies come back on the line, forwards reach
// the GD32 and the BLE chip, and the silent commands show as "no answer".
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bike_world.h"
#include "serial/message_ids.h"
#include "support/byte_codec.h"

using namespace velora_test;

namespace {

constexpr double kScale = 20;
constexpr const char* kStation = "0x0A";  // the simulated station's address, as the BLE chip names it
constexpr const char* kWaitMs = "10000";  // device time per command: half a second of host time
constexpr const char* kWaitOne = "wait=10000";  // the same for a single command

std::string hex_text(const std::string& s) {
    return hex_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, HexCase::LOWER);
}

std::string id_key(MsgId id) {
    char buf[8];
    snprintf(buf, sizeof buf, "0x%04X", wire(id));
    return buf;
}

nlohmann::json results(BikeBox& world) {
    const std::string answer = world.sim().ctl({"factory-results"});
    if (!answer.starts_with("ok {")) return nullptr;
    return nlohmann::json::parse(answer.substr(3), nullptr, false);
}

nlohmann::json line(BikeBox& world, const char* name) {
    const std::string answer = world.sim().ctl({"status"});
    if (!answer.starts_with("ok {")) return nullptr;
    return nlohmann::json::parse(answer.substr(3), nullptr, false)["lines"][name]["model"];
}

int asked(const nlohmann::json& model, const std::string& key) {
    return model["polls"].contains(key) ? model["polls"][key]["asked"].get<int>() : 0;
}

// Waits for the run to end; the results by id.
std::map<std::string, nlohmann::json> run_to_end(BikeBox& world, size_t expected) {
    std::map<std::string, nlohmann::json> by_id;
    nlohmann::json r;
    const bool done = eventually(
        [&] {
            r = results(world);
            return r.is_object() && r["running"] == false && r["results"].size() >= expected;
        },
        60s);
    EXPECT_TRUE(done) << r.dump();
    if (r.is_object())
        for (const auto& item : r["results"]) by_id[item["id"].get<std::string>()] = item;
    return by_id;
}

int exit_code(std::optional<int> status) {
    if (!status) return -1000;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ctl_argv(const Sandbox& box, std::vector<std::string> words) {
    std::vector<std::string> argv{build_file("velora-sim"), "ctl", "--root", box.root()};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

class Factory : public ::testing::Test {
protected:
    void SetUp() override {
        world_.ctl({"modem-cell", "262", "01", "12345", "678"});
        world_.start_service({{"VELORA_FACTORY_LINE", "1"}});
        ASSERT_TRUE(world_.launcher().wait_for("factory line: init_factory_usart returned 1", 30s))
            << world_.launcher().output().substr(0, 3000);
        // Online: the identity, the signal and the serving cell have been read from the modem.
        ASSERT_TRUE(world_.launcher().wait_for(" : adv topic:", 60s)) << world_.launcher().output().substr(0, 3000);
    }

    Sandbox box_;
    BikeBox world_{box_, kScale};
};

}  // namespace

TEST_F(Factory, ARunAsksEveryCommandAndGetsTheBoxsAnswers) {
    const nlohmann::json gd32_before = line(world_, "ttyHSL1");
    const nlohmann::json ble_before = line(world_, "ttyHSL2");
    const std::string started = world_.sim().ctl({"factory-run", kWaitMs});
    ASSERT_TRUE(started.starts_with("ok running 28 commands")) << started;
    auto r = run_to_end(world_, 28);
    ASSERT_EQ(r.size(), 28u);

    auto data_of = [&](MsgId id) { return r[id_key(id)]["data"].get<std::string>(); };
    auto answered = [&](MsgId id) { return r[id_key(id)]["result"] == "answer"; };

    EXPECT_EQ(data_of(MsgId::BOX_SOFTWARE_VERSION), "01030503");
    EXPECT_EQ(data_of(MsgId::IMEI), hex_text("864100040012345"));
    EXPECT_EQ(data_of(MsgId::ICCID), hex_text("89860121801234567890"));
    EXPECT_EQ(data_of(MsgId::MODULE_SN), hex_text("MN81E2207A0012345"));
    EXPECT_EQ(data_of(MsgId::MODEL), hex_text("Nubo30"));
    EXPECT_EQ(data_of(MsgId::SATELLITES), "0000");
    for (MsgId led : {MsgId::NET_LED_TEST, MsgId::GPS_LED_TEST}) {
        EXPECT_EQ(data_of(led), "0100") << id_key(led);
        EXPECT_EQ(r[id_key(led)]["length_field"], 2) << id_key(led);
    }
    // The serving cell as the modem reports it: cell id, area code, signal.
    ASSERT_TRUE(answered(MsgId::LTE_NETWORK));
    EXPECT_EQ(data_of(MsgId::LTE_NETWORK).substr(0, 16), "39300000a6020000");
    ASSERT_TRUE(answered(MsgId::LTE_SIGNAL));
    EXPECT_EQ(data_of(MsgId::LTE_SIGNAL).size(), 2u);
    EXPECT_LT(std::stoi(data_of(MsgId::LTE_SIGNAL), nullptr, 16), 32);
    EXPECT_EQ(data_of(MsgId::GYROSCOPE).size(), 24u);
    EXPECT_EQ(data_of(MsgId::ACCELEROMETER).size(), 24u);
    EXPECT_EQ(data_of(MsgId::GPS_SIGNAL).size(), 4u);
    // Board flags answer only when set, and then as flag, 0.
    for (MsgId flag : {MsgId::LTE_CALIBRATION, MsgId::PCBA_TEST1, MsgId::PCBA_TEST2})
        if (answered(flag)) {
            EXPECT_NE(data_of(flag).substr(0, 2), "00") << id_key(flag);
            EXPECT_EQ(data_of(flag).substr(2), "00") << id_key(flag);
        }

    // Forwards are answered on the parts' own links, never on this line.
    const MsgId to_gd32[] = {MsgId::GD32_APP_VERSION, MsgId::BOOT_VERSION};
    const MsgId to_ble[] = {MsgId::BLE_APP_VERSION, MsgId::BLE_MAC,         MsgId::BLE_CONNECT, MsgId::BLE_EEPROM,
                            MsgId::KEY_LINE,        MsgId::BACKUP_CHARGING, MsgId::BACKUP_VOLTAGE};
    const nlohmann::json gd32 = line(world_, "ttyHSL1");
    const nlohmann::json ble = line(world_, "ttyHSL2");
    for (MsgId id : to_gd32) {
        EXPECT_EQ(r[id_key(id)]["result"], "forwarded") << id_key(id);
        EXPECT_EQ(r[id_key(id)]["to"], "GD32") << id_key(id);
        EXPECT_EQ(asked(gd32, "GD32 " + id_key(id)), asked(gd32_before, "GD32 " + id_key(id)) + 1) << id_key(id);
    }
    EXPECT_EQ(asked(gd32, "BOX " + id_key(MsgId::CAN_TEST)), 1) << "the CAN test frame goes on unchanged";
    EXPECT_EQ(r[id_key(MsgId::CAN_TEST)]["result"], "forwarded");
    for (MsgId id : to_ble) {
        EXPECT_EQ(r[id_key(id)]["result"], "forwarded") << id_key(id);
        EXPECT_EQ(r[id_key(id)]["to"], "BLE chip") << id_key(id);
        const std::string key = std::string(kStation) + " " + id_key(id);
        EXPECT_EQ(asked(ble, key), asked(ble_before, key) + 1) << key;
    }
    EXPECT_EQ(r[id_key(MsgId::BOOT_MESSAGE)]["result"], "no answer") << "nothing takes the boot message";
}

TEST_F(Factory, OneCommandWithDataWhereOnlyARequestWithoutIsServed) {
    const auto before = asked(line(world_, "ttyHSL1"), "GD32 " + id_key(MsgId::GD32_APP_VERSION));
    ASSERT_TRUE(world_.sim().ctl({"factory-send", "0xF40D", "01", kWaitOne}).starts_with("ok"));
    auto r = run_to_end(world_, 1);
    EXPECT_EQ(r[id_key(MsgId::GD32_APP_VERSION)]["result"], "no answer");
    ASSERT_TRUE(world_.sim().ctl({"factory-send", "0xF40D", kWaitOne}).starts_with("ok"));
    EXPECT_TRUE(eventually([&] { return asked(line(world_, "ttyHSL1"), "GD32 " + id_key(MsgId::GD32_APP_VERSION)) == before + 1; }, 10s))
        << "only the request without data reaches the GD32";
    run_to_end(world_, 2);

    // A data length above 255: the LED test echoes the length field and the first two bytes.
    ASSERT_TRUE(world_.sim().ctl({"factory-send", "0xF426", std::string(600, 'a'), kWaitOne}).starts_with("ok"));
    r = run_to_end(world_, 3);
    EXPECT_EQ(r[id_key(MsgId::NET_LED_TEST)]["length_field"], 300);
    EXPECT_EQ(r[id_key(MsgId::NET_LED_TEST)]["data"], "aaaa");
    EXPECT_EQ(box_.read("/sys/bus/platform/drivers/ledctrl/net_led"), "1");
}

TEST_F(Factory, TheLteSignalIsAnsweredOnlyWhileTheModemHasAReading) {
    // The box refreshes its CSQ from the modem every eleven seconds; ask until the reply follows.
    auto ask_signal = [&] {
        if (!world_.sim().ctl({"factory-send", "0xF40B", kWaitOne}).starts_with("ok")) return nlohmann::json();
        nlohmann::json r;
        eventually([&] { r = results(world_); return r.is_object() && r["running"] == false; }, 10s);
        return r.is_object() && !r["results"].empty() ? r["results"].back() : nlohmann::json();
    };
    ASSERT_TRUE(world_.sim().ctl({"modem-signal", "99"}).starts_with("ok"));
    EXPECT_TRUE(eventually([&] { return ask_signal()["result"] == "no answer"; }, 30s))
        << "a CSQ of 99 (no reading) gets no reply";
    ASSERT_TRUE(world_.sim().ctl({"modem-signal", "17"}).starts_with("ok"));
    EXPECT_TRUE(eventually([&] { return ask_signal()["data"] == "11"; }, 30s)) << "CSQ 17 is replied as one byte";
}

// A run as a station's operator sees it: one decoded line per command while it goes, forwards as
// their own result, the counts last, and the exit code of `velora-sim ctl`.
TEST_F(Factory, ARunStreamsOneLinePerCommandAndEndsWithTheCounts) {
    Process run(ctl_argv(box_, {"factory-run", kWaitMs}), {{}, {}, box_.path("factory-run.out")});
    // Streamed: the first commands' lines show while the run still goes (28 commands, ten of them
    // waiting half a second each for an answer that comes on another link).
    ASSERT_TRUE(run.wait_for(" 2/28 ", 20s)) << run.output();
    EXPECT_TRUE(run.running()) << run.output();
    EXPECT_EQ(run.output().find(" commands: "), std::string::npos) << "the counts before the run ended\n" << run.output();
    EXPECT_EQ(exit_code(run.wait_exit(60s)), 1) << "the boot message is never answered\n" << run.output();

    const std::vector<std::string> lines = lines_of(run.output());
    ASSERT_GE(lines.size(), 30u) << run.output();
    EXPECT_EQ(lines.front(), "ok running 28 commands, up to 10000 device ms each");
    const std::regex command_line(" *(\\d+)/28 (0x[0-9A-F]{4}) (\\S+) +(answer|forwarded|no answer)( .*)?");
    std::map<std::string, int> counted;
    std::map<std::string, std::string> line_of;
    int index = 0;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, command_line)) << lines[i];
        EXPECT_EQ(std::stoi(m[1].str()), ++index) << lines[i];
        ++counted[m[4].str()];
        line_of[m[2].str()] = lines[i];
    }
    EXPECT_EQ(index, 28);
    EXPECT_EQ(counted["forwarded"], 10) << run.output();
    EXPECT_EQ(lines.back(), "error 28 commands: " + std::to_string(counted["answer"]) + " answer, " +
                                std::to_string(counted["forwarded"]) + " forwarded, " + std::to_string(counted["no answer"]) +
                                " no answer");
    // Decoded: the data in hex, with its text when it is text; a forward names the part.
    EXPECT_TRUE(std::regex_search(line_of[id_key(MsgId::BOX_SOFTWARE_VERSION)], std::regex(" answer +01030503$")))
        << line_of[id_key(MsgId::BOX_SOFTWARE_VERSION)];
    EXPECT_NE(line_of[id_key(MsgId::IMEI)].find(hex_text("864100040012345") + " \"864100040012345\""), std::string::npos)
        << line_of[id_key(MsgId::IMEI)];
    EXPECT_NE(line_of[id_key(MsgId::GD32_APP_VERSION)].find("forwarded  to the GD32 (answered on its link)"), std::string::npos)
        << line_of[id_key(MsgId::GD32_APP_VERSION)];
    EXPECT_NE(line_of[id_key(MsgId::BLE_MAC)].find("forwarded  to the BLE chip"), std::string::npos) << line_of[id_key(MsgId::BLE_MAC)];
    EXPECT_TRUE(line_of[id_key(MsgId::BOOT_MESSAGE)].ends_with("no answer")) << line_of[id_key(MsgId::BOOT_MESSAGE)];
}

// One command: its exit code says whether it was answered or forwarded, through the ctl client.
TEST_F(Factory, ASendEndsWithTheExitCodeOfItsResult) {
    struct Row {
        MsgId id;
        const char* result;
        int exit;
    };
    for (const Row& row : {Row{MsgId::BOX_SOFTWARE_VERSION, "1 answer, 0 forwarded, 0 no answer", 0},
                           Row{MsgId::BLE_APP_VERSION, "0 answer, 1 forwarded, 0 no answer", 0},
                           Row{MsgId::BOOT_MESSAGE, "0 answer, 0 forwarded, 1 no answer", 1}}) {
        const Completed done = run_program(ctl_argv(box_, {"factory-send", id_key(row.id)}), {}, 20s);
        EXPECT_EQ(exit_code(done.status), row.exit) << done.output;
        const std::vector<std::string> lines = lines_of(done.output);
        ASSERT_EQ(lines.size(), 3u) << done.output;
        EXPECT_EQ(lines[0], "ok sent " + id_key(row.id));
        EXPECT_TRUE(lines[1].starts_with(" 1/1 " + id_key(row.id) + " ")) << lines[1];
        EXPECT_EQ(lines[2], std::string(row.exit == 0 ? "ok" : "error") + " 1 command: " + row.result);
    }
}

// Without the factory line opened by the box (factory mode off), the station warns and sends nothing.
TEST(ClosedFactoryLine, WarnsAndSendsNothing) {
    Sandbox box;
    BikeBox world{box, kScale};
    auto try_run = [&](const char* when) {
        const Completed done = run_program(ctl_argv(box, {"factory-run", kWaitMs}), {}, 20s);
        EXPECT_EQ(exit_code(done.status), 1) << when << ": " << done.output;
        EXPECT_NE(done.output.find("error the factory line is closed"), std::string::npos) << when << ": " << done.output;
        EXPECT_NE(done.output.find("VELORA_FACTORY_LINE=1"), std::string::npos) << done.output;
    };
    try_run("no service");
    world.start_service({});
    ASSERT_TRUE(world.launcher().wait_for(" : adv topic:", 60s)) << world.launcher().output().substr(0, 3000);
    try_run("a service without the factory line");
    const std::string status = world.sim().ctl({"--json", "status"});
    const auto j = nlohmann::json::parse(status, nullptr, false);
    ASSERT_TRUE(j.is_object()) << status;
    EXPECT_EQ(j["lines"]["ttyHSL3"]["tx"], 0) << "a byte went out on the closed line";
    EXPECT_EQ(j["lines"]["ttyHSL3"]["model"]["results"], 0);
}
