// Power cuts through the real service: while cloud commands and the phone app change settings, the
// service is killed with SIGKILL at a random moment; after each cut the settings file is complete
// and every change the box acknowledged before the cut is in it.
//
// A SIGKILL of the service is a crash to velora-launcher, which reports it and stops; a box's power
// comes back by itself, so the test starts the launcher again after each cut.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "cloud_world.h"
#include "serial/message_ids.h"

using namespace velora_test;

namespace {

constexpr double kScale = 10;
constexpr int kCuts = 8;
constexpr const char* kIni = "/iot/conf/iot.ini";
using Settings = std::map<std::string, std::string>;

// The settings file as key=value pairs; a line that is neither the section nor a pair, a key given
// twice, or a missing section is an error.
struct Parsed {
    Settings keys;
    std::string error;
};
Parsed parse_ini(const std::string& text) {
    Parsed p;
    std::istringstream lines(text);
    bool section = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line == "[IotCfg]") {
            section = true;
            continue;
        }
        const size_t eq = line.find('=');
        if (!section || eq == 0 || eq == std::string::npos) {
            p.error = "unreadable line '" + line + "'";
            return p;
        }
        if (!p.keys.emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
            p.error = "key given twice: " + line.substr(0, eq);
            return p;
        }
    }
    if (!section) p.error = "no [IotCfg] section";
    return p;
}

// What the service reads for a key the file does not hold; a change to that value writes nothing.
const Settings kBuiltIn = {{"TidyDataInterval", "30"}, {"BatteryReportInterval", "3600"}, {"stolenMode", "1"}, {"autoLock", "0"}};

// The value the service reads for `key`: the file's, else the built-in one ("" for none).
std::string effective(const Settings& file, const std::string& key) {
    if (auto at = file.find(key); at != file.end()) return at->second;
    auto at = kBuiltIn.find(key);
    return at == kBuiltIn.end() ? "" : at->second;
}

// The first child of a process (the launcher's service), or 0.
pid_t child_of(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
}

// One settings change and what the box writes for it once it has acknowledged it.
struct Change {
    std::string what;
    Settings keys;
    std::function<bool()> send;  // true: the box acknowledged the change
};

class PowerCutService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.sim().ready());
        ASSERT_TRUE(second_.ready());
        world_.ctl({"phone-connect"});
        start();
        ASSERT_TRUE(online()) << world_.launcher().output().substr(0, 4000);
        const Parsed first = parse_ini(box_.read(kIni));
        ASSERT_EQ(first.error, "");
        for (const auto& [key, value] : first.keys) required_.push_back(key);
        expected_ = first.keys;
    }

    void start() { world_.start_service(); }

    // The broker the settings file names (the box connects there at its next start).
    int broker_port() {
        const Parsed p = parse_ini(box_.read(kIni));
        auto at = p.keys.find("MqttPort");
        return at == p.keys.end() ? 0 : std::stoi(at->second);
    }
    std::vector<std::string> cloud_argv(int port, const std::string& id, int timeout_s) {
        return {build_file("velora-cloud"), "cmd", "--device", imei_, "--id", id, "--timeout", std::to_string(timeout_s),
                "--broker", "127.0.0.1:" + std::to_string(port), "--user", world_.broker().user(), "--pass",
                world_.broker().pass()};
    }
    // The decoded answer of a cloud command; null when none came.
    nlohmann::json cloud(const std::vector<std::string>& words, int timeout_s) {
        std::vector<std::string> argv = cloud_argv(broker_port(), "c" + std::to_string(++requests_), timeout_s);
        argv.insert(argv.end(), words.begin(), words.end());
        const Completed done = run_program(argv, {}, std::chrono::seconds(timeout_s + 10));
        nlohmann::json answer;
        std::istringstream lines(done.output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with('{')) answer = nlohmann::json::parse(line, nullptr, false);
        return answer;
    }
    bool acked(const nlohmann::json& answer) { return answer.is_object() && answer.value("result", -1) == 1; }

    // The box is up once it answers an echo on the broker its settings name.
    bool online() {
        if (imei_.empty() && !eventually([&] { return !(imei_ = box_imei(box_)).empty(); }, 30s)) return false;
        return eventually(
            [&] {
                const nlohmann::json a = cloud({"echo", "5A"}, 2);
                return a.is_object() && a.value("body", "") == "5A";
            },
            40s);
    }

    // A phone-app frame to the box, and whether the box's answer carried `data` within `timeout`.
    bool phone(MsgId id, const Bytes& data, std::chrono::milliseconds timeout) {
        const int seen = last_phone_seq();
        world_.ctl({"phone-send", hex_encode(bus_frame(NodeAddress::BOX, NodeAddress::APP, id, data))});
        return eventually(
            [&] {
                const nlohmann::json log = ctl_json(world_.sim(), {"phone-last", "64"});
                for (const nlohmann::json& e : log["last"])
                    if (e.value("seq", 0) > seen && e.value("src", "") == "BOX" &&
                        e.value("id", "") == id_text(id) && e.value("data", "") == hex_encode(data))
                        return true;
                return false;
            },
            timeout);
    }
    int last_phone_seq() {
        int seq = 0;
        const nlohmann::json log = ctl_json(world_.sim(), {"phone-last", "64"});
        for (const nlohmann::json& e : log["last"]) seq = std::max(seq, e.value("seq", 0));
        return seq;
    }
    static std::string id_text(MsgId id) {
        char buf[8];
        snprintf(buf, sizeof buf, "0x%04X", wire(id));
        return buf;
    }

    // The changes the test picks from: values drawn fresh each time.
    Change next_change() {
        const int n = static_cast<int>(rng_() % 7);
        const auto on = rng_() % 2 == 1;
        const std::string sw = on ? "on" : "off";
        switch (n) {
            case 0: {
                const std::string v = std::to_string(20 + rng_() % 200);
                return {"cloud tidy-interval " + v, {{"TidyDataInterval", v}}, [=, this] { return acked(cloud({"tidy-interval", v}, 3)); }};
            }
            case 1: {
                const std::string v = std::to_string(600 + rng_() % 3000);
                return {"cloud battery-interval " + v, {{"BatteryReportInterval", v}},
                        [=, this] { return acked(cloud({"battery-interval", v}, 3)); }};
            }
            case 2:
                return {"cloud auto-lock " + sw, {{"autoLock", on ? "1" : "0"}}, [=, this] { return acked(cloud({"auto-lock", sw}, 3)); }};
            case 3:
                return {"cloud theft-mode " + sw, {{"stolenMode", on ? "1" : "0"}},
                        [=, this] { return acked(cloud({"theft-mode", sw}, 3)); }};
            case 4: {
                // The other broker, or the same one again: the box restarts onto it.
                const int port = rng_() % 2 ? world_.broker().port() : second_.port();
                const std::string address = "127.0.0.1:" + std::to_string(port);
                return {"cloud server " + address, {{"MqttHost", "127.0.0.1"}, {"MqttPort", std::to_string(port)}},
                        [=, this] { return acked(cloud({"server", address + "," + world_.broker().user() + "," + world_.broker().pass()}, 3)); }};
            }
            case 5: {
                // The phone's address change: both broker records, or neither. An address the
                // current broker's text begins with is answered as it is and changes nothing (a
                // "cloud server" change may have put the box there without the official record).
                const std::string address = "127.0.0.1:" + std::to_string(second_.port());
                const std::string current = effective(expected_, "MqttHost") + ":" + effective(expected_, "MqttPort");
                if (current.starts_with(address))
                    return {"phone server " + address + " (in use)", {},
                            [=, this] { return phone(MsgId::BROKER_ADDRESS, Bytes(address.begin(), address.end()), 3s); }};
                const Settings keys = {{"MqttHost", "127.0.0.1"},
                                       {"MqttPort", std::to_string(second_.port())},
                                       {"MqttOfficialHost", "127.0.0.1"},
                                       {"MqttOfficialPort", std::to_string(second_.port())}};
                return {"phone server " + address, keys,
                        [=, this] { return phone(MsgId::BROKER_ADDRESS, Bytes(address.begin(), address.end()), 3s); }};
            }
            default: {
                const uint16_t v = static_cast<uint16_t>(20 + rng_() % 200);
                return {"phone tidy-interval " + std::to_string(v), {{"TidyDataInterval", std::to_string(v)}},
                        [=, this] { return phone(MsgId::TIDY_INTERVAL, {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)}, 3s); }};
            }
        }
    }

    // Every required key there, the file readable, every acknowledged value in it. A cut between
    // the creation of a change's new file and its rename leaves that file behind; the next start
    // removes it, so none is left once the box runs again.
    void check_settings(const std::string& when, bool restarted) {
        const Parsed p = parse_ini(box_.read(kIni));
        ASSERT_EQ(p.error, "") << when << "\n" << box_.read(kIni);
        for (const std::string& key : required_) EXPECT_TRUE(p.keys.contains(key)) << when << ": " << key << " lost";
        for (const auto& [key, value] : expected_) EXPECT_EQ(effective(p.keys, key), value) << when << ": " << key;
        int temporary = 0;
        for (const auto& entry : std::filesystem::directory_iterator(box_.path("/iot/conf")))
            temporary += entry.path().filename().string().starts_with("iot.ini.tmp.");
        EXPECT_LE(temporary, restarted ? 0 : 1) << when << ": temporary files beside the settings";
    }

    Sandbox box_;
    BikeBox world_{box_, kScale};
    ShortPortBroker second_{box_.path("/broker2"), world_.broker().user(), world_.broker().pass()};
    std::mt19937 rng_{std::random_device{}()};
    std::string imei_;
    int requests_ = 0;
    std::vector<std::string> required_;
    Settings expected_;  // what the file must hold: acknowledged values, and what an unacknowledged change left
};

}  // namespace

TEST_F(PowerCutService, EveryAcknowledgedChangeSurvivesAKillOfTheService) {
    int acknowledged = 0;
    for (int cut = 1; cut <= kCuts; ++cut) {
        const Change change = next_change();
        const std::string when = "cut " + std::to_string(cut) + " during " + change.what;
        std::future<bool> sent = std::async(std::launch::async, change.send);

        // A moment within the command's own time: before it arrives, while it is handled, or after.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 500));
        pid_t service = 0;
        ASSERT_TRUE(eventually([&] { return (service = child_of(world_.launcher().pid())) > 0; }, 10s)) << when;
        kill(service, SIGKILL);
        const bool ack = sent.get();
        // The cut is a crash to the launcher: it ends with 1. A server change restarts the service
        // by itself: a kill that came after the old one had ended cuts the one started after it.
        std::optional<int> ended;
        for (int tries = 0; tries < 10 && !(ended = world_.launcher().wait_exit(2s)); ++tries)
            if ((service = child_of(world_.launcher().pid())) > 0) kill(service, SIGKILL);
        ASSERT_TRUE(ended) << when << world_.launcher().output().substr(0, 4000);
        EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << when << world_.launcher().output();

        if (ack) {
            ++acknowledged;
            for (const auto& [key, value] : change.keys) expected_[key] = value;
        } else {
            // Not acknowledged: the file may hold the old or the new value, but the whole change or none.
            const Parsed p = parse_ini(box_.read(kIni));
            ASSERT_EQ(p.error, "") << when;
            bool all_new = true, all_old = true;
            for (const auto& [key, value] : change.keys) {
                all_new = all_new && effective(p.keys, key) == value;
                all_old = all_old && effective(p.keys, key) == effective(expected_, key);
            }
            EXPECT_TRUE(all_new || all_old) << when << ": half a change\n" << box_.read(kIni);
            for (const auto& [key, value] : change.keys) expected_[key] = effective(p.keys, key);
        }
        check_settings(when + " (as the cut left it)", false);

        start();
        ASSERT_TRUE(online()) << when << "\n" << world_.launcher().output().substr(0, 4000);
        check_settings(when + " (after the restart)", true);
    }
    // The cuts are random: most runs see some changes acknowledged before the cut and some not.
    RecordProperty("acknowledged", acknowledged);
    printf("%d of %d changes acknowledged before their cut\n", acknowledged, kCuts);
}
