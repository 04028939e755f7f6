// Helpers of the system tests that drive a whole box: one `velora-cloud cmd` and its decoded answer,
// settings written over the simulator's provisioned ones, and the tidy cadence on the box's own clock.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "support/byte_codec.h"
#include "world.h"

namespace velora_test {

struct Answer {
    int exit = -1;
    nlohmann::json response;  // the decoded response; null when none came
    std::string output;
};

// `velora-cloud cmd WORDS...` against `broker` for the box `imei`.
inline Answer cloud_cmd(const Broker& broker, const std::string& imei, const std::vector<std::string>& words,
                        int timeout_s = 30) {
    std::vector<std::string> argv = {build_file("velora-cloud"), "cmd", "--device", imei, "--timeout",
                                     std::to_string(timeout_s), "--broker", "127.0.0.1:" + std::to_string(broker.port()),
                                     "--user", broker.user(), "--pass", broker.pass()};
    argv.insert(argv.end(), words.begin(), words.end());
    Completed done = run_program(argv, {}, std::chrono::seconds(timeout_s + 10));
    Answer a;
    a.exit = WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1;
    a.output = done.output;
    std::istringstream lines(done.output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with('{')) a.response = nlohmann::json::parse(line, nullptr, false);
    return a;
}

inline std::string body_of(const Answer& a) {
    return a.response.is_object() ? a.response.value("body", "") : "<none>";
}

// The settings of a test, each replacing the simulator's provisioned line of that key.
inline void set_settings(const Sandbox& box, const std::vector<std::pair<std::string, std::string>>& settings) {
    const std::string ini = box.path("/iot/conf/iot.ini");
    std::istringstream in(read_file(ini));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        const bool replaced = std::any_of(settings.begin(), settings.end(),
                                          [&](const auto& kv) { return line.starts_with(kv.first + "="); });
        if (!replaced) out += line + "\n";
    }
    for (const auto& [key, value] : settings) out += key + "=" + value + "\n";
    write_file(ini, out);
}

// Each tidy record the service printed on its console: its stamp, and the seconds from the report
// time the service had set before it (after the last report's publish, or at a reset) to that stamp.
// Timed so, a publish held up on a loaded host does not count, only the box's own wait for the interval.
struct TidyTiming {
    uint32_t utc = 0;
    long long since_set = -1;  // -1: no report time set before it
    bool offline_between = false;  // a check in that wait found the box offline
};

inline std::vector<TidyTiming> tidy_timing(const std::string& console) {
    static const std::regex line(
        R"(init_time =  (-?\d+)\n|tidyData_post: [0-9A-F]{4}([0-9A-F]{8})|tidyData_interval = \d+ ,old_time = (-?\d+)|(WanIP_Failed|MQTT Connected Failed))");
    std::vector<TidyTiming> out;
    long long set = -1;
    bool offline = false;
    for (auto it = std::sregex_iterator(console.begin(), console.end(), line); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        if (m[4].matched) {
            offline = true;
        } else if (m[2].matched) {
            const std::string hex = m[2];
            const auto stamp = hex_decode(std::string_view(hex).substr(0, 8));  // after the record's first two bytes
            const uint32_t utc = stamp && stamp->size() == 4 ? get_le32(*stamp, 0) : 0;
            out.push_back({utc, set < 0 ? -1 : static_cast<long long>(utc) - set, offline});
        } else {
            set = std::stoll(m[m[1].matched ? 1 : 3]);
            offline = false;
        }
    }
    return out;
}

// One wait of a periodic report: seconds from the report time set to the next stamp (as
// TidyTiming::since_set), and whether the box was offline at some check of it.
struct ReportGap {
    long long s = -1;
    bool offline_between = false;
};

// The gaps of `rs` (anything with a `utc`), from `from` on, found by stamp in the service's console.
template <typename Record>
std::vector<ReportGap> tidy_gaps(const std::string& console, const std::vector<Record>& rs, size_t from) {
    const std::vector<TidyTiming> box = tidy_timing(console);
    std::vector<ReportGap> gaps;
    for (size_t i = from; i < rs.size(); ++i) {
        const auto t = std::find_if(box.begin(), box.end(), [&](const TidyTiming& b) { return b.utc == rs[i].utc; });
        gaps.push_back(t == box.end() ? ReportGap{} : ReportGap{t->since_set, t->offline_between});
    }
    return gaps;
}

// The cadence of a periodic report over `gaps`: never before `interval`, and at the first check after
// it, `interval` or one second more. A host stall (the box's two modem round trips of a check wait on the
// simulator) may hold up one of three or more, by less than a quarter interval; a wrong interval or a
// slower check moves them all. A wait in which the box found itself offline ends at the first check
// online again, however late: only its lower bound holds.
inline std::string report_cadence_faults(const std::vector<ReportGap>& gaps, int interval) {
    std::string faults;
    int late = 0;
    for (size_t i = 0; i < gaps.size(); ++i) {
        const long long g = gaps[i].s;
        if (g == interval || g == interval + 1) continue;
        if (g > interval + 1 && gaps[i].offline_between) continue;
        if (gaps.size() >= 3 && g > interval + 1 && g < interval + interval / 4 && late++ == 0) continue;
        faults += "record " + std::to_string(i) + ": " + std::to_string(g) + " s after the report time set before it; ";
    }
    return faults;
}

}  // namespace velora_test
