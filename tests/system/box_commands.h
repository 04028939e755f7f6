// Helpers of the system tests that drive a whole box: one `velora-cloud cmd` and its decoded answer,
// and settings written over the simulator's provisioned ones.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox.h"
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

}  // namespace velora_test
