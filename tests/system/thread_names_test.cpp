// Every thread of the running service carries its own name, so top -H, gdb and the crash log say
// which one it was; only the launcher's own thread (the supervision loop) keeps the program's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "ble_world.h"
#include "bike_world.h"
#include "box_commands.h"
#include "sandbox.h"
#include "support/service_thread.h"
#include "world.h"

using namespace velora_test;
using namespace std::chrono_literals;

namespace {

pid_t child_of(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
}

// Thread id to name, from /proc/<pid>/task/*/comm.
std::map<pid_t, std::string> thread_names(pid_t pid) {
    std::map<pid_t, std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name)) names[std::stoi(task.path().filename().string())] = name;
    }
    return names;
}

std::string listing(const std::map<pid_t, std::string>& names) {
    std::string out;
    for (const auto& [tid, name] : names) out += std::to_string(tid) + " " + name + "\n";
    return out;
}

// The MQTT library names its own threads.
const std::set<std::string> kLibraryThreads = {"MQTTAsync_send", "MQTTAsync_rcv"};
// Threads a box online with a bike and a phone runs for the life of the process.
const std::set<std::string> kLongLived = {"bus-reader", "bus-handler", "bus-poller", "ble-reader", "ble-handler",
                                          "ble-poller", "bt-pool",     "mqtt-worker", "tidy-report", "battery-report",
                                          "gps",        "motion",      "time-sync",  "modem-nas",   "modem-nas-cb"};

}  // namespace

TEST(ThreadNames, EveryServiceThreadIsNamedAndOnlyTheMainOneIsTheLaunchers) {
    Sandbox box;
    BikeBox world(box, 10);
    ASSERT_TRUE(world.sim().ready());
    world.start_service();
    pid_t service = 0;
    ASSERT_TRUE(eventually([&] { return (service = child_of(world.launcher().pid())) > 0; }, 10s));
    std::string imei;
    ASSERT_TRUE(eventually([&] { return !(imei = box_imei(box)).empty(); }, 30s));
    // Online: the command came in over MQTT, went through the worker and back out.
    ASSERT_TRUE(eventually([&] { return body_of(cloud_cmd(world.broker(), imei, {"echo", "5A"}, 3)) == "5A"; }, 60s))
        << world.launcher().output().substr(0, 4000);

    std::map<pid_t, std::string> names;
    std::set<std::string> seen;
    // The long-lived threads start at different moments of the start-up; wait until each is there.
    EXPECT_TRUE(eventually(
        [&] {
            names = thread_names(service);
            seen.clear();
            for (const auto& [tid, name] : names) seen.insert(name);
            return std::all_of(kLongLived.begin(), kLongLived.end(), [&](const std::string& n) { return seen.count(n); });
        },
        30s))
        << listing(names);

    size_t unnamed = 0;
    for (const auto& [tid, name] : names) {
        if (tid == service) continue;  // the launcher's thread: the supervision loop
        EXPECT_LE(name.size(), kThreadNameMax);
        if (name == "velora-launcher") ++unnamed;
    }
#if defined(__SANITIZE_THREAD__)
    // The runtime's background thread, twice over: its fork handler starts one in the service, and the
    // service's first thread start another, as the launcher had started none before the fork.
    EXPECT_LE(unnamed, 2u) << "beyond ThreadSanitizer's own background threads\n" << listing(names);
#else
    EXPECT_EQ(unnamed, 0u) << listing(names);
#endif
    for (const auto& name : kLibraryThreads) EXPECT_TRUE(seen.count(name)) << name << "\n" << listing(names);
}
