// The outbox of a whole box: a ride through a dead cell. The network goes away for 30 device
// minutes while the bike rides a GNSS route; a fall and a power event come during the gap; once the
// network is back every record the box made in the gap reaches the broker exactly once, in order,
// with its own time, and `velora-cloud watch` marks it late.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bike_world.h"
#include "box_commands.h"
#include "cellular_world.h"
#include "support/byte_codec.h"

using namespace velora_test;

namespace {

constexpr double kScale = 60;
constexpr int kTidyInterval = 30;
constexpr int kGapS = 30 * 60;

std::chrono::milliseconds device(double device_s) {
    return std::chrono::milliseconds(static_cast<long>(device_s * 1000 / kScale)) + 5s;
}

// A record as the box logged it when it made it, or as the watcher printed it.
struct Made {
    std::string kind;  // "tidy_data" or "event"
    uint32_t utc = 0;
    int type = 0;      // events
    bool operator==(const Made&) const = default;
    bool operator<(const Made& o) const { return std::tie(utc, kind, type) < std::tie(o.utc, o.kind, o.type); }
};

uint32_t le32(const std::string& hex, size_t byte) {
    const auto bytes = hex_decode(std::string_view(hex).substr(2 * byte, 8));
    return bytes && bytes->size() == 4 ? get_le32(*bytes, 0) : 0;
}

// Every tidy and event record the service made, from its console lines.
std::vector<Made> made(const std::string& console) {
    static const std::regex line(R"((tidyData_post|event_post): ([0-9A-F]+))");
    std::vector<Made> out;
    for (auto it = std::sregex_iterator(console.begin(), console.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string hex = (*it)[2];
        if ((*it)[1] == "tidyData_post" && hex.size() == 84) out.push_back({"tidy_data", le32(hex, 2), 0});
        if ((*it)[1] == "event_post" && hex.size() == 22)
            out.push_back({"event", le32(hex, 2), static_cast<int>(std::stoul(hex.substr(12, 2), nullptr, 16))});
    }
    return out;
}

struct Seen {
    Made record;
    bool late = false;
};
std::vector<Seen> seen(Process& watch) {
    std::vector<Seen> out;
    std::istringstream lines(watch.output());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with('{')) continue;
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        const std::string kind = j.value("record", "");
        if (kind != "tidy_data" && kind != "event") continue;
        out.push_back({{kind, j.value("utc", 0u), j.value("event_type", 0)}, j.value("late", false)});
    }
    return out;
}

struct TimeServer {
    FakeTimeServer server{[](const std::vector<uint8_t>&) { return std::vector<FakeTimeServer::Datagram>{}; }};
};

}  // namespace

TEST(BoxOutbox, ARideThroughADeadCellLosesNothingAndDoublesNothing) {
    Sandbox box;
    TimeServer time;
    BikeBox world(box, kScale);
    setenv("VELORA_TIME_SCALE", std::to_string(kScale).c_str(), 1);  // the watcher's estimate of the box's clock
    EventWatch watch(world.broker(), box.path("watch.out"));
    std::vector<std::pair<std::string, std::string>> settings{{"TidyDataInterval", std::to_string(kTidyInterval)},
                                                              {"BatteryReportInterval", "3600"}};
    for (int i = 1; i <= 10; ++i) settings.emplace_back("NtpServer" + std::to_string(i), "127.0.0.1:" + std::to_string(time.server.port()));
    set_settings(box, settings);
    ASSERT_TRUE(world.sim().ready() && watch.ready());
    world.ctl({"bike-power", "on"});
    world.ctl({"bike-ride", "on"});
    world.ctl({"gnss-route", "48.1173", "11.5167", "90", "25"});
    world.start_service();
    Process& box_out = world.launcher();

    ASSERT_TRUE(eventually([&] { return seen(watch.process()).size() >= 2; }, device(15 + 3 * kTidyInterval) + 20s))
        << box_out.output().substr(0, 4000);

    // The network goes away for 30 device minutes; a fall and a power event come during the gap.
    const size_t online_lines = box_out.count("WanIP_Failed") + box_out.count("MQTT Connected Failed");
    world.ctl({"modem-register", "off", std::to_string(kGapS)});
    ASSERT_TRUE(eventually([&] { return box_out.count("WanIP_Failed") + box_out.count("MQTT Connected Failed") > online_lines; },
                           device(60)))
        << "the box did not go offline";
    const size_t watched_before_gap = seen(watch.process()).size();
    std::this_thread::sleep_for(device(kGapS / 3) - 5s);
    world.ctl({"motion-fall"});
    std::this_thread::sleep_for(device(kGapS / 3) - 5s);
    world.ctl({"bike-power", "off"});
    ASSERT_TRUE(box_out.wait_for("kept in the outbox", device(kGapS), 3)) << box_out.output().substr(0, 4000);

    // Back online: the stored records go out, then live ones follow.
    ASSERT_TRUE(box_out.wait_for("outbox", device(kGapS) + 30s));
    std::vector<Made> gap;  // what the box made while it was offline, from its own lines
    ASSERT_TRUE(eventually([&] { return box_out.count("save_offline_mqtt_data") > 0; }, 5s));
    // Wait until the box is online again and the watcher has every record the box made offline.
    ASSERT_TRUE(eventually(
        [&] {
            const auto lines = box_out.output();
            if (lines.find("kept in the outbox") == std::string::npos) return false;
            const std::vector<Seen> w = seen(watch.process());
            return std::count_if(w.begin(), w.end(), [](const Seen& s) { return s.late; }) >= kGapS / kTidyInterval - 2 &&
                   std::any_of(w.begin(), w.end(), [](const Seen& s) { return s.record.kind == "event" && s.record.type == 1; });
        },
        device(kGapS) + 60s))
        << "late: " << [&] {
               const std::vector<Seen> w = seen(watch.process());
               return std::count_if(w.begin(), w.end(), [](const Seen& s) { return s.late; });
           }() << " of " << seen(watch.process()).size() << ", kept: " << box_out.count("kept in the outbox")
        << ", loaded: " << box_out.count("tidyData_post") << "\n"
        << box_out.output().substr(box_out.output().size() > 6000 ? box_out.output().size() - 6000 : 0);
    std::this_thread::sleep_for(device(2 * kTidyInterval));

    // The records made offline: those the box said it kept, by their time fields.
    const std::string console = box_out.output();
    std::vector<Made> all_made = made(console);
    const std::vector<Seen> watched = seen(watch.process());
    std::vector<Made> late_seen;
    for (const Seen& s : watched)
        if (s.late) late_seen.push_back(s.record);
    ASSERT_FALSE(late_seen.empty());
    const uint32_t gap_from = std::min_element(late_seen.begin(), late_seen.end())->utc;
    const uint32_t gap_to = std::max_element(late_seen.begin(), late_seen.end())->utc;
    for (const Made& m : all_made)
        if (m.utc >= gap_from && m.utc <= gap_to) gap.push_back(m);

    // Every record made in the gap reached the broker exactly once.
    std::map<Made, int> arrivals;
    for (const Seen& s : watched) ++arrivals[s.record];
    int lost = 0, doubled = 0;
    for (const Made& m : gap) {
        const int n = arrivals.count(m) ? arrivals[m] : 0;
        lost += n == 0;
        doubled += n > 1;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_GE(gap.size(), static_cast<size_t>(kGapS / kTidyInterval - 2)) << "the tidy records of 30 minutes";
    // The fall and the power event of the gap among them, with their own times (the bike may report
    // more than one power change on its way off; each is a record of its own).
    EXPECT_EQ(std::count_if(gap.begin(), gap.end(), [](const Made& m) { return m.kind == "event" && m.type == 1; }), 1);
    EXPECT_GE(std::count_if(gap.begin(), gap.end(), [](const Made& m) { return m.kind == "event" && m.type == 4; }), 1);
    // In order, kind by kind: the tidy records of the gap arrive as they were made.
    std::vector<uint32_t> tidy_order;
    for (size_t i = watched_before_gap; i < watched.size(); ++i)
        if (watched[i].record.kind == "tidy_data" && watched[i].late) tidy_order.push_back(watched[i].record.utc);
    EXPECT_TRUE(std::is_sorted(tidy_order.begin(), tidy_order.end()));
    // Nothing is left on flash.
    EXPECT_TRUE(eventually([&] { return !box.exists("/iot/outbox/records.bin"); }, device(120)));
}
