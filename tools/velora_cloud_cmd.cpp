// The named remote commands of velora-cloud and the request bodies they carry.
#include "velora_cloud_cmd.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "velora_cloud.h"

namespace velora_cloud {
namespace {

// The kind picks the case in body_of that checks the argument word and lays out its bytes, so a
// new kind needs a case there too.
enum class Arg : uint8_t {
    SWITCH,           // on|off as two bytes: 01 00 / 00 00
    SWITCH_BYTE,      // on|off as one byte
    SECONDS,          // 16-bit little-endian number
    HEX,              // bytes as hex text
    REVERSED_TEXT,    // text sent last character first
};

// cmd_answers_result reads this to decide whether an answer body may be shown as a number.
enum class Answer : uint8_t {
    RESULT,  // the body is the command's result (16-bit, or its low byte for a 1-byte body)
    ECHO,    // the body is the request body again
};

// The string views point at literals in kNamed, so they stay valid for the whole run.
struct Named {
    std::string_view name;
    uint16_t cmd_id;
    Arg arg;
    std::string_view usage;
    std::string_view what;
    // Kept last with a default so that a row names it only when the answer is not a result, as
    // echo does.
    Answer answer = Answer::RESULT;
};

// The array size is written out, so a new row needs the 14 raised with it. Rows are searched by
// name to build a request and by number to read an answer.
constexpr std::array<Named, 14> kNamed{{
    {"power", 1, Arg::SWITCH, "power on|off", "switch the bike on or off"},
    {"lock", 2, Arg::SWITCH, "lock on|off", "lock or unlock the motor"},
    {"light", 3, Arg::SWITCH, "light on|off", "switch the light"},
    {"skip-password", 5, Arg::SWITCH, "skip-password on|off", "let the display skip its password entry"},
    {"echo", 1001, Arg::HEX, "echo HEX", "the box answers the same bytes", Answer::ECHO},
    {"report-interval", 1002, Arg::SECONDS, "report-interval SECONDS", "ReportingInterval"},
    {"tidy-interval", 1003, Arg::SECONDS, "tidy-interval SECONDS", "the tidy-data period"},
    {"server", 1004, Arg::REVERSED_TEXT, "server HOST:PORT[,USER,PASS]", "switch brokers; the box restarts onto the new one"},
    {"low-power-threshold", 1005, Arg::SECONDS, "low-power-threshold SECONDS", "LowPowerThreshold: 0, or 3600 and more"},
    {"battery-interval", 1006, Arg::SECONDS, "battery-interval SECONDS", "the battery-data period"},
    {"theft-mode", 1008, Arg::SWITCH, "theft-mode on|off", "the theft alarm setting"},
    {"low-power", 1011, Arg::SWITCH, "low-power on|off", "enter or leave the low-power state"},
    {"auto-lock", 1015, Arg::SWITCH_BYTE, "auto-lock on|off", "the automatic motor lock setting"},
    {"motor-sn", 1017, Arg::REVERSED_TEXT, "motor-sn TEXT", "the motor controller's serial number, 1 to 24 characters"},
}};

// Compares each pair of rows once, by name and by number, while compiling.
constexpr bool unique_names() {
    for (size_t i = 0; i < kNamed.size(); ++i)
        for (size_t j = i + 1; j < kNamed.size(); ++j)
            if (kNamed[i].name == kNamed[j].name || kNamed[i].cmd_id == kNamed[j].cmd_id) return false;
    return true;
}
// Both lookups stop at the first match, so a duplicate would hide the later row.
static_assert(unique_names(), "command names and numbers must be unique");

// The whole text must be a plain decimal number: "60" gives 60, while "60s", "-1", " 60" and
// "0x3C" give nullopt, because from_chars takes no sign, space or prefix here and the end must be
// reached. A value too large for unsigned long fails through ec, before max matters.
std::optional<unsigned long> number_of(std::string_view text, unsigned long max) {
    unsigned long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > max) return std::nullopt;
    return v;
}

// Turns the single argument word into the bytes the command carries. Bad input gives nullopt with
// the reason in `error`, which build_cmd_request passes on unchanged.
std::optional<std::vector<uint8_t>> body_of(const Named& n, const std::string& arg, std::string& error) {
    switch (n.arg) {
        case Arg::SWITCH:
        case Arg::SWITCH_BYTE: {
            if (arg != "on" && arg != "off") {
                error = std::string(n.name) + " takes on or off, not '" + arg + "'";
                return std::nullopt;
            }
            const uint8_t v = arg == "on" ? 1 : 0;
            // "on" becomes 01 00 for SWITCH but 01 alone for SWITCH_BYTE.
            return n.arg == Arg::SWITCH ? std::vector<uint8_t>{v, 0} : std::vector<uint8_t>{v};
        }
        case Arg::SECONDS: {
            const auto v = number_of(arg, 0xFFFF);
            if (!v) {
                error = std::string(n.name) + " takes seconds from 0 to 65535, not '" + arg + "'";
                return std::nullopt;
            }
            // Low byte first: 3600 is 0x0E10 and goes out as 10 0E. The limit of 0xFFFF above is
            // what makes two bytes enough.
            return std::vector<uint8_t>{static_cast<uint8_t>(*v & 0xFF), static_cast<uint8_t>(*v >> 8)};
        }
        case Arg::HEX: {
            const auto bytes = unhex(arg);
            // unhex accepts empty text as zero bytes, so the empty case has to be refused here.
            if (!bytes || bytes->empty()) {
                error = std::string(n.name) + " takes an even number of hex digits, not '" + arg + "'";
                return std::nullopt;
            }
            return std::vector<uint8_t>(bytes->begin(), bytes->end());
        }
        case Arg::REVERSED_TEXT:
            if (arg.empty()) {
                error = std::string(n.name) + " takes a text";
                return std::nullopt;
            }
            // "host:1" goes out as "1:tsoh". The order is turned byte by byte, not by character,
            // which differs for text beyond ASCII.
            return std::vector<uint8_t>(arg.rbegin(), arg.rend());
    }
    // Each case above returns, so this is reached only by a value outside Arg.
    return std::nullopt;
}

}  // namespace

// A number that is not in the table gives false, so its answer is shown only as hex.
bool cmd_answers_result(uint16_t cmd_id) {
    const auto it = std::find_if(kNamed.begin(), kNamed.end(), [&](const Named& n) { return n.cmd_id == cmd_id; });
    return it != kNamed.end() && it->answer == Answer::RESULT;
}

// The first word decides the path: all digits means a command number with a hex body, anything
// else is looked up as a name.
std::optional<CmdRequest> build_cmd_request(const std::vector<std::string>& words, const std::string& body_hex,
                                            std::string& error) {
    if (words.empty()) {
        error = "name a command or give a cmd_id";
        return std::nullopt;
    }
    const std::string& first = words[0];
    // all_of is true for an empty range, hence the separate empty test. "-5" or "0x10" is not all
    // digits and so is reported as an unknown command, while 70000 gets the range error.
    if (!first.empty() && std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const auto id = number_of(first, 0xFFFF);
        if (!id) {
            error = "cmd_id " + first + " is not a command number (0 to 65535)";
            return std::nullopt;
        }
        if (words.size() > 1) {
            error = "a cmd_id takes its body with --body, not '" + words[1] + "'";
            return std::nullopt;
        }
        // An empty body_hex passes as zero bytes, so a number alone makes a request without a
        // body.
        const auto body = unhex(body_hex);
        if (!body) {
            error = "--body is not an even number of hex digits: " + body_hex;
            return std::nullopt;
        }
        return CmdRequest{static_cast<uint16_t>(*id), std::vector<uint8_t>(body->begin(), body->end())};
    }

    const auto named = std::find_if(kNamed.begin(), kNamed.end(), [&](const Named& n) { return n.name == first; });
    if (named == kNamed.end()) {
        error = "unknown command '" + first + "'; the commands are:\n" + cmd_names_help();
        return std::nullopt;
    }
    // A named command builds its body from its argument, so a second body would conflict with it.
    if (!body_hex.empty()) {
        error = "--body goes with a cmd_id only";
        return std::nullopt;
    }
    // Exactly one argument follows the name: "lock" alone, or "lock on now", gets the usage line.
    if (words.size() != 2) {
        error = "usage: cmd " + std::string(named->usage);
        return std::nullopt;
    }
    auto body = body_of(*named, words[1], error);
    if (!body) return std::nullopt;
    return CmdRequest{named->cmd_id, std::move(*body)};
}

std::string cmd_names_help() {
    std::string out;
    for (const Named& n : kNamed) {
        std::array<char, 160> line{};
        // The views are printed with an explicit length because a string_view need not end in NUL.
        // snprintf cuts a line at 159 characters, which would also drop its newline, so a much
        // longer usage or description needs a larger buffer.
        snprintf(line.data(), line.size(), "  %-30.*s %.*s (%u)\n", static_cast<int>(n.usage.size()), n.usage.data(),
                 static_cast<int>(n.what.size()), n.what.data(), static_cast<unsigned>(n.cmd_id));
        out += line.data();
    }
    return out;
}

}  // namespace velora_cloud
