// velora-cloud ota helpers: a local image placed in the folder an HTTP server serves, and the
// update progress read from a running simulator's status while the box works.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_cloud {

// Copies `file` into `www_dir` under its own name and returns its URL below `www_url`
// ("http://host:port"); nullopt with `error` set when the name is not plain or the copy fails.
std::optional<std::string> place_ota_file(const std::string& file, const std::string& www_dir, const std::string& www_url,
                                          std::string& error);

// Every object in a status that counts blocks: a done count ("blocks_flashed", "blocks_sent",
// "blocks_done", "flashed" or "sent") beside a total ("blocks_total" or "total"), with the path
// of keys that leads to it.
struct Progress {
    std::string where;
    long done = 0;
    long total = 0;
};
std::vector<Progress> find_progress(const nlohmann::json& status);

// Asks the simulator of sandbox `root` for its status over its control socket; null when none runs.
nlohmann::json sim_status(const std::string& root);

// Polls the simulator at most once a second and prints a progress line on stderr when a count
// has changed since the last one.
class ProgressReporter {
public:
    explicit ProgressReporter(std::string sim_root) : root_(std::move(sim_root)) {}
    void poll();

private:
    std::string root_;
    std::vector<Progress> last_;
    long long next_ms_ = 0;
};

}  // namespace velora_cloud
