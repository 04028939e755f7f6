// NV provisioning of the whole box: a modem whose items are wrong is corrected, the box reboots
// once through the launcher, and the next start only reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cellular_world.h"
#include "sandbox.h"
#include "world.h"

using namespace velora_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRebooted = "velora-launcher: module reboot; starting the service again";
constexpr const char* kPassed = "check  NV success, don't need reboot system.";
constexpr const char* kItemsRebooted = "set NV reboot system.";

// Each AT exchange of the box waits 2 device seconds for its reply; a reply that comes later is lost
// and the command counts as unanswered. At scale 50 that wait is 40 ms of host time, which a loaded
// machine misses; at 5 it is 400 ms.
constexpr double kScale = 5;

bool is_write(const std::string& cmd) {
    return cmd.starts_with("at+nvrw=1") || cmd.starts_with("at+efsrw=1") || cmd.starts_with("at+nvburs=0") ||
           cmd.starts_with("at+nvburs=1") || (cmd.starts_with("at+cgdcont=") && cmd != "at+cgdcont?");
}

// The NV commands of each start, split where the check thread begins again: at a burst-mode query
// that does not repeat the one before it.
std::vector<std::vector<std::string>> per_start(const std::vector<std::string>& at) {
    std::vector<std::vector<std::string>> starts;
    for (const auto& cmd : at) {
        if (!cmd.starts_with("at+nv") && !cmd.starts_with("at+efs") && !cmd.starts_with("at+cgd")) continue;
        const bool repeat = !starts.empty() && starts.back().back().starts_with("at+nvburs");
        if (cmd == "at+nvburs=2" && !repeat) starts.emplace_back();
        if (!starts.empty()) starts.back().push_back(cmd);
    }
    return starts;
}

TEST(OnlineNv, WrongItemsAreCorrectedWithOneRebootAndTheNextStartOnlyReads) {
    Sandbox box;
    OnlineBox world(box, kScale);
    ASSERT_TRUE(world.ready()) << world.sim().output();
    ASSERT_EQ(world.ctl({"modem-nv", "wrong"}).rfind("ok", 0), 0u);
    ASSERT_EQ(world.ctl({"modem-profile", "9", "none"}).rfind("ok", 0), 0u);  // the context list stays right
    world.start_service();

    // Only the check thread reboots here: once the second start has passed its check, no reboot follows.
    ASSERT_TRUE(world.service().wait_for(kRebooted, 60s)) << world.service().output();
    ASSERT_TRUE(world.service().wait_for(kPassed, 60s)) << world.service().output();
    EXPECT_EQ(world.service().count(kRebooted), 1u) << world.service().output();
    EXPECT_EQ(world.service().count(kItemsRebooted), 1u) << world.service().output();

    std::vector<std::vector<std::string>> starts = per_start(at_commands(world.sim().output()));
    ASSERT_EQ(starts.size(), 2u);
    const auto& first = starts[0];
    for (const char* write : {"at+nvburs=0", "at+nvrw=1,850,\"0001\"", "at+nvrw=1,5596,\"0000\"",
                              "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\"",
                              "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\""})
        EXPECT_NE(std::find(first.begin(), first.end(), write), first.end()) << write;
    const auto& second = starts[1];
    EXPECT_TRUE(std::none_of(second.begin(), second.end(), is_write));
    EXPECT_NE(std::find(second.begin(), second.end(), "at+nvrw=0,850"), second.end());

    nlohmann::json items = world.ctl_json({"modem-nv", "show"});
    ASSERT_TRUE(items.is_object());
    EXPECT_EQ(items["nv"]["850"], "0001");
    EXPECT_EQ(items["nv"]["5596"], "0000");
    EXPECT_EQ(items["efs"]["/nv/item_files/modem/mmode/ue_usage_setting"], "01");
    EXPECT_EQ(items["efs"]["/nv/item_files/ims/IMS_enable"], "00");
    EXPECT_EQ(items["nvburs"], 0);
}

TEST(OnlineNv, DuplicateContextRebootsBeforeTheOtherItemsAreLookedAt) {
    Sandbox box;
    OnlineBox world(box, kScale);
    ASSERT_TRUE(world.ready()) << world.sim().output();
    ASSERT_EQ(world.ctl({"modem-nv", "wrong"}).rfind("ok", 0), 0u);
    world.start_service();

    ASSERT_TRUE(world.service().wait_for(kPassed, 90s)) << world.service().output();
    EXPECT_EQ(world.service().count(kRebooted), 2u) << "the context list, then the items";
    std::vector<std::vector<std::string>> starts = per_start(at_commands(world.sim().output()));
    ASSERT_EQ(starts.size(), 3u) << world.sim().output();
    EXPECT_EQ(starts[0].back().rfind("at+cgdcont=", 0), 0u) << "nothing after the context correction\n" << world.sim().output();
    EXPECT_EQ(std::count(starts[0].begin(), starts[0].end(), "at+nvrw=0,850"), 0) << world.service().output();
    EXPECT_TRUE(std::none_of(starts[2].begin(), starts[2].end(), is_write));
}

}  // namespace
