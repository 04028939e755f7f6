// Positioning end to end: velora-sim replays a real receiver's NMEA log through its modem's location
// service, and the box's tidy-data records (read back by `velora-cloud watch`) carry the GNSS layout
// with the log's position.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bike_world.h"
#include "cellular_world.h"
#include "watched_box.h"

using namespace velora_test;
using namespace std::chrono_literals;

namespace {

constexpr double kScale = 20;
// Device seconds, written into the box's settings by set_settings. The tests size their waits as
// multiples of it, and at kScale one interval passes in 1.5 seconds of host time.
constexpr int kTidyInterval = 30;
constexpr double kMetresPerDegree = 111320.0;
constexpr double kPi = 3.14159265358979323846;

// Turns a span of device time into a host timeout, with five host seconds added on top. For 105
// device seconds at scale 20 that is 5250 ms + 5 s = 10.25 s.
std::chrono::milliseconds device(double device_s) {
    return std::chrono::milliseconds(static_cast<long>(device_s * 1000 / kScale)) + 5s;
}

struct Position {
    double lat, lon;
    int altitude;
};

// ddmm.mmmm text and its hemisphere letter to signed degrees.
double degrees(const std::string& text, int degree_digits, const std::string& letter) {
    // Latitudes carry two degree digits and longitudes three, so the caller passes the split
    // point. "3436.2220" with 2 gives 34 + 36.2220 / 60 = 34.6037.
    const double v = std::stod(text.substr(0, degree_digits)) + std::stod(text.substr(degree_digits)) / 60.0;
    return letter == "S" || letter == "W" ? -v : v;
}

// The fixes of the log's GGA sentences, read on their own (fields split at commas).
std::vector<Position> log_fixes(const std::string& log) {
    std::vector<Position> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("$GPGGA,")) continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        // Field 0 is the sentence name, so f[6] is the fix quality, where 0 means no fix. The size
        // check keeps the read of f[9], the altitude, in range.
        if (f.size() < 10 || f[6] == "0" || f[2].empty() || f[4].empty()) continue;
        // The cast drops the fraction towards zero, so -12.7 becomes -12. The altitude is later
        // compared for equality with the record's.
        out.push_back({degrees(f[2], 2, f[3]), degrees(f[4], 3, f[5]), static_cast<int>(std::stod(f[9]))});
    }
    return out;
}

// Flat-earth distance, good enough for points close together. A degree of longitude shrinks with
// the cosine of the latitude, hence the factor on dx alone.
double metres_apart(double lat1, double lon1, double lat2, double lon2) {
    const double dy = (lat1 - lat2) * kMetresPerDegree;
    const double dx = (lon1 - lon2) * kMetresPerDegree * std::cos(lat1 * kPi / 180.0);
    return std::hypot(dx, dy);
}

std::vector<nlohmann::json> tidy_records(Process& watch) {
    // Each call parses the watcher's whole output again, so the result holds what has arrived
    // since the start and callers can poll it.
    std::vector<nlohmann::json> out;
    std::istringstream lines(watch.output());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with('{')) continue;
        // Parsing without exceptions matters here: a line caught half written comes back
        // discarded, and a later call reads it once it is complete.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("record", "") == "tidy_data") out.push_back(j);
    }
    return out;
}

// The report interval and a silent local time server, each replacing the provisioned line of its key.
void set_settings(const Sandbox& box, int ntp_port) {
    // Call this before start_service, as the tests do, so that the settings are in the file when
    // the service starts.
    std::vector<std::pair<std::string, std::string>> kv{{"TidyDataInterval", std::to_string(kTidyInterval)}};
    for (int i = 1; i <= 10; ++i) kv.emplace_back("NtpServer" + std::to_string(i), "127.0.0.1:" + std::to_string(ntp_port));
    std::istringstream in(read_file(box.path("/iot/conf/iot.ini")));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        bool replaced = false;
        // The "=" belongs to the match: without it the key NtpServer1 would also claim the line of
        // NtpServer10.
        for (const auto& [key, value] : kv) replaced |= line.starts_with(key + "=");
        if (!replaced) out += line + "\n";
    }
    // Old lines were dropped above, even repeated ones, so each key ends up in the file exactly
    // once.
    for (const auto& [key, value] : kv) out += key + "=" + value + "\n";
    write_file(box.path("/iot/conf/iot.ini"), out);
}

}  // namespace

TEST(BoxPosition, ReplayedLogAppearsInTidyRecordsWithinAMetre) {
    const std::string log_path = shared_data("nmea/navika-100-fix.log");
    if (!std::ifstream(log_path)) FAIL() << shared_data_missing("nmea/navika-100-fix.log");
    // These fixes are the reference for the records, taken from the log without going through the
    // simulator or the box.
    const std::vector<Position> fixes = log_fixes(read_file(log_path));
    ASSERT_FALSE(fixes.empty());

    FakeTimeServer time([](const std::vector<uint8_t>&) { return std::vector<FakeTimeServer::Datagram>{}; });
    WatchedBox w(kScale, "watch.out");
    ASSERT_TRUE(w.ready());
    set_settings(w.box, time.port());
    w.world.ctl({"gnss-replay", log_path, "loop"});
    w.world.start_service();

    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& j : tidy_records(w.watch.process()))
                if (j["layout"] == "gnss") return true;
            return false;
        },
        device(15 + 3 * kTidyInterval) + 20s))
        << w.world.launcher().output().substr(0, 4000);
    // Counts the records compared, so that the loop cannot pass by finding none.
    int checked = 0;
    for (const auto& j : tidy_records(w.watch.process())) {
        if (j["layout"] != "gnss") continue;
        ++checked;
        const double lat = j["latitude"].get<double>(), lon = j["longitude"].get<double>();
        double nearest = 1e9;
        int altitude = 0;
        for (const Position& p : fixes) {
            const double d = metres_apart(lat, lon, p.lat, p.lon);
            // The record is matched by place, not by time, since the replay loops. The altitude is
            // kept from the same fix that gave the smallest distance.
            if (d < nearest) {
                nearest = d;
                altitude = p.altitude;
            }
        }
        EXPECT_LT(nearest, 1.0) << j;
        EXPECT_EQ(j["altitude_m"], altitude) << j;
        EXPECT_GT(j["snr_sum"].get<int>(), 0) << j;
        EXPECT_LT(lon, 0) << "the log is west of Greenwich: " << j;
    }
    EXPECT_GT(checked, 0);
    const std::string status = w.world.sim().ctl({"status"});
    EXPECT_NE(status.find("\"mode\":\"replay\""), std::string::npos) << status;
}

TEST(BoxPosition, LosingTheFixFallsBackToTheServingCell) {
    FakeTimeServer time([](const std::vector<uint8_t>&) { return std::vector<FakeTimeServer::Datagram>{}; });
    WatchedBox w(kScale, "watch.out");
    ASSERT_TRUE(w.ready());
    set_settings(w.box, time.port());
    w.world.ctl({"gnss-route", "-33.8568", "151.2153", "180", "20"});
    w.world.start_service();

    auto count = [&](const char* layout) {
        int n = 0;
        for (const auto& j : tidy_records(w.watch.process())) n += j["layout"] == layout;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return count("gnss") >= 1; }, device(15 + 2 * kTidyInterval) + 20s))
        << w.world.launcher().output().substr(0, 4000);
    for (const auto& j : tidy_records(w.watch.process()))
        if (j["layout"] == "gnss") {
            // The route starts at -33.8568 and leads south, so the bound holds however late a
            // record was taken.
            EXPECT_LT(j["latitude"].get<double>(), -33.85) << j;
            EXPECT_NEAR(j["longitude"].get<double>(), 151.2153, 1e-5) << j;  // heading due south
        }
    w.world.ctl({"gnss-off"});
    ASSERT_TRUE(eventually([&] { return count("cell") >= 1; }, device(3 * kTidyInterval) + 20s))
        << w.world.launcher().output().substr(0, 4000);
}

namespace {

// The NMEA checksum is the XOR of the characters between "$" and "*", written as two hex digits.
// The body must therefore come without either sign.
std::string with_checksum(const std::string& body) {
    unsigned sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

}  // namespace

// South-west of both zero lines and below sea level: the signs of the record and the altitude's low
// 16 bits as the watcher reads them back.
TEST(BoxPosition, SouthWestBelowSeaLevel) {
    WatchedBox w(kScale, "watch.out");
    std::string log;
    // Ten epochs one second apart, 12:00:10 to 12:00:19, all with the same position, so any record
    // has the same expected values.
    for (int s = 10; s < 20; ++s) {
        const std::string t = "1200" + std::to_string(s) + ".00";
        log += with_checksum("GPGGA," + t + ",3436.2220,S,05822.8960,W,1,06,1.1,-12.7,M,14.0,M,,");
        log += with_checksum("GPGSA,A,3,02,05,12,19,24,25,,,,,,,1.8,1.1,1.4");
        log += with_checksum("GPGSV,2,1,06,02,40,080,41,05,30,120,38,12,60,200,44,19,20,300,35");
        log += with_checksum("GPGSV,2,2,06,24,50,010,40,25,10,330,22");
    }
    w.box.write("/tmp/south-west.nmea", log);

    FakeTimeServer time([](const std::vector<uint8_t>&) { return std::vector<FakeTimeServer::Datagram>{}; });
    ASSERT_TRUE(w.ready());
    set_settings(w.box, time.port());
    w.world.ctl({"gnss-replay", w.box.path("/tmp/south-west.nmea"), "loop"});
    w.world.start_service();

    nlohmann::json rec;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& j : tidy_records(w.watch.process()))
                if (j["layout"] == "gnss") rec = j;
            return rec.is_object();
        },
        device(15 + 2 * kTidyInterval) + 20s))
        << w.world.launcher().output().substr(0, 4000);
    const double lat = -(34 + 36.2220 / 60), lon = -(58 + 22.8960 / 60);
    EXPECT_LT(metres_apart(rec["latitude"].get<double>(), rec["longitude"].get<double>(), lat, lon), 1.0) << rec;
    // Truncated towards zero from -12.7; rounding down would give -13.
    EXPECT_EQ(rec["altitude_m"], -12) << rec;
    // The record truncates to millionths of a degree: the last digit may be one below.
    const std::string text = rec["position"];
    EXPECT_TRUE(text.starts_with("34.60369") || text.starts_with("34.603700")) << text;
    EXPECT_NE(text.find(" S, 58.381"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" W")) << text;
    // Only the four strongest of the six satellites in the GSV sentences count, 163 in total; 35
    // and 22 are left out.
    EXPECT_EQ(rec["snr_sum"], 44 + 41 + 40 + 38) << rec;
}
