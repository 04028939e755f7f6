// The LTE supervision ladder on an accelerated clock: a dropped data call, registration lost and
// regained, and a long outage with its re-dials and its airplane toggles at 300 and 500 passes.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "cellular_world.h"
#include "sandbox.h"
#include "world.h"

using namespace velora_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kConnected = "APPS connect wwan done";
constexpr const char* kRedial = "--registered isp success, dial network.";
constexpr const char* kAirplane = "-- airplane on off re init lte";

// The pass count printed last before each occurrence of `marker`, from `from` on.
std::vector<int> counts_before(const std::string& out, const std::string& marker, size_t from = 0) {
    static const std::regex count(R"(lte:invalid_count (\d+)\n)");
    std::vector<int> result;
    int last = 0;
    size_t pos = from;
    for (;;) {
        size_t next = out.find(marker, pos);
        auto begin = out.begin() + static_cast<long>(pos);
        auto end = next == std::string::npos ? out.end() : out.begin() + static_cast<long>(next);
        for (auto it = std::sregex_iterator(begin, end, count); it != std::sregex_iterator(); ++it) last = std::stoi((*it)[1]);
        if (next == std::string::npos) return result;
        result.push_back(last);
        pos = next + marker.size();
    }
}

size_t occurrences(const std::string& text, const std::string& what, size_t from = 0) {
    size_t n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class OnlineLadder : public ::testing::Test {
protected:
    void start(double scale) {
        world.emplace(box, scale);
        ASSERT_TRUE(world->ready()) << world->sim().output();
        world->start_service();
        ASSERT_TRUE(world->service().wait_for(kConnected, 20s)) << world->service().output();
    }
    Process& service() { return world->service(); }

    Sandbox box;
    std::optional<OnlineBox> world;
};

TEST_F(OnlineLadder, DroppedCallIsRedialledAtTheThirdPass) {
    start(50);
    const size_t mark = service().output().size();
    ASSERT_EQ(world->ctl({"modem-drop-call"}).rfind("ok", 0), 0u);
    ASSERT_TRUE(service().wait_for(kConnected, 20s, 2)) << service().output();

    const std::string out = service().output();
    EXPECT_NE(out.find("APPS IDLE wwan", mark), std::string::npos);
    EXPECT_EQ(counts_before(out, kRedial, mark), std::vector<int>{3});
    // The old default route goes before the new one is added.
    const std::string commands = box.read("/sim/commands.log");
    EXPECT_NE(commands.find("ip route add default via 10.72.0.2 dev rmnet_data0\n"
                            "ip route del default\n"
                            "ip route add default via 10.72.0.2 dev rmnet_data0\n"),
              std::string::npos)
        << commands;
}

TEST_F(OnlineLadder, RegistrationRegainedRedialsAtTheNextPass) {
    // Slow enough that the registration reaches the box long before the count's own re-dial at
    // 19, also when a loaded host delays the control command by a second or two.
    start(5);
    const size_t mark = service().output().size();
    ASSERT_EQ(world->ctl({"modem-register", "off"}).rfind("ok", 0), 0u);
    ASSERT_TRUE(service().wait_for("reg_cs_ok:0", 20s)) << service().output();
    // Past the re-dial at 3, and well before the one at 19.
    ASSERT_TRUE(service().wait_for("lte:invalid_count 6\n", 20s)) << service().output();
    ASSERT_EQ(world->ctl({"modem-register", "5"}).rfind("ok", 0), 0u);  // roaming counts as registered
    ASSERT_TRUE(service().wait_for(kConnected, 20s, 2)) << service().output();

    const std::string out = service().output();
    const size_t registered = out.find("state: 5,\treg_cs_ok:1", mark);
    ASSERT_NE(registered, std::string::npos) << out.substr(mark);
    std::vector<int> redials = counts_before(out, kRedial, mark);
    ASSERT_EQ(redials.size(), 2u) << out.substr(mark);
    EXPECT_EQ(redials[0], 3);
    EXPECT_GT(redials[1], 6);
    EXPECT_LT(redials[1], 19) << "the re-dial came with registration, not with the count";
    // The first pass that saw the registration re-dials, whenever the registration came.
    static const std::regex count(R"(lte:invalid_count (\d+)\n)");
    std::smatch next_pass;
    ASSERT_TRUE(std::regex_search(out.begin() + static_cast<long>(registered), out.end(), next_pass, count)) << out.substr(mark);
    EXPECT_EQ(redials[1], std::stoi(next_pass[1])) << out.substr(registered);
    EXPECT_EQ(occurrences(out, kAirplane), 0u);
}

TEST_F(OnlineLadder, LongOutageRedialsEveryTwentyPassesAndTogglesAirplaneModeAt300And500) {
    start(100);
    const size_t mark = service().output().size();
    const size_t sim_mark = world->sim().output().size();
    ASSERT_EQ(world->ctl({"modem-register", "off"}).rfind("ok", 0), 0u);
    ASSERT_TRUE(service().wait_for("lte:invalid_count 521\n", 40s)) << service().output().substr(mark);

    const std::string out = service().output();
    std::vector<int> expected{3};
    for (int n = 19; n <= 519; n += 20) expected.push_back(n);
    std::vector<int> redials = counts_before(out, kRedial, mark);
    ASSERT_GE(redials.size(), expected.size());
    redials.resize(expected.size());
    EXPECT_EQ(redials, expected);
    EXPECT_EQ(counts_before(out, kAirplane, mark), (std::vector<int>{299, 499})) << "toggles when the count became 300 and 500";

    std::vector<std::string> at = at_commands(world->sim().output().substr(sim_mark));
    EXPECT_EQ(std::count(at.begin(), at.end(), "AT+CFUN=0"), 2);
    EXPECT_EQ(std::count(at.begin(), at.end(), "AT+CFUN=1"), 2);
    EXPECT_EQ(occurrences(out, kConnected, mark), 0u);
}

}  // namespace
