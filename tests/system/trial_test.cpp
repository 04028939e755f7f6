// A new library of the box proves itself or is left: velora-cloud orders it from a real loopback
// HTTP server, the box switches to it on trial, and then either commits it (subscribed and a first
// record out) or goes back to the previous image, in the service or in velora-launcher, and tells
// the cloud once. Power cuts (SIGKILL of the launcher and so of the service) at each step never
// leave the box without an image nor give a bad image more than its starts.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bike_world.h"
#include "ble_world.h"
#include "box_commands.h"
#include "http_server.h"
#include "update/trial_state.h"
#include "update/zirko_trial.h"

using namespace velora_test;
namespace fs = std::filesystem;

namespace {

// Device seconds that pass in one host second. Both fixtures hand it to BikeBox, so a bound set in
// minutes runs out ten times sooner on the host.
constexpr double kScale = 10;
// SetUp writes it to the box as TrialCommitMinutes. The no_subscribe case expects the text "within
// 180 s", which is 3 * 60, so the two must change together.
constexpr int kBoundMinutes = 3;  // 18 s of host time at this scale
// The box's two library slots. The tests start on this one, an ordered image runs from the other,
// and a rollback must end here again.
constexpr const char* kVelora = "/iot/lib/libVelora.so";
constexpr const char* kVeloraEx = "/iot/lib/libVeloraEx.so";

std::string image(const std::string& name) { return std::string(VELORA_TEST_IMAGE_DIR) + "/libVelora-" + name + ".so"; }

// A later JSON line replaces an earlier one, so the tool's final line wins and lines not starting
// with a brace are skipped. Parsing without exceptions turns a malformed line into a discarded
// value instead of a throw.
nlohmann::json last_json(const std::string& output) {
    nlohmann::json j;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with('{')) j = nlohmann::json::parse(line, nullptr, false);
    return j;
}

// Gives each test its own sandbox, broker, file server and running box. The helpers read the box
// from outside, through its console, log, files and cloud events, and so still work after the
// launcher has been killed and started again.
class Trial : public ::testing::Test {
protected:
    // The order matters: the settings and the event watch come before start(), so the first run
    // has the short bound and no event goes uncounted. It returns only once the box has answered
    // an echo, because order() needs both imei_ and a box that is online.
    void SetUp() override {
        ASSERT_TRUE(world_.sim().ready());
        fs::create_directories(box_.root() + "/www");
        fs::create_directories(box_.path("/sdcard/iot/bin"));
        write_file(box_.path("/sdcard/iot/bin/velora"), "program");  // the partition the backup saves
        www_.emplace(box_.root() + "/www");
        ASSERT_TRUE(www_->ready()) << www_->process().output();
        set_settings(box_, {{"TrialCommitMinutes", std::to_string(kBoundMinutes)}});
        watch_.emplace(world_.broker(), box_.path("watch.out"));
        ASSERT_TRUE(watch_->ready()) << watch_->process().output();
        start();
        ASSERT_TRUE(eventually([&] { return !(imei_ = box_imei(box_)).empty(); }, 30s));
        ASSERT_TRUE(answering(60s)) << launcher_lines();
    }

    // The crashing images have no crash handler of their own: the sanitizers leave their SIGSEGV to the
    // launcher, as the box's kernel would.
    void start() { world_.start_service({{"ASAN_OPTIONS", "handle_segv=0"}, {"TSAN_OPTIONS", "handle_segv=0"}}); }
    // A power cut: the launcher dies at once and takes the service with it.
    void power_cut() {
        // SIGKILL cannot be caught, so the launcher gets no chance to tidy up or finish a write.
        // Waiting for the exit keeps a following start() from running beside the old launcher.
        world_.launcher().signal(SIGKILL);
        ASSERT_TRUE(world_.launcher().wait_exit(10s).has_value());
    }
    // Every launcher of the test writes to the same file, one after another.
    std::string all_output() { return world_.launcher().output(); }
    // Counts over all launcher runs of the test, so starts before and after a power cut add up.
    // The search moves on by one character, so overlapping matches would count too.
    size_t count_all(const std::string& text) {
        const std::string out = all_output();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }

    // Sends a fresh echo on each try until one comes back with the same body, which proves the
    // whole way in and out over MQTT.
    bool answering(std::chrono::milliseconds within) {
        return eventually(
            [&] {
                const Answer a = cloud_cmd(world_.broker(), imei_, {"echo", "5A"}, 2);
                return body_of(a) == "5A";
            },
            within);
    }
    // Orders the test image `name` as the box's new library; the answer's result.
    int order(const std::string& name) {
        // The image is copied to a folder of its own first and handed to the cloud tool, which
        // gets the web folder and its URL to offer it from. Overwriting lets a test order the same
        // image again.
        const std::string file = box_.root() + "/next/libVelora-" + name + ".so";
        fs::create_directories(box_.root() + "/next");
        fs::copy_file(image(name), file, fs::copy_options::overwrite_existing);
        const Completed done = run_program(
            {build_file("velora-cloud"), "ota", "--broker", "127.0.0.1:" + std::to_string(world_.broker().port()), "--user",
             world_.broker().user(), "--pass", world_.broker().pass(), "--timeout", "120", "--device", imei_, "--target",
             "box", "--file", file, "--www", box_.root() + "/www", "--www-url", "http://127.0.0.1:" + std::to_string(www_->port())},
            {}, 130s);
        // A result of 1 is what the tests take as an accepted order; -1 stands for a JSON answer
        // without a result.
        return last_json(done.output).value("result", -1);
    }
    // On the console or in the service's log.
    bool seen(const std::string& text) {
        return all_output().find(text) != std::string::npos || service_log(box_).find(text) != std::string::npos;
    }
    std::string setting() { return box_.exists("/iot/conf/libiot.ini") ? box_.read("/iot/conf/libiot.ini") : "<none>"; }
    // Empty while the state file does not exist, so it can be polled before the first trial has
    // written one.
    std::optional<TrialState> state() {
        return box_.exists(kTrialStateFile) ? parse_trial_state(box_.read(kTrialStateFile)) : std::nullopt;
    }
    // Both parts are needed: after a rollback the phase is COMMITTED as well, but for the previous
    // library.
    bool committed_on(const std::string& lib) {
        const auto s = state();
        return s && s->phase == TrialPhase::COMMITTED && s->image == lib;
    }
    // Counts only rollback events that carry this reason, so a rollback for another reason does
    // not satisfy the caller.
    size_t rollback_reports(RollbackReason why) { return watch_->count(kEventUpdateRolledBack, static_cast<int>(why)); }
    std::string launcher_lines() {
        std::istringstream in(all_output());
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.find("velora-launcher:") != std::string::npos || line.find("image") != std::string::npos ||
                line.find("trial:") != std::string::npos)
                out += line + "\n";
        return out;
    }
    // The box is back on its first library, answers, has told the cloud once and has noted it.
    void expect_back_on_velora(RollbackReason why) {
        // First waits for at least one report; the exact count comes further down, after the
        // state, the setting and an echo have been checked, which gives a wrongly repeated report
        // time to arrive.
        EXPECT_TRUE(eventually([&] { return rollback_reports(why) >= 1; }, 120s)) << launcher_lines();
        EXPECT_TRUE(eventually([&] { return committed_on(kVelora); }, 30s)) << box_.read(kTrialStateFile);
        EXPECT_EQ(setting(), kVelora);
        EXPECT_TRUE(answering(30s)) << launcher_lines();
        EXPECT_EQ(rollback_reports(why), 1u) << watch_->process().output();
        EXPECT_TRUE(eventually([&] { return box_.read("/iot/conf/iot.ini").find("BleAuth=1") == std::string::npos; }, 30s))
            << "no backup is due any more";
        // A missing commands.log counts as no backup. The look comes after the wait above, when no
        // backup is pending that could still add the command.
        EXPECT_EQ(box_.exists("/sim/commands.log") ? box_.read("/sim/commands.log").find("ubiformat") : std::string::npos,
                  std::string::npos)
            << "the given-up image was never backed up";
    }

    // Declaration order matters: world_ is built from box_, and members are destroyed in reverse,
    // so the watch ends before the broker it listens to. The file server and the watch are
    // optional because SetUp has to prepare their surroundings first.
    Sandbox box_;
    BikeBox world_{box_, kScale};
    std::optional<FileServer> www_;
    std::optional<EventWatch> watch_;
    std::string imei_;
};

}  // namespace

// One faulty image, with what its trial must leave on the console and in the cloud.
struct BadImage {
    const char* name;
    const char* loaded;  // what each start of it prints
    RollbackReason why;
    const char* given_up;  // the line that gives it up
    size_t starts;         // how often it ran
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const BadImage& c, std::ostream* os) { *os << c.name; }

class TrialBadImage : public Trial, public ::testing::WithParamInterface<BadImage> {};

TEST_P(TrialBadImage, IsLeftForThePreviousImageAndTheCloudIsToldOnce) {
    const BadImage& c = GetParam();
    ASSERT_EQ(order(c.name), 1) << launcher_lines();
    EXPECT_TRUE(eventually([&] { return seen(c.given_up); }, 200s)) << launcher_lines() << service_log(box_).substr(0, 3000);
    expect_back_on_velora(c.why);
    // The image's own line and the launcher's line must both match the expected starts: fewer
    // means it was given up early, more that the limit did not hold.
    EXPECT_EQ(count_all(c.loaded), c.starts) << launcher_lines();
    EXPECT_EQ(count_all("starting /iot/lib/libVeloraEx.so on trial"), c.starts) << launcher_lines();
    EXPECT_TRUE(world_.launcher().running()) << launcher_lines();
}

// The first two are given up by count, after kTrialStartLimit starts, and the "3 starts" in their
// text must follow that constant. The third keeps running without ever proving itself, so time
// decides and one start is enough.
INSTANTIATE_TEST_SUITE_P(
    Images, TrialBadImage,
    ::testing::Values(
        BadImage{"crash_entry", "crash-entry image loaded from /iot/lib/libVeloraEx.so", RollbackReason::BAD_STARTS,
                 "ended 3 starts in a row without a commit; going back to /iot/lib/libVelora.so", kTrialStartLimit},
        BadImage{"hang_entry", "hang-entry image loaded from /iot/lib/libVeloraEx.so", RollbackReason::BAD_STARTS,
                 "ended 3 starts in a row without a commit; going back to /iot/lib/libVelora.so", kTrialStartLimit},
        BadImage{"no_subscribe", "velora image: no-subscribe", RollbackReason::NOT_HEALTHY,
                 "trial: /iot/lib/libVeloraEx.so not healthy within 180 s", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Trial, AGoodImageCommitsAndOnlyThenIsBackedUpOnce) {
    ASSERT_EQ(order("ota_next"), 1) << launcher_lines();
    ASSERT_TRUE(world_.launcher().wait_for("velora image: ota-next", 60s)) << launcher_lines();
    ASSERT_TRUE(eventually([&] { return committed_on(kVeloraEx); }, 60s)) << launcher_lines();
    ASSERT_TRUE(wait_for_log(box_, "backup_system_success", 60s)) << service_log(box_).substr(0, 4000);
    // The backup empties the log folder first: the console keeps the order.
    const std::string out = all_output();
    // Positions in the console text stand for order in time, as the launchers append to one file.
    const size_t commit = out.find("trial: /iot/lib/libVeloraEx.so committed");
    ASSERT_NE(commit, std::string::npos) << launcher_lines();
    EXPECT_LT(commit, out.find(" fsfile_size=")) << launcher_lines();
    // The first and the last match being the same place means the line occurs no more than once;
    // the ubiformat check below works the same way.
    EXPECT_EQ(out.find(" fsfile_size="), out.rfind(" fsfile_size=")) << "one backup";
    const std::string commands = box_.read("/sim/commands.log");
    EXPECT_EQ(commands.find("ubiformat"), commands.rfind("ubiformat")) << commands;
    EXPECT_EQ(setting(), kVeloraEx);
    EXPECT_TRUE(answering(30s));
    EXPECT_EQ(rollback_reports(RollbackReason::BAD_STARTS) + rollback_reports(RollbackReason::NOT_HEALTHY), 0u);
    // Start 1 of 3, seen once, shows that the image committed on its first start and was not put
    // on trial again.
    EXPECT_EQ(count_all("starting /iot/lib/libVeloraEx.so on trial (start 1 of 3)"), 1u) << launcher_lines();
}

// A moment to cut the power and the image on trial then; `good` selects which ending the test
// expects.
struct Cut {
    const char* label;
    const char* name;
    const char* at;  // the line at which the power goes; nullptr: once the image has committed
    bool good;       // the image proves itself
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.label; }

class TrialPowerCut : public Trial, public ::testing::WithParamInterface<Cut> {};

TEST_P(TrialPowerCut, NeverLeavesTheBoxOnNoImageNorGivesABadOneMoreStarts) {
    const Cut& c = GetParam();
    ASSERT_EQ(order(c.name), 1) << launcher_lines();
    if (c.at)
        ASSERT_TRUE(eventually([&] { return seen(c.at); }, 200s)) << launcher_lines();
    else
        ASSERT_TRUE(eventually([&] { return committed_on(kVeloraEx); }, 120s)) << launcher_lines();
    // The new launcher gets the same sandbox, so it has only the files the cut left behind to go
    // by.
    power_cut();
    start();
    if (c.good) {
        EXPECT_TRUE(eventually([&] { return committed_on(kVeloraEx); }, 120s)) << launcher_lines();
        EXPECT_EQ(setting(), kVeloraEx);
        EXPECT_TRUE(answering(60s)) << launcher_lines();
        // A start that was cut off counts as well: with BeforeTheCommit, the cut one and the next
        // can make two, still within the limit.
        EXPECT_LE(count_all("starting /iot/lib/libVeloraEx.so on trial (start"), static_cast<size_t>(kTrialStartLimit))
            << launcher_lines();
    } else {
        expect_back_on_velora(RollbackReason::BAD_STARTS);
        // At most, not exactly as in TrialBadImage, because a cut can end a start before the image
        // has printed its line.
        EXPECT_LE(count_all("crash-entry image loaded"), static_cast<size_t>(kTrialStartLimit)) << launcher_lines();
    }
    EXPECT_EQ(count_all("cannot load"), 0u) << launcher_lines();
}

// The cuts follow a trial from the accepted order to the commit or the rollback. The kill comes
// only after polling has seen the line, so the exact step it hits varies between runs.
INSTANTIATE_TEST_SUITE_P(
    Steps, TrialPowerCut,
    ::testing::Values(Cut{"BeforeTheFirstTrialStart", "crash_entry", "ready to restart", false},
                      Cut{"InTheSecondTrialStart", "crash_entry", "on trial (start 2 of 3)", false},
                      Cut{"AtTheRollback", "crash_entry", "going back to /iot/lib/libVelora.so", false},
                      Cut{"BeforeTheCommit", "ota_next", "velora image: ota-next", true},
                      Cut{"AfterTheCommit", "ota_next", nullptr, true}),
    [](const auto& info) { return std::string(info.param.label); });

namespace {

std::string lines_with(const std::string& text, const std::string& what) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos) out += line + "\n";
    return out;
}

// A restart asked for while the bike is ridden waits for the ride's end, or for its bound.
class SafeRestart : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.sim().ready());
        // 2 * 60 device seconds at a scale of 10 give the 12 s, which the time limits in the test
        // below rely on.
        set_settings(box_, {{"SafeRestartMinutes", "2"}});  // 12 s of host time
        world_.start_service();
        ASSERT_TRUE(eventually([&] { return !(imei_ = box_imei(box_)).empty(); }, 30s));
        ASSERT_TRUE(eventually([&] { return body_of(cloud_cmd(world_.broker(), imei_, {"echo", "5A"}, 2)) == "5A"; }, 60s));
    }
    Sandbox box_;
    BikeBox world_{box_, kScale};
    std::string imei_;
};

}  // namespace

TEST_P(SafeRestart, AServerChangeWhileRidingRestartsAfterTheRideOrAfterTheBound) {
    const bool ride_ends = GetParam();
    // The wait applies while the bike is both on and moving, so the power, the ride and the motion
    // sensor are all set.
    world_.ctl({"bike-power", "on"});
    world_.ctl({"bike-ride", "on"});
    world_.ctl({"motion-ride"});
    // The change must not be sent before the motion thread has noticed the ride, or the box could
    // restart at once.
    ASSERT_TRUE(world_.launcher().wait_for(" move: pitch offset", 30s)) << "the motion thread never felt the ride";
    ASSERT_TRUE(eventually([&] { return body_of(cloud_cmd(world_.broker(), imei_, {"echo", "5B"}, 2)) == "5B"; }, 60s));
    // The new server is the broker the box already uses, so it can come online again after the
    // restart and answer the last echo.
    const Answer a =
        cloud_cmd(world_.broker(), imei_, {"server", "127.0.0.1:" + std::to_string(world_.broker().port())}, 60);
    ASSERT_EQ(a.exit, 0) << a.output;
    EXPECT_EQ(a.response.value("result", -1), 1) << "the answer goes out before the wait";
    ASSERT_TRUE(wait_for_log(box_, "restart (server change): waiting while the bike is on and moving, at most 2 min", 20s))
        << lines_with(service_log(box_), "restart (") << lines_with(world_.launcher().output(), "velora-launcher");
    // Taken when the log line is seen, a little after the box began to wait, so the measured time
    // can fall short of the full 12 s.
    const auto waiting_since = std::chrono::steady_clock::now();

    std::this_thread::sleep_for(2s);  // 20 device seconds of riding
    EXPECT_EQ(world_.launcher().count("module reboot"), 0u) << "no restart while riding";
    if (ride_ends) {
        world_.ctl({"bike-ride", "off"});
        world_.ctl({"motion-park"});
    }
    ASSERT_TRUE(world_.launcher().wait_for("velora-launcher: module reboot; starting the service again", 30s))
        << world_.launcher().output().substr(0, 3000);
    const auto waited = std::chrono::steady_clock::now() - waiting_since;
    const std::string log = service_log(box_);
    if (ride_ends) {
        EXPECT_NE(log.find("restart (server change): the ride has ended after"), std::string::npos) << log.substr(0, 3000);
        // The ride stops after about 2 s, so a restart within 10 s cannot have come from the 12 s
        // bound.
        EXPECT_LT(waited, 10s) << "the bound was not needed";
    } else {
        EXPECT_NE(log.find("restart (server change): still riding after 2 min; restarting anyway"), std::string::npos)
            << log.substr(0, 3000);
        // 10 s instead of 12 leaves room for the late start of the measurement.
        EXPECT_GE(waited, 10s) << "not before the bound";
    }
    EXPECT_TRUE(eventually([&] { return body_of(cloud_cmd(world_.broker(), imei_, {"echo", "5A"}, 2)) == "5A"; }, 60s));
}

INSTANTIATE_TEST_SUITE_P(Rides, SafeRestart, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("ThatEnd") : std::string("ThatNeverEnd"); });
