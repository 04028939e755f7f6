// Trial of a switched library: the state file's reading rules, the switch that puts an image on
// trial, the commit once online, the rollback at the bound, the report after coming back, the
// backup that waits for a proven image, and the signature file reader.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "world.h"
#include "service/iot_common.h"
#include "update/image_signature.h"
#include "update/trial_state.h"
#include "update/zirko_opencpu.h"
#include "update/zirko_trial.h"

using namespace velora_test;

namespace {

// The two string literals are joined at compile time, so VELORA_TEST_IMAGE_DIR has to be defined
// as a quoted string.
constexpr const char* kEntryOnly = VELORA_TEST_IMAGE_DIR "/libVelora-entry_only.so";

// Each text is parsed, and whatever is taken is written out and parsed once more, so the writer
// may not produce a file the reader refuses.
TEST(TrialStateFile, ReadingRules) {
    // The least a trial needs. It ends in a line feed because the cases append further lines to
    // it.
    const std::string trial = "phase=trial\nimage=/iot/lib/libVeloraEx.so\nprevious=/iot/lib/libVelora.so\n";
    struct Case {
        const char* name;
        std::string text;
        bool taken;
        // The defaults are what a file must read as when it leaves these lines out. Refused cases
        // never reach the comparison and give three values only.
        TrialPhase phase = TrialPhase::COMMITTED;
        int starts = 0;
        int bound = kTrialBoundDefaultS;
    };
    // Most refused cases break one rule of an otherwise good file. A repeated key is refused, not
    // settled by the last value; the path of a slash and 63 letters has 64 characters and is
    // already too long; the last text passes kTrialStateMax by the length of the trial lines.
    const Case cases[] = {
        {"a trial", trial + "starts=2\nbound=180\n", true, TrialPhase::TRIAL, 2, 180},
        {"line ends of CR LF", "phase=trial\r\nimage=/iot/lib/libVeloraEx.so\r\nprevious=/iot/lib/libVelora.so\r\n", true,
         TrialPhase::TRIAL},
        {"unknown keys are passed over", trial + "later=1\n", true, TrialPhase::TRIAL},
        {"committed needs no images", "phase=committed\n", true, TrialPhase::COMMITTED},
        {"rolled back", "phase=rolled_back\nimage=/a/b.so\nprevious=/a/c.so\nreason=1\n", true, TrialPhase::ROLLED_BACK},
        {"empty file", "", false},
        {"no phase", "image=/iot/lib/libVeloraEx.so\n", false},
        {"unknown phase", "phase=maybe\n", false},
        {"trial without previous", "phase=trial\nimage=/iot/lib/libVeloraEx.so\n", false},
        {"trial of the image it goes back to", "phase=trial\nimage=/a.so\nprevious=/a.so\n", false},
        {"repeated key", trial + "starts=1\nstarts=0\n", false},
        {"relative path", "phase=trial\nimage=lib.so\nprevious=/iot/lib/libVelora.so\n", false},
        {"path going up", "phase=trial\nimage=/iot/../etc/x.so\nprevious=/iot/lib/libVelora.so\n", false},
        {"path with a space", "phase=trial\nimage=/iot/lib/a b.so\nprevious=/iot/lib/libVelora.so\n", false},
        {"path too long", "phase=trial\nimage=/" + std::string(63, 'a') + "\nprevious=/iot/lib/libVelora.so\n", false},
        {"negative starts", trial + "starts=-1\n", false},
        {"starts not a number", trial + "starts=2x\n", false},
        {"zero bound", trial + "bound=0\n", false},
        {"unknown reason", trial + "reason=9\n", false},
        {"line without =", trial + "junk\n", false},
        {"larger than read", trial + std::string(kTrialStateMax, '\n'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = parse_trial_state(c.text);
        ASSERT_EQ(s.has_value(), c.taken);
        if (!s) continue;
        EXPECT_EQ(s->phase, c.phase);
        EXPECT_EQ(s->starts, c.starts);
        EXPECT_EQ(s->bound_s, c.bound);
        // A second pass through the writer and the reader must keep the phase, both paths and the
        // reason.
        const auto again = parse_trial_state(format_trial_state(*s));
        ASSERT_TRUE(again.has_value()) << format_trial_state(*s);
        EXPECT_EQ(again->phase, s->phase);
        EXPECT_EQ(again->image, s->image);
        EXPECT_EQ(again->previous, s->previous);
        EXPECT_EQ(again->reason, s->reason);
    }
}

TEST(SignatureFile, ReadingRules) {
    const std::string raw(64, '\x5A');
    std::string hex;
    // Two digits for each byte give 128 characters that stand for the same 64 bytes as raw.
    for (int i = 0; i < 64; ++i) hex += "5a";
    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
        uint8_t every = 0x5A;  // each byte of the signature taken
    };
    // Length alone does not settle a case: the digits with CR LF and the digits with two line
    // feeds are both 130 bytes, yet only the first is taken. A cut to 126 digits would still
    // decode cleanly, but to 63 bytes.
    const Case cases[] = {
        {"64 bytes", raw, true},
        {"hex digits", hex, true},
        {"hex digits and LF", hex + "\n", true},
        {"hex digits and CR LF", hex + "\r\n", true},
        {"upper-case hex", std::string(128, 'A'), true, 0xAA},
        {"empty", "", false},
        {"cut", raw.substr(0, 63), false},
        {"longer", raw + "x", false},
        {"hex cut", hex.substr(0, 126), false},
        {"hex and two line ends", hex + "\n\n", false},
        {"not hex", std::string(128, 'g'), false},
    };
    for (const Case& c : cases) {
        const auto sig = parse_signature({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()});
        EXPECT_EQ(sig.has_value(), c.taken) << c.name;
        if (sig)
            for (uint8_t b : *sig) EXPECT_EQ(b, c.every) << c.name;
    }
}

// The service's side of a trial, with a link the test drives.
std::atomic<int> subscribed{0};
// The trial goes on after start_library_trial has returned while the test body polls these values,
// hence the atomics.
std::atomic<int> reports{0};
// -1 stands for no report so far.
std::atomic<int> reported_reason{-1};
std::atomic<int> restarts{0};
int is_subscribed() { return subscribed.load(); }
// The reason is stored before the count goes up, so a test that has seen the count rise reads the
// reason that belongs to it. The comma operator drops the count and returns 1.
int report(int reason) {
    reported_reason = reason;
    return ++reports, 1;
}
// Only counts, so the test process outlives a rollback and can look at the files it left.
void restart() { ++restarts; }
// The initialisers go by position and must keep the field order of trial_link_t. Static storage
// keeps the pointer good after start_library_trial has returned.
constexpr trial_link_t kLink{is_subscribed, report, restart};

// SetUp leaves the link's values as they are, so a test whose outcome turns on being online sets
// subscribed before it starts the trial.
class LibraryTrial : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(10, 0);  // a bound of 10 device seconds passes in one host second
        box_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=h\nTrialCommitMinutes=3\n");
        // The settings are loaded only after the file is in place, or the three minutes would not
        // be seen.
        ASSERT_EQ(init_iotconfig(), 1);
    }
    // Reads the file anew at each call, so checks in a row see what the trial wrote in between.
    std::optional<TrialState> state() { return parse_trial_state(box_.read(kTrialStateFile)); }
    // Writes raw text instead of using format_trial_state, which lets a test begin from any count
    // of starts and any bound.
    void write_state(const std::string& text) { box_.write(kTrialStateFile, text); }
    Sandbox box_;
};

TEST_F(LibraryTrial, ASwitchPutsTheNewImageOnTrialBeforeTheSettingNamesIt) {
    std::filesystem::create_directories(box_.path("/iot/lib"));
    // A real library is needed here, since switch_library refuses a file that does not export the
    // entry point.
    std::filesystem::copy_file(kEntryOnly, box_.path("/iot/lib/libVeloraEx.so"));
    box_.write("/iot/conf/libiot.ini", "/iot/lib/libVelora.so");
    ASSERT_EQ(switch_library(kLibVeloraEx), 1);
    EXPECT_EQ(box_.read("/iot/conf/libiot.ini"), kLibVeloraEx);
    const auto s = state();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->phase, TrialPhase::TRIAL);
    EXPECT_EQ(s->image, kLibVeloraEx);
    EXPECT_EQ(s->previous, kLibVelora);
    EXPECT_EQ(s->starts, 0);
    // TrialCommitMinutes=3 from SetUp, in seconds: 3 * 60 = 180.
    EXPECT_EQ(s->bound_s, 180);

}

TEST_F(LibraryTrial, OnlineAndAFirstRecordCommitIt) {
    write_state("phase=trial\nimage=/iot/lib/libVeloraEx.so\nprevious=/iot/lib/libVelora.so\nstarts=1\nbound=60\n");
    subscribed = 1;
    start_library_trial(kLibVeloraEx, &kLink);
    // Ends well before the bound of 60, so neither a rollback nor a commit may have happened yet.
    platform::clock::sleep_ms(3000);
    EXPECT_EQ(state()->phase, TrialPhase::TRIAL) << "subscribed, but nothing published yet";
    trial_note_published();
    // Waits for the trial's decision. SAVE lets the backup go ahead, because the image has proven
    // itself.
    ASSERT_EQ(wait_library_committed(), BackupGate::SAVE);
    EXPECT_EQ(state()->phase, TrialPhase::COMMITTED);
    EXPECT_EQ(state()->image, kLibVeloraEx);
    EXPECT_EQ(restarts.load(), 0);
}

TEST_F(LibraryTrial, NotHealthyWithinTheBoundGoesBackAndRestarts) {
    // The setting and the backup flag start at the values a rollback has to undo; otherwise the
    // checks at the end would pass without one.
    box_.write("/iot/conf/libiot.ini", kLibVeloraEx);
    ASSERT_EQ(set_systerm_backup(1), 1);
    write_state("phase=trial\nimage=/iot/lib/libVeloraEx.so\nprevious=/iot/lib/libVelora.so\nstarts=1\nbound=10\n");
    subscribed = 0;
    trial_note_published();  // a record alone is not health
    start_library_trial(kLibVeloraEx, &kLink);
    EXPECT_EQ(wait_library_committed(), BackupGate::DROP);
    // The waiters are let go when the rollback is written; the restart follows it.
    eventually([] { return restarts.load() > 0; }, std::chrono::seconds(10));
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_EQ(box_.read("/iot/conf/libiot.ini"), kLibVelora);
    EXPECT_EQ(state()->phase, TrialPhase::ROLLED_BACK);
    EXPECT_EQ(state()->reason, RollbackReason::NOT_HEALTHY);
    EXPECT_EQ(get_systerm_backup(), 0);
}

TEST_F(LibraryTrial, BackFromARollbackTheCloudIsToldOnceWhenOnline) {
    write_state("phase=rolled_back\nimage=/iot/lib/libVeloraEx.so\nprevious=/iot/lib/libVelora.so\nstarts=3\nreason=1\n");
    subscribed = 0;
    start_library_trial(kLibVelora, &kLink);
    // Leaves time for a report sent too early to show up.
    platform::clock::sleep_ms(3000);
    EXPECT_EQ(reports.load(), 0) << "not before the session is up";
    subscribed = 1;
    eventually([] { return reports.load() > 0; }, std::chrono::seconds(10));
    EXPECT_EQ(reports.load(), 1);
    // Ties the number in the file to the enumerator: reason=1 is read as BAD_STARTS and handed to
    // the link unchanged.
    EXPECT_EQ(reported_reason.load(), static_cast<int>(RollbackReason::BAD_STARTS));
    // The file is rewritten after the report, so it needs a wait of its own.
    eventually([&] { return state()->phase == TrialPhase::COMMITTED; }, std::chrono::seconds(10));
    EXPECT_EQ(state()->phase, TrialPhase::COMMITTED);
    EXPECT_EQ(state()->image, kLibVelora);
    // Time for a second report, which the committed state must prevent.
    platform::clock::sleep_ms(3000);
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(wait_library_committed(), BackupGate::DROP) << "the backup request was the given-up image's";
}

TEST_F(LibraryTrial, TheBackupOfTheImageThatOrderedAnUpgradeWaitsForTheNewOne) {
    // Committed here, and just switched to another image on trial: the request is for that one.
    start_library_trial(kLibVelora, &kLink);
    // Written after the start, so what was true when this image started no longer holds, and the
    // backup has to heed the new trial.
    write_state("phase=trial\nimage=/iot/lib/libVeloraEx.so\nprevious=/iot/lib/libVelora.so\n");
    ASSERT_EQ(set_systerm_backup(1), 1);
    box_.write("/sdcard/iot/bin/velora", "system");
    rk820_recovery_handle_task();
    EXPECT_EQ(get_systerm_backup(), 1) << "left for the new image";
    EXPECT_FALSE(box_.exists("/sim/commands.log"));
}

}  // namespace
