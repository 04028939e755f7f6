// velora-cloud cmd: the box's remote commands by name ("lock on", "tidy-interval 60",
// "server host:port") or by number with a hex body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velora_cloud {

struct CmdRequest {
    uint16_t cmd_id = 0;
    std::vector<uint8_t> body;
};

// The request for the words after "cmd": a command name and its argument, or a command number
// whose body is `body_hex` (hex text, may be empty). nullopt with the reason in `error`.
std::optional<CmdRequest> build_cmd_request(const std::vector<std::string>& words, const std::string& body_hex,
                                            std::string& error);

// True when the box's answer to the command is a result; false for the echo and for numbers the
// box does not know, whose answer bodies are only bytes.
bool cmd_answers_result(uint16_t cmd_id);

// One line per named command, for the help text.
std::string cmd_names_help();

}  // namespace velora_cloud
