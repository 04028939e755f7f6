// The README's session with the demo, run as printed: its commands come out of README.md, so the two
// cannot drift. Each answer shown there (with "..." for fields left out) must match the first JSON
// line the command prints, and each command must end with the exit code the session says.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "world.h"

namespace fs = std::filesystem;
using namespace velora_test;

namespace {

struct Step {
    std::string command;  // as printed, without its comment
    std::string comment;
    std::vector<std::string> answers;  // the lines shown after it
};

// The first code block after the heading, its "$ " lines and the lines that follow each.
std::vector<Step> session_of(const std::string& readme, const std::string& heading) {
    std::vector<Step> steps;
    size_t at = readme.find("\n" + heading + "\n");
    if (at == std::string::npos) return steps;
    at = readme.find("\n```\n", at);
    if (at == std::string::npos) return steps;
    const size_t end = readme.find("\n```\n", at + 5);
    std::istringstream block(readme.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5));
    for (std::string line; std::getline(block, line);) {
        if (line.starts_with("$ ")) {
            Step s;
            s.command = line.substr(2);
            if (const size_t hash = s.command.find("  #"); hash != std::string::npos) {
                s.comment = s.command.substr(hash + 3);
                s.command.erase(hash);
            }
            while (!s.command.empty() && s.command.back() == ' ') s.command.pop_back();
            steps.push_back(std::move(s));
        } else if (!line.empty() && !steps.empty()) {
            steps.back().answers.push_back(line);
        }
    }
    return steps;
}

// Whether `text` holds the pieces of `shown` between its "..." in order, the first at its start and
// the last at its end.
bool matches_shown(const std::string& text, const std::string& shown) {
    std::vector<std::string> pieces;
    for (size_t at = 0;;) {
        const size_t dots = shown.find("...", at);
        pieces.push_back(shown.substr(at, dots == std::string::npos ? std::string::npos : dots - at));
        if (dots == std::string::npos) break;
        at = dots + 3;
    }
    if (pieces.size() == 1) return text == shown;
    if (!text.starts_with(pieces.front()) || !text.ends_with(pieces.back())) return false;
    size_t at = pieces.front().size();
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        at = text.find(pieces[i], at);
        if (at == std::string::npos) return false;
        at += pieces[i].size();
    }
    return at <= text.size() - pieces.back().size();
}

// A command that does not end by itself: it runs until its first line and is then stopped as Ctrl-C does.
bool runs_until_stopped(const std::string& command) {
    return command.find(" watch") != std::string::npos && command.find("--count") == std::string::npos &&
           command.find("--seconds") == std::string::npos;
}

int expected_exit(const Step& s) {
    if (runs_until_stopped(s.command)) return 128 + SIGINT;
    std::smatch m;
    return std::regex_search(s.comment, m, std::regex("\\bexit (\\d+)")) ? std::stoi(m[1].str()) : 0;
}

std::string first_json_line(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("{")) return line;
    return "";
}

}  // namespace

TEST(ReadmeSession, RunsAsPrintedAgainstTheDemo) {
    const std::vector<Step> steps = session_of(read_file(std::string(VELORA_SOURCE_DIR) + "/README.md"),
                                               "## A session with the demo");
    ASSERT_GE(steps.size(), 8u) << "the README's session was not found";
    const std::string placeholder = "/tmp/velora-demo-XXXXXX";
    ASSERT_NE(steps.front().command.find(placeholder), std::string::npos) << steps.front().command;

    Sandbox box;
    Process demo({std::string(VELORA_SOURCE_DIR) + "/tools/demo.sh", VELORA_BINARY_DIR},
                 {{{"TMPDIR", box.root()}, {"ASAN_OPTIONS", "detect_leaks=0"}}, {}, box.path("demo.out")});
    // As the README says: once the box's records show (by then it has counted its pack).
    ASSERT_TRUE(demo.wait_for("\"record\":\"tidy_data\"", 120s)) << demo.output();
    std::smatch m;
    const std::string started = demo.output();
    ASSERT_TRUE(std::regex_search(started, m, std::regex("demo: sandbox (\\S+), broker"))) << started;
    const std::string root = m[1].str();

    // A checkout as the reader has one: build/ holds the programs.
    const std::string checkout = box.root() + "/checkout";
    fs::create_directories(checkout);
    fs::create_directory_symlink(VELORA_BINARY_DIR, checkout + "/build");

    // One shell for the whole session, as the reader's terminal: what `.` and `export` set holds on.
    std::string script = "cd '" + checkout + "' || exit 99\n";
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string command = steps[i].command;
        if (const size_t p = command.find(placeholder); p != std::string::npos) command.replace(p, placeholder.size(), root);
        const std::string out = box.root() + "/step" + std::to_string(i);
        script += "echo \"step " + std::to_string(i) + " $(date +%T)\"\n";
        if (runs_until_stopped(command)) {
            // The tidy interval may be a minute by then. (velora-cloud takes SIGINT also in a
            // background job, where a shell without job control leaves it ignored.)
            script += command + " >" + out + ".out 2>" + out + ".err &\npid=$!\n"
                      "for _ in $(seq 1200); do [ -s " + out + ".out ] && break; sleep 0.1; done\n"
                      "kill -INT $pid; wait $pid; echo $? >" + out + ".rc\n";
        } else {
            script += command + " >" + out + ".out 2>" + out + ".err; echo $? >" + out + ".rc\n";
        }
    }
    const Completed session = run_program({"bash", "-c", script}, {}, 270s);
    EXPECT_TRUE(WIFEXITED(session.status)) << session.output;

    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const std::string out = box.root() + "/step" + std::to_string(i);
        ASSERT_TRUE(fs::exists(out + ".rc")) << s.command;
        const std::string printed = read_file(out + ".out"), said = read_file(out + ".err");
        EXPECT_EQ(std::stoi(read_file(out + ".rc")), expected_exit(s)) << s.command << "\n" << printed << said;
        const std::string line = first_json_line(printed);
        if (s.answers.empty()) {
            // A command shown without an answer prints nothing, or (watch) records of this box.
            if (runs_until_stopped(s.command)) {
                const auto j = nlohmann::json::parse(line, nullptr, false);
                EXPECT_TRUE(j.is_object() && j.value("device", "") == "864100040012345") << s.command << "\n" << printed << said;
            } else {
                EXPECT_EQ(printed, "") << s.command;
            }
            continue;
        }
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << s.command << "\n" << printed << said;
        EXPECT_TRUE(matches_shown(line, s.answers.front()))
            << s.command << "\nshown:   " << s.answers.front() << "\nprinted: " << line << "\n" << said;
    }
    demo.signal(SIGINT);
    EXPECT_TRUE(demo.wait_exit(30s).has_value());
}

// The matcher itself, on the cases a shown answer has.
TEST(ReadmeSession, ShownAnswersMatchOnlyWhatTheyShow) {
    struct Row {
        const char* text;
        const char* shown;
        bool match;
    };
    const Row rows[] = {
        {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})", true},
        {R"({"a":1,"b":2,"c":3})", R"({...,"b":2,...})", true},
        {R"({"a":1,"b":2,"c":3})", R"({...,"c":3})", true},
        {R"({"a":1,"b":2,"c":3})", R"({...,"a":1})", false},  // the end is shown
        {R"({"a":1,"b":2,"c":3})", R"({...,"b":3,...})", false},
        {R"({"a":1,"b":2,"c":3})", R"({...,"c":3,...,"b":2,...})", false},  // order counts
        {R"({"a":1,"b":2,"c":3})", R"({"a":2,...)", false},                // so is the start
        {R"({"a":1})", R"({"a":1}...)", true},
        {R"({"ab":1})", R"({"a...b":1})", true},
        {R"({"a":1})", R"({"a":1...:1})", false},  // pieces may not overlap
    };
    for (const Row& r : rows) EXPECT_EQ(matches_shown(r.text, r.shown), r.match) << r.text << " / " << r.shown;
}
