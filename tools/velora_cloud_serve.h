// velora-cloud serve: a live page of the boxes on loopback, fed the decoded records as they arrive
// (Server-Sent Events) and sending the page's lock and light buttons as the box's commands.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_cloud {

struct ServeLink {
    // The next decoded record within the wait; nullopt when none came (`lost`: the broker is gone).
    std::function<std::optional<nlohmann::ordered_json>(std::chrono::milliseconds wait, bool& lost)> next;
    // Sends a command to a box; its request id, or nullopt with the reason in `error`.
    std::function<std::optional<std::string>(const std::string& device, const std::vector<std::string>& words,
                                             std::string& error)>
        send_cmd;
};

// Serves `web_dir`'s page on 127.0.0.1:port (0: any free port) until the broker is lost or a
// SIGINT/SIGTERM; the exit status.
int run_serve(int port, const std::string& web_dir, ServeLink& link);

// The commands the page may send: lock and light, on or off.
bool page_command_allowed(const std::vector<std::string>& words);

}  // namespace velora_cloud
