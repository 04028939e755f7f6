// Power cuts: a writer killed with SIGKILL at any moment of a change leaves every file with its old or
// its new content, whole, and no temporary file that outlives the next change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "sandbox.h"
#include "syscall_order.h"
#include "support/nuvix_common.h"

namespace fs = std::filesystem;
using velora_test::read_file;
using velora_test::Sandbox;
using velora_test::SyscallTrace;

namespace {

const std::string kPadding(200, 'x');  // long enough for a message to span more than one small write

// Generation g of every file the writer changes.
std::string host_of(unsigned g) { return "h" + std::to_string(g) + ".example"; }
int port_of(unsigned g) { return 1 + static_cast<int>(g % 60000); }
std::string user_of(unsigned g) { return "u" + std::to_string(g); }
std::string pass_of(unsigned g) { return "p" + std::to_string(g); }
std::string library_of(unsigned g) { return "/iot/lib/libVelora.so." + std::to_string(g); }
std::string identity_of(unsigned g) { return "8986" + std::to_string(g) + ";SN" + std::to_string(g) + ";86410" + std::to_string(g) + ";"; }

// One round of changes; false when one of them failed.
bool change_all(unsigned g) {
    return set_mqtt_broker(host_of(g).c_str(), port_of(g), user_of(g).c_str(), pass_of(g).c_str()) == 1 &&
           set_so_libiot(library_of(g).c_str()) == 1 && rewrite_buf2file(kSnListPath, identity_of(g).c_str()) == 1 &&
           mlog(LOG_DEBUG, "cut %u %s\n", g, kPadding.c_str()) > 0;
}

// Writes rounds from `start` on until it is killed; after each whole round its generation goes to `ack`,
// and a 0 before the first, when it is ready.
[[noreturn]] void writer(int ack, unsigned start) {
    if (!iniFileLoad(kSettingsPath)) _exit(3);
    const unsigned ready = 0;
    if (write(ack, &ready, sizeof ready) != sizeof ready) _exit(5);
    for (unsigned g = start;; ++g) {
        if (!change_all(g)) _exit(4);
        if (write(ack, &g, sizeof g) != sizeof g) _exit(5);
    }
}

// Starts the writers and cuts them, from a process of its own forked while this one is still small:
// a fork copies the page tables of the forking process, and this one's grow with every check.
class Cutter {
public:
    struct Result {
        bool killed;
        int status;
        unsigned acked;  // the last whole round the writer reported, 0 for none
    };

    Cutter() {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) abort();
        pid_ = fork();
        if (pid_ < 0) abort();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            serve(down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    ~Cutter() {
        close(to_);
        close(from_);
        int status;
        waitpid(pid_, &status, 0);
    }

    Result cut(unsigned start, long after_us) {
        const Order order{start, after_us};
        Result r{};
        if (write(to_, &order, sizeof order) != sizeof order || read(from_, &r, sizeof r) != sizeof r) abort();
        return r;
    }

private:
    struct Order {
        unsigned start;
        long after_us;
    };

    [[noreturn]] static void serve(int orders, int results) {
        Order order;
        while (read(orders, &order, sizeof order) == sizeof order) {
            int ack[2];
            if (pipe(ack) != 0) _exit(6);
            const pid_t pid = fork();
            if (pid < 0) _exit(6);
            if (pid == 0) {
                close(ack[0]);
                writer(ack[1], order.start);
            }
            close(ack[1]);
            // The moment of the cut counts from the writer's first change, not from the fork: a fork
            // takes longer than a round in a slow (sanitized) build.
            unsigned ready = 1;
            if (read(ack[0], &ready, sizeof ready) == sizeof ready && ready == 0) {  // else it ended: its status tells
                const timespec pause{order.after_us / 1000000, (order.after_us % 1000000) * 1000};
                nanosleep(&pause, nullptr);
            }
            kill(pid, SIGKILL);
            Result r{};
            waitpid(pid, &r.status, 0);
            r.killed = WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL;
            unsigned g;
            while (read(ack[0], &g, sizeof g) == sizeof g) r.acked = g;
            close(ack[0]);
            if (write(results, &r, sizeof r) != sizeof r) _exit(6);
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

struct Seen {
    bool whole = false;
    unsigned generation = 0;
    std::string why;
};

// The settings file holds one generation in all four broker keys, and nothing cut.
Seen check_settings(const std::string& text) {
    static const std::regex host(R"(\nMqttHost=h(\d+)\.example\n)");
    std::smatch m;
    if (text.empty() || text.back() != '\n' || !std::regex_search(text, m, host)) return {false, 0, "no whole host line"};
    const unsigned g = static_cast<unsigned>(std::stoul(m[1]));
    for (const std::string& line : {"MqttPort=" + std::to_string(port_of(g)), "MqttUserName=" + user_of(g),
                                    "MqttUserPass=" + pass_of(g), std::string("MqttPing=60")})
        if (text.find("\n" + line + "\n") == std::string::npos) return {false, g, "missing " + line};
    return {true, g, ""};
}

Seen check_library(const std::string& text) {
    static const std::regex whole(R"(/iot/lib/libVelora\.so\.(\d+))");
    std::smatch m;
    if (!std::regex_match(text, m, whole)) return {false, 0, "library path: " + text};
    return {true, static_cast<unsigned>(std::stoul(m[1])), ""};
}

Seen check_identity(const std::string& text) {
    static const std::regex whole(R"(8986(\d+);SN(\d+);86410(\d+);)");
    std::smatch m;
    if (!std::regex_match(text, m, whole) || m[1] != m[2] || m[2] != m[3]) return {false, 0, "identity list: " + text};
    return {true, static_cast<unsigned>(std::stoul(m[1])), ""};
}

// Every message of every log file whole, except the one a kill ended inside its write: the kernel
// stops a write for a fatal signal where it crosses a page of the file, so that message can be cut
// short there. Such a fragment is the start of a message, ends on a page boundary of the file, and
// the next message follows it whole.
constexpr size_t kFilePage = 4096;
struct LogCheck {
    std::string error;
    int cut = 0;
};

bool starts_a_message(const std::string& text) {
    static const std::string tag = "IOT-DEBUG-";
    static const std::regex rest(R"(\d*|\d+-( (c(u(t( (\d+( x{0,200})?)?)?)?)?)?)?)");
    if (text.size() <= tag.size()) return tag.starts_with(text);
    return text.starts_with(tag) && std::regex_match(text.substr(tag.size()), rest);
}

LogCheck check_logs(const std::string& root) {
    static const std::regex whole("IOT-DEBUG-\\d+- cut \\d+ " + std::string(200, 'x'));
    LogCheck r;
    for (const auto& e : fs::recursive_directory_iterator(root + "/iot/log")) {
        if (!e.is_regular_file() || e.path().extension() != ".log") continue;
        const std::string text = read_file(e.path().string());
        size_t from = 0;
        for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
            const std::string line = text.substr(from, nl - from);
            if (std::regex_match(line, whole)) continue;
            const size_t next = line.rfind("IOT-DEBUG-");
            if (next != std::string::npos && next > 0 && std::regex_match(line.substr(next), whole) &&
                starts_a_message(line.substr(0, next)) && (from + next) % kFilePage == 0) {
                ++r.cut;
                continue;
            }
            r.error = "damaged message: " + line;
            return r;
        }
        if (from < text.size()) {  // the file ends inside the last writer's message
            if (!starts_a_message(text.substr(from)) || text.size() % kFilePage != 0) {
                r.error = e.path().string() + " ends in a damaged message: " + text.substr(from);
                return r;
            }
            ++r.cut;
        }
    }
    return r;
}

int temp_files(const std::string& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST(PowerCut, RandomKillsLeaveEveryFileOldOrNewAndWhole) {
    // A kill ends the process, not the machine: what a file holds afterwards is what the kernel was
    // given. A memory-backed sandbox gives the same answer without a disk sync per change, so the
    // thousands of cuts take seconds.
    if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    Sandbox sb;
    sb.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=h0.example\nMqttPort=1\nMqttPing=60\nMqttUserName=u0\nMqttUserPass=p0\n");
    sb.write(kSnListPath, identity_of(0));
    sb.write(kLibPathFile, library_of(0));
    mLogInit(LOG_DEBUG, LOG_TYPE_FILE);
    ASSERT_EQ(iniFileLoad(kSettingsPath), 1);

    // Cut moments spread over about three rounds of changes, measured here.
    const auto started = std::chrono::steady_clock::now();
    for (unsigned g = 1; g <= 20; ++g) ASSERT_TRUE(change_all(g));
    const auto round_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count() / 20;
    std::mt19937 rng(20261218);
    std::uniform_int_distribution<long> cut_after_us(0, 3 * std::max<long>(round_us, 50));

    // Two thousand cuts in the ordinary run; VELORA_POWER_CUTS=10000 (or more) for the full proof.
    const char* wanted = getenv("VELORA_POWER_CUTS");
    const int kCuts = wanted && atoi(wanted) > 0 ? atoi(wanted) : 2000;
    Cutter cutter;
    unsigned newest = 20;  // the newest generation seen whole in the files
    int cut_inside_a_change = 0;
    for (int cut = 0; cut < kCuts; ++cut) {
        const Cutter::Result r = cutter.cut(newest + 1, cut_after_us(rng));
        ASSERT_TRUE(r.killed) << "the writer ended by itself, status " << r.status;
        const unsigned acked = r.acked;
        const Seen settings = check_settings(sb.read("/iot/conf/iot.ini"));
        ASSERT_TRUE(settings.whole) << "cut " << cut << ": settings " << settings.why;
        const Seen identity = check_identity(sb.read(kSnListPath));
        ASSERT_TRUE(identity.whole) << "cut " << cut << ": " << identity.why;
        const Seen lib = check_library(sb.read(kLibPathFile));
        ASSERT_TRUE(lib.whole) << "cut " << cut << ": " << lib.why;
        // Old or new: never older than what was there, never behind a round the writer saw done, and
        // in the order of the round (settings, library path, identity list).
        ASSERT_GE(identity.generation, std::max(newest, acked)) << "cut " << cut;
        ASSERT_TRUE(lib.generation == identity.generation || lib.generation == identity.generation + 1) << "cut " << cut;
        ASSERT_TRUE(settings.generation == lib.generation || settings.generation == lib.generation + 1) << "cut " << cut;
        // At most the one temporary file of a change in progress per target.
        const int temps = temp_files(sb.path("/iot/conf"));
        ASSERT_LE(temps, 3) << "cut " << cut;
        cut_inside_a_change += temps > 0;
        newest = identity.generation;
    }
    const LogCheck logs = check_logs(sb.root());
    EXPECT_EQ(logs.error, "");
    EXPECT_LE(logs.cut, kCuts);
    // The cuts fell inside changes and between them, and the writers got on.
    EXPECT_GT(cut_inside_a_change, kCuts / 100);
    EXPECT_GT(newest, 20u + kCuts / 100);

    // The next change of each file clears what a cut left behind.
    ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
    ASSERT_TRUE(change_all(newest + 1));
    EXPECT_EQ(temp_files(sb.path("/iot/conf")), 0);
}

namespace {

// Runs one change under strace, killed at the `when`-th call of `syscall` (0: not killed). The wait status.
int run_cut(const std::string& root, const std::vector<std::string>& change, const std::string& syscall, int when) {
    const pid_t pid = fork();
    if (pid == 0) {
        // LeakSanitizer cannot run under a tracer.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        freopen("/dev/null", "w", stdout);
        std::vector<std::string> args{"strace", "-qq", "-o", "/dev/null"};
        if (when > 0) {
            args.push_back("-e");
            args.push_back("trace=" + syscall);
            args.push_back("-e");
            args.push_back("inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(when));
        }
        args.push_back(VELORA_SETTINGS_CHANGE);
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

}  // namespace

// Every file-system call of a change in turn is where the power goes: each multi-key change is
// wholly old or wholly new afterwards, and the next change clears what the cut left.
TEST(PowerCut, EveryFileSystemCallOfAChangeCutInTurn) {
    if (!SyscallTrace::available()) GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace is not allowed)";
    if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    Sandbox sb;
    const std::string old_settings =
        "[IotCfg]\nMqttHost=old.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=olduser\nMqttUserPass=oldpass\n"
        "MqttOfficialHost=old.example\nMqttOfficialPort=1883\n";
    const std::string old_library = "/iot/lib/libVelora.so";
    struct Change {
        const char* name;
        std::vector<std::string> args;
        const char* file;
    };
    const Change changes[] = {
        {"cloud broker change", {"broker", "new.example", "1884", "newuser", "newpass"}, "/iot/conf/iot.ini"},
        {"phone server change", {"phone-server", "phone.example", "8883"}, "/iot/conf/iot.ini"},
        {"library switch", {"libpath", "/iot/lib/libVeloraEx.so"}, kLibPathFile},
    };
    auto reset = [&] {
        sb.write("/iot/conf/iot.ini", old_settings);
        sb.write(kLibPathFile, old_library);
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        reset();
        const std::string old_content = sb.read(c.file);
        int status = run_cut(sb.root(), c.args, "", 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change itself fails: " << status;
        const std::string new_content = sb.read(c.file);
        ASSERT_NE(new_content, old_content);
        for (const char* syscall : {"open", "openat", "write", "fsync", "rename", "unlink"}) {
            int cuts = 0;
            for (int when = 1;; ++when) {
                ASSERT_LT(when, 500) << syscall << " never stops being called";
                reset();
                status = run_cut(sb.root(), c.args, syscall, when);
                const std::string after = sb.read(c.file);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                    EXPECT_EQ(after, new_content) << syscall << " " << when;
                    break;  // the change ran past its last such call
                }
                ++cuts;
                EXPECT_TRUE(after == old_content || after == new_content)
                    << "cut at " << syscall << " " << when << " left:\n" << after;
                // The next change completes and leaves no temporary file.
                status = run_cut(sb.root(), c.args, "", 0);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                EXPECT_EQ(sb.read(c.file), new_content);
                EXPECT_EQ(temp_files(sb.path("/iot/conf")), 0) << "after a cut at " << syscall << " " << when;
            }
            if (std::string_view(syscall) == "rename" || std::string_view(syscall) == "fsync") {
                EXPECT_GT(cuts, 0) << "no " << syscall << " was cut: the change does not call it";
            }
        }
    }
}

// A kill cannot show a missing sync (the page cache outlives the process), the order of the calls
// can: every change writes a new file beside the old, syncs it, renames it over and syncs the folder.
TEST(PowerCut, EveryChangeSyncsTheNewFileBeforeItsRenameAndTheFolderAfter) {
    if (!SyscallTrace::available()) GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace is not allowed)";
    Sandbox sb;
    struct Change {
        const char* name;
        std::vector<std::string> args;
        const char* file;
    };
    const Change changes[] = {
        {"cloud broker change", {"broker", "new.example", "1884", "newuser", "newpass"}, "/iot/conf/iot.ini"},
        {"phone server change", {"phone-server", "phone.example", "8883"}, "/iot/conf/iot.ini"},
        {"library switch", {"libpath", "/iot/lib/libVeloraEx.so"}, kLibPathFile},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        sb.write("/iot/conf/iot.ini",
                 "[IotCfg]\nMqttHost=old.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n");
        sb.write(kLibPathFile, "/iot/lib/libVelora.so");
        const std::string old_content = sb.read(c.file);
        std::vector<std::string> argv{VELORA_SETTINGS_CHANGE, sb.root()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string error;
        const auto trace = SyscallTrace::run(argv, {}, &error);
        ASSERT_TRUE(trace) << error;
        ASSERT_TRUE(WIFEXITED(trace->status()) && WEXITSTATUS(trace->status()) == 0) << "status " << trace->status();
        ASSERT_NE(sb.read(c.file), old_content) << "the change was not made";
        EXPECT_EQ(trace->check_replaced(sb.path(c.file)), "");
    }
}
