// The periodic reports of a whole box (broker, velora-sim with bike and modem, velora-launcher with
// the service), read back by `velora-cloud watch`: tidy-data records on their interval while the
// box is online and none while it is not, one battery-data message per pack, and the report times
// starting over when the clock is first set.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bike_world.h"
#include "box_commands.h"
#include "cellular_world.h"
#include "watched_box.h"

using namespace velora_test;

namespace {

constexpr double kScale = 20;
constexpr int kTidyInterval = 30;
constexpr int kBatteryInterval = 60;

// Host time for `device_s` seconds of device time, with room for a loaded machine.
std::chrono::milliseconds device(double device_s) {
    return std::chrono::milliseconds(static_cast<long>(device_s * 1000 / kScale)) + 5s;
}

struct Report {
    uint32_t utc = 0;
    nlohmann::json j;
};

// The records of one kind ("tidy_data", "battery_data") the watcher has printed so far.
std::vector<Report> reports(Process& watch, const std::string& kind) {
    std::vector<Report> out;
    std::istringstream lines(watch.output());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with('{')) continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || j.value("record", "") != kind) continue;
        out.push_back({j.value("utc", 0u), j});
    }
    return out;
}

// The values of every "init_time =  N" line of the service.
std::vector<long long> init_times(Process& service) {
    static const std::regex line(R"(init_time =  (-?\d+)\n)");
    const std::string out = service.output();
    std::vector<long long> times;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        times.push_back(std::stoll((*it)[1]));
    return times;
}

std::vector<std::pair<std::string, std::string>> settings(int ntp_port) {
    std::vector<std::pair<std::string, std::string>> s{{"TidyDataInterval", std::to_string(kTidyInterval)},
                                                       {"BatteryReportInterval", std::to_string(kBatteryInterval)},
                                                       {"OutboxReports", "0"}};  // offline reports as dropped
    for (int i = 1; i <= 10; ++i) s.emplace_back("NtpServer" + std::to_string(i), "127.0.0.1:" + std::to_string(ntp_port));
    return s;
}

// A time server that stays silent until it is given a time to answer with. The service clock runs
// kScale times faster than the host's, so an answer with the host's time would set it backwards.
struct TimeServer {
    std::atomic<long long> answer_with{0};
    FakeTimeServer server{[this](const std::vector<uint8_t>& request) {
        std::vector<FakeTimeServer::Datagram> out;
        if (const long long t = answer_with) out.push_back({ntp_reply(request, t)});
        return out;
    }};
};

// The whole box with its watcher, the settings above and the time server silent.
struct ReportBox : WatchedBox {
    ReportBox() : WatchedBox(kScale, "watch.out") { set_settings(box, settings(time.server.port())); }
    Process& out() { return watch.process(); }

    TimeServer time;
};

void expect_steady(const std::vector<Report>& rs, size_t from, int interval, const char* what) {
    for (size_t i = from + 1; i < rs.size(); ++i) {
        const long long gap = static_cast<long long>(rs[i].utc) - rs[i - 1].utc;
        EXPECT_TRUE(gap == interval || gap == interval + 1) << what << " " << i << ": " << gap << " s after the last";
    }
}

}  // namespace

TEST(BoxReports, TidyRecordsKeepTheirIntervalWhileOnlineAndStopWhileOffline) {
    ReportBox r;
    ASSERT_TRUE(r.ready());
    r.world.ctl({"modem-cell", "262", "01", "123456", "4660"});
    r.world.ctl({"bike-battery", "1", "remove"});
    r.world.start_service();

    ASSERT_TRUE(eventually([&] { return reports(r.out(), "tidy_data").size() >= 4; }, device(15 + 5 * kTidyInterval) + 20s))
        << r.world.launcher().output().substr(0, 4000);
    const std::vector<Report> online = reports(r.out(), "tidy_data");
    expect_steady(online, 0, kTidyInterval, "online");
    for (const Report& rep : online) {
        EXPECT_EQ(rep.j["device"].get<std::string>().size(), 15u) << rep.j;
        EXPECT_EQ(rep.j["layout"], "cell") << "the box has no fix";
        EXPECT_EQ(rep.j["cell"]["mcc"], 262) << rep.j;
        EXPECT_EQ(rep.j["cell"]["cell_id"], 123456) << rep.j;
        EXPECT_EQ(rep.j["cell"]["tac"], 4660) << rep.j;
        EXPECT_EQ(rep.j["cell"]["mnc"], 1) << rep.j;
        EXPECT_EQ(rep.j["mcc"], 262);
        EXPECT_EQ(rep.j["report_interval_s"], kTidyInterval);
        EXPECT_EQ(rep.j["bytes"], 42);
    }

    // Offline: the data call is gone and stays gone for five intervals.
    const size_t no_address = r.world.launcher().count("WanIP_Failed");
    r.world.ctl({"modem-refuse-call", "on"});
    r.world.ctl({"modem-drop-call"});
    ASSERT_TRUE(r.world.launcher().wait_for("WanIP_Failed", device(5), no_address + 1))
        << r.world.launcher().output().substr(0, 4000);
    const size_t before = reports(r.out(), "tidy_data").size();
    const uint32_t last_before = reports(r.out(), "tidy_data").back().utc;
    std::this_thread::sleep_for(device(5 * kTidyInterval) - 5s);
    EXPECT_EQ(reports(r.out(), "tidy_data").size(), before) << "nothing is published while offline";

    // Online again: reporting resumes at the interval, with nothing kept from the offline time.
    r.world.ctl({"modem-refuse-call", "off"});
    ASSERT_TRUE(eventually([&] { return reports(r.out(), "tidy_data").size() >= before + 3; }, device(4 * kTidyInterval) + 30s))
        << r.world.launcher().output().substr(0, 4000);
    const std::vector<Report> all = reports(r.out(), "tidy_data");
    EXPECT_GE(all[before].utc, last_before + 5 * kTidyInterval) << "the first record after the gap is a fresh one";
    expect_steady(all, before, kTidyInterval, "after reconnecting");
    const std::vector<Report> battery = reports(r.out(), "battery_data");
    EXPECT_TRUE(battery.empty()) << "no pack in the bike, no battery message: " << (battery.empty() ? "" : battery.front().j.dump());
}

TEST(BoxReports, TwoBatteriesGiveTwoBatteryMessagesEveryInterval) {
    ReportBox r;
    ASSERT_TRUE(r.ready());
    r.world.ctl({"bike-battery", "1", "add", "81"});
    r.world.ctl({"bike-battery", "2", "add", "62"});
    r.world.ctl({"bike-power", "on"});
    r.world.start_service();

    // Rounds at 15 + 60, + 120 and + 180 device seconds.
    ASSERT_TRUE(eventually([&] { return reports(r.out(), "battery_data").size() >= 6; }, device(15 + 4 * kBatteryInterval) + 20s))
        << r.world.launcher().output().substr(0, 4000);
    const std::vector<Report> all = reports(r.out(), "battery_data");
    std::vector<Report> firsts;
    for (size_t i = 0; i + 1 < 6; i += 2) {
        const Report& a = all[i];
        const Report& b = all[i + 1];
        EXPECT_LE(b.utc - a.utc, 1u) << "one round";
        EXPECT_EQ(a.j["battery_address"], 0x05) << a.j;
        EXPECT_EQ(a.j["soc"], 81) << a.j;
        EXPECT_EQ(b.j["battery_address"], 0x15) << b.j;
        EXPECT_EQ(b.j["soc"], 62) << b.j;
        for (const Report* rep : {&a, &b}) {
            EXPECT_EQ(rep->j["report_interval_s"], kBatteryInterval);
            EXPECT_EQ(rep->j["bytes"], 19);
        }
        firsts.push_back(a);
    }
    expect_steady(firsts, 0, kBatteryInterval, "battery round");
    const std::vector<Report> tidy = reports(r.out(), "tidy_data");
    ASSERT_FALSE(tidy.empty());
    EXPECT_EQ(tidy.back().j["battery_soc"], nlohmann::json::array({81, 62, 255})) << tidy.back().j;
}

TEST(BoxReports, SettingTheClockStartsBothReportTimesOver) {
    ReportBox r;
    ASSERT_TRUE(r.ready());
    r.world.ctl({"bike-battery", "1", "add", "70"});
    r.world.ctl({"bike-power", "on"});
    // A box without its own clock starts at 1970 and reports on that time until a server answers.
    r.world.start_service({{"VELORA_CLOCK_START", "0"}});
    ASSERT_TRUE(eventually([&] { return reports(r.out(), "tidy_data").size() >= 2; }, device(15 + 3 * kTidyInterval) + 20s))
        << r.world.launcher().output().substr(0, 4000);
    ASSERT_EQ(init_times(r.world.launcher()).size(), 1u);
    EXPECT_LT(init_times(r.world.launcher())[0], 86400) << "the report times started in 1970";

    // The time server now answers with the present.
    const long long set_to = static_cast<long long>(time(nullptr));
    r.time.answer_with = set_to;
    ASSERT_TRUE(eventually([&] { return init_times(r.world.launcher()).size() >= 2; }, device(40) + 10s))
        << r.time.server.requests() << " time requests\n" << service_log(r.box).substr(0, 4000);
    const long long reset_at = init_times(r.world.launcher())[1];
    EXPECT_GE(reset_at, set_to);
    EXPECT_LE(reset_at, set_to + 5);

    ASSERT_TRUE(eventually(
        [&] {
            const auto b = reports(r.out(), "battery_data");
            return !b.empty() && b.back().utc > reset_at;
        },
        device(2 * kBatteryInterval) + 10s))
        << r.world.launcher().output().substr(0, 4000);
    // The first records stamped after the reset come one full interval after it.
    auto first_after = [&](const std::string& kind) -> long long {
        for (const Report& rep : reports(r.out(), kind))
            if (rep.utc > static_cast<uint32_t>(reset_at)) return rep.utc;
        return -1;
    };
    const long long tidy = first_after("tidy_data");
    EXPECT_TRUE(tidy == reset_at + kTidyInterval || tidy == reset_at + kTidyInterval + 1) << tidy - reset_at;
    const long long battery = first_after("battery_data");
    EXPECT_TRUE(battery == reset_at + kBatteryInterval || battery == reset_at + kBatteryInterval + 1) << battery - reset_at;
    for (const Report& rep : reports(r.out(), "tidy_data"))
        EXPECT_TRUE(rep.utc < set_to || rep.utc >= reset_at + kTidyInterval) << "a tidy record at the jump: " << rep.j;
}
