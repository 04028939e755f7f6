// The box's world goes away under a running service: velora-sim is killed while the service sits in
// an AT exchange, with its bike-bus and BLE ports open and its modem-services link connected. The
// service must go on at its own pace (readers waiting their intervals, reconnects at fixed waits)
// instead of spinning on descriptors whose peer hung up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "cellular_world.h"
#include "sandbox.h"
#include "world.h"

namespace fs = std::filesystem;
using namespace velora_test;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAtPortGone = "open[/dev/smd7] failed";

size_t occurrences(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid, [11] utime, [12] stime.
std::optional<std::vector<std::string>> stat_fields(const fs::path& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 13) return std::nullopt;
    return fields;
}

// User plus system CPU time in clock ticks.
std::optional<long long> cpu_ticks(const fs::path& stat) {
    const auto f = stat_fields(stat);
    if (!f) return std::nullopt;
    return std::stoll((*f)[11]) + std::stoll((*f)[12]);
}

// The service: the launcher's child that runs the library.
std::optional<pid_t> child_of(pid_t parent) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto f = stat_fields(entry.path() / "stat");
        if (f && std::stoi((*f)[1]) == parent) return std::stoi(name);
    }
    return std::nullopt;
}

bool holds(pid_t pid, const fs::path& device) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) == device) return true;
    }
    return false;
}

std::map<std::string, long long> thread_ticks(pid_t pid) {
    std::map<std::string, long long> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
        if (const auto t = cpu_ticks(task.path() / "stat")) out[task.path().filename()] = *t;
    return out;
}

// The threads that used processor time between the two samples, with the system call each sits in.
std::string busy_threads(pid_t pid, const std::map<std::string, long long>& before,
                         const std::map<std::string, long long>& after) {
    std::string out;
    for (const auto& [tid, ticks] : after) {
        const auto it = before.find(tid);
        const long long used = ticks - (it == before.end() ? 0 : it->second);
        if (used <= 1) continue;
        std::string call = read_file("/proc/" + std::to_string(pid) + "/task/" + tid + "/syscall");
        call = call.substr(0, call.find_first_of(" \n"));
        out += " thread " + tid + ": " + std::to_string(used) + " ticks, system call " + call + ";";
    }
    return out;
}

}  // namespace

TEST(WorldGone, TheServiceIdlesOnceTheSimulatorIsKilled) {
    Sandbox box;
    OnlineBox world(box, 1);  // the host's pace, as a launcher in a sandbox runs
    ASSERT_TRUE(world.ready()) << world.sim().output();
    world.start_service();
    ASSERT_TRUE(world.service().wait_for("onSubscribe_Success", 60s)) << world.service().output();
    std::optional<pid_t> service;
    ASSERT_TRUE(eventually([&] { return (service = child_of(world.service().pid())).has_value(); }, 5s));

    // A modem that takes commands and answers nothing keeps every AT exchange in its 2-second wait:
    // the simulator dies in the middle of one.
    ASSERT_EQ(world.ctl({"modem-stall-at", "on"}).rfind("ok", 0), 0u);
    const fs::path at_port = fs::canonical(box.path("/dev/smd7"));
    for (const char* line : {"/dev/ttyHSL1", "/dev/ttyHSL2"})
        ASSERT_TRUE(holds(*service, fs::canonical(box.path(line)))) << line << " is open";
    ASSERT_TRUE(eventually([&] { return holds(*service, at_port); }, 10s)) << "an AT exchange runs";
    world.sim().signal(SIGKILL);
    ASSERT_TRUE(world.sim().wait_exit(5s).has_value());
    // Its device nodes lead through its own descriptors, so they went with it: the numbers of its
    // ptys are free for any other program's terminals now, and the service must not reach those.
    for (const char* line : {"/dev/smd7", "/dev/ttyHSL1", "/dev/ttyHSL2", "/dev/ttyHSL3"})
        EXPECT_FALSE(fs::exists(box.path(line))) << line << " still leads somewhere";
    const size_t at_failures = occurrences(world.service_log(), kAtPortGone);

    // Processor time, not wall time, so a loaded machine only stretches the check: a spinning
    // thread takes a whole core, a service at rest (even under the sanitizers) a few thousandths of
    // one; the bound of a tenth lies an order of magnitude from both.
    const std::string stat = "/proc/" + std::to_string(*service) + "/stat";
    const auto window = 8s;
    const auto threads_before = thread_ticks(*service);
    const std::optional<long long> before = cpu_ticks(stat);
    std::this_thread::sleep_for(window);
    const std::optional<long long> after = cpu_ticks(stat);
    ASSERT_TRUE(before && after) << "the service ended:\n" << world.service().output();
    const double used_s = double(*after - *before) / double(sysconf(_SC_CLK_TCK));
    const double window_s = std::chrono::duration<double>(window).count();
    RecordProperty("cpu_seconds", std::to_string(used_s));
    EXPECT_LT(used_s, 0.1 * window_s) << "CPU seconds in " << window_s << " s with the world gone;"
                                      << busy_threads(*service, threads_before, thread_ticks(*service));

    // And it is not stuck either: the supervision pass goes on and finds the AT port gone.
    EXPECT_TRUE(eventually([&] { return occurrences(world.service_log(), kAtPortGone) > at_failures; }, 20s))
        << "no AT exchange after the simulator was killed";
}
