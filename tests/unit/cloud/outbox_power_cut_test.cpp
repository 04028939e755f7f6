// Power cuts of the outbox: a writer killed at any moment leaves a file that loads, every record in
// it whole, none twice, and every event whose post had returned still there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cloud/outbox.h"
#include "cloud/outbox_file.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "service/iot_common.h"

namespace fs = std::filesystem;
using velora_test::Sandbox;

namespace {

constexpr unsigned kEmptyEvery = 4;  // every 4th round the broker acknowledges all: the store empties
const std::string kEvtTopic = make_topic(TopicKind::EVT_DATA, "861234567890123");
const std::string kTidyTopic = make_topic(TopicKind::TIDY_DATA, "861234567890123");

std::string payload_of(unsigned i) {
    char buf[32];
    snprintf(buf, sizeof buf, "0100%08X0100000000", i);
    return buf;
}
// The round number a payload carries; 0 for none of ours.
unsigned round_of(const std::string& p) {
    if (p.size() != 22 || !p.starts_with("0100")) return 0;
    return static_cast<unsigned>(std::stoul(p.substr(4, 8), nullptr, 16));
}

int no_post(const char*, const char*, int) { return 0; }
const iot_dev_t kTable = [] {
    iot_dev_t t{};
    t.mqtt_post = no_post;
    return t;
}();

// Rounds from `start` on until killed: one event (on flash when the post returns), two tidy records
// (batched), and on every kEmptyEvery-th round the acknowledgement of everything. After each whole
// round its number goes to `ack`; a 0 first, once loaded.
[[noreturn]] void writer(int ack, unsigned start) {
    if (!iniFileLoad(kSettingsPath)) _exit(3);
    dev_opencpu_register(&kTable);
    outbox_manual_for_test();
    init_outbox();
    const unsigned ready = 0;
    if (write(ack, &ready, sizeof ready) != sizeof ready) _exit(5);
    uint64_t seq = 0;  // a fresh store numbers from 1
    uint64_t first_unacked = 1;
    const std::string tidy(84, '0');
    for (unsigned g = start;; ++g) {
        const std::string p = payload_of(g);
        if (outbox_post(OutboxKind::EVENT, kEvtTopic.c_str(), p.c_str(), static_cast<int>(p.size()), false) != 1) _exit(4);
        ++seq;
        for (int i = 0; i < 2; ++i) {
            outbox_post(OutboxKind::TIDY, kTidyTopic.c_str(), tidy.c_str(), static_cast<int>(tidy.size()), false);
            ++seq;
        }
        if (g % kEmptyEvery == 0) {
            for (; first_unacked <= seq; ++first_unacked) outbox_acked(first_unacked);
            outbox_step();  // an emptied store is written at once
        }
        if (write(ack, &g, sizeof g) != sizeof g) _exit(5);
    }
}

struct CutResult {
    bool killed;
    int status;
    unsigned acked;  // the last whole round, 0 for none
};

// Forks a writer from `start` and kills it `after_us` after it is ready.
CutResult cut(unsigned start, long after_us) {
    int ack[2];
    if (pipe(ack) != 0) abort();
    const pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        close(ack[0]);
        writer(ack[1], start);
    }
    close(ack[1]);
    unsigned ready = 1;
    if (read(ack[0], &ready, sizeof ready) == sizeof ready && ready == 0) {
        const timespec pause{after_us / 1000000, (after_us % 1000000) * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    CutResult r{};
    waitpid(pid, &r.status, 0);
    r.killed = WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL;
    unsigned g;
    while (read(ack[0], &g, sizeof g) == sizeof g) r.acked = g;
    close(ack[0]);
    return r;
}

// What a cut left, against the rule: loads whole; no record twice; every event of the rounds since
// the store last emptied that the writer saw done is there; nothing newer than the round under way.
std::string check(const Sandbox& sb, unsigned start, unsigned acked) {
    if (acked < start) acked = start - 1;  // no round done
    if (!sb.exists(kOutboxPath)) {
        const bool may_be_empty = acked < start || acked % kEmptyEvery == 0 || (acked + 1) % kEmptyEvery == 0;
        return may_be_empty ? "" : "no file after round " + std::to_string(acked);
    }
    const std::string text = sb.read(kOutboxPath);
    const OutboxDecoded d = outbox_decode(std::vector<uint8_t>(text.begin(), text.end()));
    if (d.result != OutboxLoad::WHOLE) return "the file does not load whole";
    std::set<unsigned> events;
    std::set<uint64_t> seqs;
    for (const OutboxRecord& r : d.records) {
        if (!seqs.insert(r.seq).second) return "a record twice";
        if (r.kind != OutboxKind::EVENT) continue;
        const unsigned g = round_of(r.payload);
        if (g < start || g > acked + 1) return "an event of round " + std::to_string(g) + " after round " + std::to_string(acked);
        if (!events.insert(g).second) return "an event twice";
    }
    const bool emptying = (acked + 1) % kEmptyEvery == 0 && events.empty();  // cut while the next round emptied it
    const unsigned since = std::max(start, acked - acked % kEmptyEvery + 1);
    for (unsigned g = since; g <= acked && !emptying; ++g)
        if (!events.count(g)) return "the event of round " + std::to_string(g) + " is lost";
    return "";
}

}  // namespace

TEST(OutboxPowerCut, RandomKillsLeaveAStoreThatLoadsWithNothingLostOrDoubled) {
    if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    Sandbox sb;
    sb.write("/iot/conf/iot.ini", "[IotCfg]\n");
    platform::clock::reset_for_test(1, 1700000000);
    const char* wanted = getenv("VELORA_POWER_CUTS");
    const int kCuts = wanted && atoi(wanted) > 0 ? atoi(wanted) : 2000;
    std::mt19937 rng(20261219);
    std::uniform_int_distribution<long> cut_after_us(0, 3000);
    unsigned start = 1;
    int inside = 0;
    for (int c = 0; c < kCuts; ++c) {
        fs::remove(sb.path(kOutboxPath));
        const CutResult r = cut(start, cut_after_us(rng));
        ASSERT_TRUE(r.killed) << "the writer ended by itself, status " << r.status;
        const std::string why = check(sb, start, r.acked);
        ASSERT_EQ(why, "") << "cut " << c << " (rounds " << start << " to " << r.acked << ")";
        inside += r.acked >= start;
        start = std::max(start, r.acked + 2);
    }
    EXPECT_GT(inside, kCuts / 2) << "most cuts fell after some rounds";
}

namespace {

// Runs one change under strace, killed at the `when`-th call of `syscall` (0: not killed). The wait status.
int run_cut(const std::string& root, const std::vector<std::string>& change, const std::string& syscall, int when) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // LeakSanitizer cannot run under a tracer
        freopen("/dev/null", "w", stdout);
        std::vector<std::string> args{"strace", "-qq", "-f", "-o", "/dev/null"};
        if (when > 0) {
            args.insert(args.end(), {"-e", "trace=" + syscall, "-e", "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(when)});
        }
        args.push_back(VELORA_OUTBOX_CHANGE);
        args.push_back(root);
        args.insert(args.end(), change.begin(), change.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("strace", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The event rounds the file holds, in file order; nullopt when it does not load whole.
std::optional<std::vector<unsigned>> events_in(const Sandbox& sb) {
    if (!sb.exists(kOutboxPath)) return std::vector<unsigned>{};
    const std::string text = sb.read(kOutboxPath);
    const OutboxDecoded d = outbox_decode(std::vector<uint8_t>(text.begin(), text.end()));
    if (d.result != OutboxLoad::WHOLE) return std::nullopt;
    std::vector<unsigned> out;
    for (const auto& r : d.records) out.push_back(round_of(r.payload));
    return out;
}

}  // namespace

// Every file-system call of a change in turn is where the power goes: the store is its old or its
// new content afterwards, whole.
TEST(OutboxPowerCut, EveryFileSystemCallOfAChangeCutInTurn) {
    if (system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace is not allowed)";
    if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    Sandbox sb;
    sb.write("/iot/conf/iot.ini", "[IotCfg]\n");
    const std::vector<OutboxRecord> old_records{{1, OutboxKind::EVENT, kEvtTopic, payload_of(1)},
                                                {2, OutboxKind::EVENT, kEvtTopic, payload_of(2)}};
    const std::vector<uint8_t> old_file = outbox_encode(old_records);
    struct Change {
        const char* name;
        std::vector<std::string> args;
        std::vector<unsigned> after;
    };
    const Change changes[] = {
        {"a new event", {"event", "3"}, {1, 2, 3}},
        {"one acknowledged", {"ack", "1"}, {2}},
        {"all acknowledged", {"ack", "1", "2"}, {}},
    };
    auto reset = [&] { sb.write(kOutboxPath, std::string(old_file.begin(), old_file.end())); };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        reset();
        int status = run_cut(sb.root(), c.args, "", 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change itself fails: " << status;
        ASSERT_EQ(events_in(sb), c.after);
        int cuts = 0;
        for (const char* syscall : {"open", "openat", "write", "fsync", "rename", "unlink"}) {
            for (int when = 1;; ++when) {
                ASSERT_LT(when, 500) << syscall << " never stops being called";
                reset();
                status = run_cut(sb.root(), c.args, syscall, when);
                const auto after = events_in(sb);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                    EXPECT_EQ(after, c.after) << syscall << " " << when;
                    break;
                }
                ++cuts;
                ASSERT_TRUE(after.has_value()) << "cut at " << syscall << " " << when << " left a file that does not load";
                EXPECT_TRUE(*after == (std::vector<unsigned>{1, 2}) || *after == c.after)
                    << "cut at " << syscall << " " << when;
            }
        }
        EXPECT_GT(cuts, 0);
    }
}
