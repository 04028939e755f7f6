// velora-launcher: the box's launcher on a development host. In a child process it loads the image
// named by the library-path file and calls `call_iotmain`; the parent turns the way that child ends
// into the box's behaviour: a module reboot or a reload starts the service again, a power-off stops,
// a crash is reported. Deliberately links nothing of the service: the image it loads is the service.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

// Headers only: their constants and the pure reading rules, nothing that needs the service linked.
#include "config/iot_config.h"
#include "config/libiot_path.h"
#include "platform/platform.h"
#include "support/nuvix_common.h"
#include "update/trial_state.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kEntryPoint = "call_iotmain";
// The factory line is the host's to start: with VELORA_FACTORY_LINE=1 the launcher calls this
// export of the image just before the entry point, as a production host serving a test station does.
constexpr const char* kFactoryLineEnv = "VELORA_FACTORY_LINE";
constexpr const char* kFactoryLineEntry = "init_factory_usart";

// Exit statuses of the child that only the launcher uses (sysexits values, apart from the service's).
constexpr int kExitLoadFailed = 69;  // the image or its entry point could not be loaded
constexpr int kExitReturned = 70;    // call_iotmain came back, which it never should

// Exit statuses of the launcher itself.
constexpr int kLauncherOk = 0;      // power-off, or stopped by SIGINT/SIGTERM
constexpr int kLauncherFailed = 1;  // crash, refusal, load failure
constexpr int kLauncherUsage = 2;

// The backup-battery record as the simulated power manager lays it out, and its size.
constexpr const char* kBackupBatteryRecord = "/sim/power/bak_bat_info";
constexpr size_t kBackupRecordBytes = 6;

constexpr auto kRestartPause = 1s;  // between two starts, so a failing service cannot spin
constexpr auto kStopGrace = 2s;     // after SIGINT, before SIGKILL
constexpr auto kWaitSlice = 100ms;
constexpr auto kQuickRun = 3s;      // a run shorter than this counts towards the restart limit
constexpr int kQuickRunLimit = 5;   // this many quick runs in a row: give up
// An image on trial that has not committed after this many times its bound (device time) is taken
// for hung: the service's own watch gives it up at one bound, so this catches what stopped even that.
constexpr double kTrialHangMargin = 1.5;

struct Launcher {
    std::string root;           // absolute sandbox root
    sigset_t waited{};          // SIGINT, SIGTERM, SIGCHLD: blocked, taken by sigtimedwait
    sigset_t original_mask{};   // restored in the child
};
Launcher launcher;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("velora-launcher: ", stdout);
    vprintf(fmt, ap);
    fputc('\n', stdout);
    va_end(ap);
    fflush(stdout);
}

void usage(FILE* out) {
    fputs("usage: velora-launcher [--root DIR]\n"
          "  Loads the service image named in DIR/iot/conf/libiot.ini (default /iot/lib/libVelora.so)\n"
          "  from the sandbox DIR (default: $VELORA_ROOT) and calls call_iotmain. A module reboot or\n"
          "  reload starts the service again; a power-off ends the launcher with 0; a crash with 1.\n"
          "  SIGINT/SIGTERM stop the service (SIGINT, then SIGKILL after 2 s) and end the launcher with 0.\n"
          "  VELORA_FACTORY_LINE=1 also starts the factory line (init_factory_usart) before each start.\n"
          "  An image on trial (iot/conf/libiot_trial.ini) that crashes, cannot be loaded, ends or hangs is\n"
          "  started again; after 3 starts without a commit the previous image is named and started.\n"
          "  VELORA_LPM=1 also starts the service's sleep cycle (init_lpm) and feeds it the backup-battery\n"
          "  record of DIR/sim/power/bak_bat_info.\n",
          out);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// The box path of the image to load, by the library-path file's reading rules.
std::string library_path() {
    std::array<char, kLibPathMaxRead> bytes{};
    std::array<char, kLibPathMaxRead + 1> path{};
    const std::string file = launcher.root + kLibPathFile;
    FdCloser fd{open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return kDefaultLibPath;
    ssize_t n = read(fd.fd, bytes.data(), bytes.size());
    if (n < 0 || !parse_so_libiot(bytes.data(), static_cast<int>(n), path.data(), static_cast<int>(path.size())) ||
        path[0] == '\0') {
        say("%s holds no usable path; loading %s", kLibPathFile, kDefaultLibPath);
        return kDefaultLibPath;
    }
    return path.data();
}

// Replaces a sandbox file whole (temporary file beside it, synced, renamed over, folder synced), as
// the service replaces its settings: a power cut leaves the old or the new content.
bool replace_file(const std::string& box_path, const std::string& text) {
    const std::string path = launcher.root + box_path;
    const std::string tmp = path + ".launcher-tmp";
    {
        FdCloser fd{open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (fd.fd < 0) return false;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fd.fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        if (fsync(fd.fd) != 0) return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    FdCloser dir{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    return dir.fd >= 0 && fsync(dir.fd) == 0;
}

std::optional<TrialState> read_trial_state() {
    std::array<char, kTrialStateMax + 1> bytes{};
    FdCloser fd{open((launcher.root + kTrialStateFile).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) return std::nullopt;
    const ssize_t n = read(fd.fd, bytes.data(), bytes.size());
    if (n <= 0) return std::nullopt;
    return parse_trial_state({bytes.data(), static_cast<size_t>(n)});
}

double time_scale() {
    const char* v = getenv("VELORA_TIME_SCALE");
    const double scale = v ? strtod(v, nullptr) : 1.0;
    return scale > 0 ? scale : 1.0;
}

// The image about to start, when it is on trial: its state with this start counted.
struct TrialRun {
    bool on_trial = false;
    std::string image;
    SteadyClock::duration hang_after{};
};

// Before every start: counts a start of an image on trial, goes back to the previous image once
// the trial image has had its kTrialStartLimit starts, and finishes a rollback a power cut broke off.
TrialRun prepare_start() {
    TrialRun run;
    std::optional<TrialState> state = read_trial_state();
    if (!state || state->phase == TrialPhase::COMMITTED) return run;
    const std::string lib = library_path();
    if (lib != state->image) return run;  // the setting never named it, or names the previous already
    if (state->phase == TrialPhase::TRIAL && state->starts >= kTrialStartLimit) {
        say("the trial image %s ended %d starts in a row without a commit; going back to %s", state->image.c_str(),
            state->starts, state->previous.c_str());
        state->phase = TrialPhase::ROLLED_BACK;
        state->reason = RollbackReason::BAD_STARTS;
        if (!replace_file(kTrialStateFile, format_trial_state(*state)))
            say("cannot write %s: %s", kTrialStateFile, strerror(errno));
    }
    if (state->phase == TrialPhase::ROLLED_BACK) {
        if (!replace_file(kLibPathFile, state->previous)) say("cannot write %s: %s", kLibPathFile, strerror(errno));
        else say("%s names %s again", kLibPathFile, state->previous.c_str());
        return run;
    }
    ++state->starts;
    if (!replace_file(kTrialStateFile, format_trial_state(*state))) {
        say("cannot count the start in %s: %s", kTrialStateFile, strerror(errno));
    }
    run.on_trial = true;
    run.image = state->image;
    run.hang_after = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(state->bound_s * kTrialHangMargin / time_scale()));
    say("starting %s on trial (start %d of %d)", run.image.c_str(), state->starts, kTrialStartLimit);
    return run;
}

// Whether `run`'s image is still waiting for its commit.
bool still_on_trial(const TrialRun& run) {
    if (!run.on_trial) return false;
    const std::optional<TrialState> state = read_trial_state();
    return state && state->phase != TrialPhase::COMMITTED && state->image == run.image;
}

// The box's host side of the sleep cycle (VELORA_LPM=1): it starts the service's sleep cycle and,
// as the backup-battery supervisor does on the box, keeps the service's backup-battery record equal
// to the one the simulated power manager lays out in the sandbox.
void start_sleep_cycle(void* handle) {
    using InitLpm = int (*)();
    auto init_lpm = reinterpret_cast<InitLpm>(dlsym(handle, "init_lpm"));
    auto* record = static_cast<uint8_t*>(dlsym(handle, "mBakBatInfo"));
    if (!init_lpm || !record) {
        say("VELORA_LPM: the image has no sleep cycle (init_lpm, mBakBatInfo)");
        return;
    }
    const std::string file = launcher.root + kBackupBatteryRecord;
    std::thread([init_lpm, record, file] {
        init_lpm();
        for (;;) {
            std::array<uint8_t, kBackupRecordBytes> bytes{};
            FdCloser fd{open(file.c_str(), O_RDONLY | O_CLOEXEC)};
            if (fd.fd >= 0 && read(fd.fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
                for (size_t i = 0; i < bytes.size(); ++i) __atomic_store_n(&record[i], bytes[i], __ATOMIC_RELAXED);
            std::this_thread::sleep_for(kWaitSlice);
        }
    }).detach();
}

// The child: load the image and become the service. Never returns.
[[noreturn]] void run_service(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // the service must not outlive its launcher
    if (getppid() != parent) _exit(kExitLoadFailed);
    // Dispositions a background start may have left ignored, and the launcher's own SIGCHLD.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &launcher.original_mask, nullptr);

    const std::string box_path = library_path();
    const std::string image = launcher.root + box_path;
    say("loading %s (%s)", box_path.c_str(), image.c_str());
    void* handle = dlopen(image.c_str(), RTLD_NOW);
    if (!handle) {
        say("cannot load %s: %s", image.c_str(), dlerror());
        _exit(kExitLoadFailed);
    }
    using Entry = void (*)(const char*);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kEntryPoint));
    if (!entry) {
        say("%s has no %s: %s", image.c_str(), kEntryPoint, dlerror());
        _exit(kExitLoadFailed);
    }
    if (const char* factory = getenv(kFactoryLineEnv); factory && std::string_view(factory) == "1") {
        using FactoryInit = int (*)();
        auto init = reinterpret_cast<FactoryInit>(dlsym(handle, kFactoryLineEntry));
        if (init)
            say("factory line: %s returned %d", kFactoryLineEntry, init());
        else
            say("factory line: %s has no %s", image.c_str(), kFactoryLineEntry);
    }
    if (const char* lpm = getenv("VELORA_LPM"); lpm && strcmp(lpm, "1") == 0) start_sleep_cycle(handle);
    entry(box_path.c_str());
    say("%s returned", kEntryPoint);
    fflush(nullptr);
    _exit(kExitReturned);
}

// Waits for the next SIGINT/SIGTERM/SIGCHLD up to `slice`; returns the signal or 0.
int next_signal(std::chrono::milliseconds slice) {
    timespec ts{static_cast<time_t>(slice.count() / 1000), static_cast<long>(slice.count() % 1000) * 1'000'000};
    int sig = sigtimedwait(&launcher.waited, nullptr, &ts);
    return sig > 0 ? sig : 0;
}

struct RunResult {
    int status = 0;
    bool stopped = false;  // ended because the launcher was told to stop
    bool hung = false;     // an image on trial killed for not committing in time
};

// Waits for the service; on SIGINT/SIGTERM asks it to stop (SIGINT), then kills it after kStopGrace.
// An image on trial that has not committed by its hang time is killed.
RunResult wait_service(pid_t pid, const TrialRun& trial) {
    RunResult result;
    SteadyClock::time_point kill_at{};
    SteadyClock::time_point hang_at = trial.on_trial ? SteadyClock::now() + trial.hang_after : SteadyClock::time_point::max();
    for (;;) {
        pid_t r = waitpid(pid, &result.status, WNOHANG);
        if (r == pid) return result;
        if (r < 0 && errno != EINTR) {
            say("waitpid failed: %s", strerror(errno));
            result.status = W_EXITCODE(kLauncherFailed, 0);
            return result;
        }
        if (result.stopped && SteadyClock::now() >= kill_at) {
            say("the service did not stop within %lld s; killing it",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count()));
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            return result;
        }
        if (!result.stopped && SteadyClock::now() >= hang_at) {
            hang_at = SteadyClock::time_point::max();
            if (still_on_trial(trial)) {
                say("the trial image %s has not committed in time; stopping it", trial.image.c_str());
                kill(pid, SIGKILL);
                waitpid(pid, &result.status, 0);
                result.hung = true;
                return result;
            }
        }
        int sig = next_signal(kWaitSlice);
        if ((sig == SIGINT || sig == SIGTERM) && !result.stopped) {
            say("%s received; stopping the service (pid %d)", sig == SIGINT ? "SIGINT" : "SIGTERM", pid);
            kill(pid, SIGINT);
            result.stopped = true;
            kill_at = SteadyClock::now() + kStopGrace;
        }
    }
}

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// What the end of one run means: -1 start again, otherwise the launcher's exit status.
int judge(const RunResult& run) {
    const std::string crash_log = launcher.root + kCrashLogPath;
    if (run.stopped) {
        say("stopped");
        return kLauncherOk;
    }
    if (WIFSIGNALED(run.status)) {
        int sig = WTERMSIG(run.status);
        say("the service crashed: killed by signal %d (%s); crash log: %s", sig, signal_name(sig).c_str(),
            crash_log.c_str());
        return kLauncherFailed;
    }
    switch (int code = WEXITSTATUS(run.status)) {
        case platform::kExitReload:
            say("the service reloaded itself; starting it again");
            return -1;
        case platform::kExitReboot:
            say("module reboot; starting the service again");
            return -1;
        case platform::kExitPowerOff:
            say("module power-off; stopping");
            return kLauncherOk;
        case platform::kExitCrash:
            say("the service crashed (exit status %d); crash log: %s", code, crash_log.c_str());
            return kLauncherFailed;
        case platform::kExitNoSandbox:
            say("the service refused to start outside a sandbox (exit status %d); stopping", code);
            return kLauncherFailed;
        case kExitLoadFailed:
            say("the service image could not be loaded; not restarting");
            return kLauncherFailed;
        default:
            say("the service ended with unexpected status %d; stopping", code);
            return kLauncherFailed;
    }
}

int supervise() {
    int quick_runs = 0;
    for (int start = 1;; ++start) {
        if (start > 1) {
            auto resume_at = SteadyClock::now() + kRestartPause;
            while (SteadyClock::now() < resume_at) {
                int sig = next_signal(kWaitSlice);
                if (sig == SIGINT || sig == SIGTERM) {
                    say("stopped");
                    return kLauncherOk;
                }
            }
        }
        const TrialRun trial = prepare_start();
        say("starting the service (start %d)", start);
        fflush(nullptr);
        const pid_t parent = getpid();
        const auto began = SteadyClock::now();
        pid_t pid = fork();
        if (pid < 0) {
            say("fork failed: %s", strerror(errno));
            return kLauncherFailed;
        }
        if (pid == 0) run_service(parent);

        const RunResult run = wait_service(pid, trial);
        int verdict = run.hung ? kLauncherFailed : judge(run);
        // An image on trial that fails is started again, its start counted, until it is given up; a
        // committed one keeps the rules above.
        if (verdict == kLauncherFailed && !run.stopped && still_on_trial(trial)) {
            say("the trial image %s ended without a commit; starting again", trial.image.c_str());
            verdict = -1;
        }
        if (verdict >= 0) return verdict;
        quick_runs = SteadyClock::now() - began < kQuickRun ? quick_runs + 1 : 0;
        if (quick_runs >= kQuickRunLimit) {
            say("the service ended %d times in a row within %lld s of its start; giving up", quick_runs,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kQuickRun).count()));
            return kLauncherFailed;
        }
    }
}

// The sandbox root from --root or VELORA_ROOT, made absolute; empty with a message when unusable.
std::string resolve_root(const char* given) {
    const char* raw = given ? given : getenv("VELORA_ROOT");
    if (!raw || !*raw) {
        say("no sandbox: pass --root DIR or set VELORA_ROOT (a host build of the service runs only inside a "
            "sandbox folder made by `velora-sim layout`)");
        return {};
    }
    std::array<char, PATH_MAX> resolved{};
    struct stat st {};
    if (!realpath(raw, resolved.data()) || stat(resolved.data(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        say("sandbox root %s is not a folder", raw);
        return {};
    }
    return resolved.data();
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // the child's service prints through the same stdout

    const char* given = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return kLauncherOk;
        }
        if (arg == "--root" && i + 1 < argc) {
            given = argv[++i];
        } else if (arg.starts_with("--root=")) {
            given = argv[i] + 7;
        } else {
            fprintf(stderr, "velora-launcher: unexpected argument '%s'\n", argv[i]);
            usage(stderr);
            return kLauncherUsage;
        }
    }

    launcher.root = resolve_root(given);
    if (launcher.root.empty()) return kLauncherUsage;
    if (setenv("VELORA_ROOT", launcher.root.c_str(), 1) != 0 || chdir(launcher.root.c_str()) != 0) {
        say("cannot enter the sandbox %s: %s", launcher.root.c_str(), strerror(errno));
        return kLauncherFailed;
    }

    // A handler, so SIGCHLD is queued for sigtimedwait and not discarded as a default-ignored signal.
    signal(SIGCHLD, [](int) {});
    sigemptyset(&launcher.waited);
    sigaddset(&launcher.waited, SIGINT);
    sigaddset(&launcher.waited, SIGTERM);
    sigaddset(&launcher.waited, SIGCHLD);
    sigprocmask(SIG_BLOCK, &launcher.waited, &launcher.original_mask);

    say("sandbox %s", launcher.root.c_str());
    return supervise();
}
