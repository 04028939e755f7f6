// Host backend: the service runs inside a sandbox folder against velora-sim.
// Paths map under VELORA_ROOT, shell commands are checked and rewritten, power actions end the
// process with a status velora-launcher understands, and the clock is the service's own.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/platform.h"
#include "support/nuvix_common.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {
namespace {

// Where a host build without a sandbox sends its files: a folder that cannot exist, so nothing of
// the host is ever opened by mistake.
constexpr const char* kNoSandbox = "/nonexistent/velora-no-sandbox";

std::string read_root() {
    const char* env = getenv("VELORA_ROOT");
    if (!env || !*env) return {};
    std::string root = env;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

void report_refusal(const char* command, const std::string& why) {
    printf("%d/%s refused shell command [%s]: %s\n", __LINE__, __func__, command, why.c_str());
    mlog(LOG_ERROR, "%d/%s refused shell command [%s]: %s\n", __LINE__, __func__, command, why.c_str());
}

// Plans the command and makes the folders of its output files, as the box's /proc and /sys have them.
std::string prepare(const char* command) {
    if (!command) return {};
    ShellPlan plan = plan_shell_command(command, sandbox_root());
    if (plan.command.empty()) {
        report_refusal(command, plan.refusal);
        return {};
    }
    for (const auto& file : plan.outputs) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    }
    return plan.command;
}

[[noreturn]] void end_service(int status, const char* why) {
    printf("platform: %s: the service ends with status %d\n", why, status);
    fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the leak check of a normal exit; a report goes where ASAN_OPTIONS says.
    __lsan_do_recoverable_leak_check();
#endif
    _exit(status);
}

}  // namespace

const std::string& sandbox_root() {
    // Never destroyed: detached threads map paths until the process ends.
    static const std::string& root = *new std::string(read_root());
    return root;
}

bool environment_ready() {
    const std::string& root = sandbox_root();
    struct stat st {};
    if (root.empty()) {
        fprintf(stderr,
                "velora: VELORA_ROOT is not set. A host build of the service runs only inside a sandbox folder "
                "(made by `velora-sim layout`); it never touches the host's own /iot, /dev, /proc or /sys.\n");
        return false;
    }
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "velora: VELORA_ROOT=%s is not a folder.\n", root.c_str());
        return false;
    }
    return true;
}

std::string target_path(std::string_view box_path) {
    const std::string& root = sandbox_root();
    std::filesystem::path p = std::filesystem::path("/").append(box_path.begin(), box_path.end());
    return (root.empty() ? std::string(kNoSandbox) : root) + p.lexically_normal().string();
}

FILE* shell_popen(const char* command) {
    std::string planned = prepare(command);
    return planned.empty() ? nullptr : popen(planned.c_str(), "r");
}

int shell_pclose(FILE* stream) { return stream ? pclose(stream) : -1; }

int shell_system(const char* command) {
    std::string planned = prepare(command);
    return planned.empty() ? -1 : system(planned.c_str());
}

void kernel_reboot() { end_service(kExitReboot, "kernel reboot"); }
void sysrq_reboot_written() { end_service(kExitReboot, "SysRq reboot"); }
void modem_reset_sent() { end_service(kExitReboot, "modem reset"); }
void modem_poweroff_sent() { end_service(kExitPowerOff, "modem power-off"); }
void service_reload() { end_service(kExitReload, "reload"); }

namespace clock {
namespace {

int64_t host_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double scale_from_env() {
    const char* env = getenv("VELORA_TIME_SCALE");
    if (!env || !*env) return 1.0;
    char* end = nullptr;
    double v = strtod(env, &end);
    if (end == env || *end || !std::isfinite(v) || v <= 0) {
        fprintf(stderr, "velora: VELORA_TIME_SCALE=%s is not a positive number; using 1\n", env);
        return 1.0;
    }
    return v;
}

int64_t start_from_env() {
    const char* env = getenv("VELORA_CLOCK_START");
    if (!env || !*env) return host_ns(CLOCK_REALTIME);
    char* end = nullptr;
    long long v = strtoll(env, &end, 10);
    if (end == env || *end || v < 0) {
        fprintf(stderr, "velora: VELORA_CLOCK_START=%s is not epoch seconds; using the host's time\n", env);
        return host_ns(CLOCK_REALTIME);
    }
    return static_cast<int64_t>(v) * 1'000'000'000;
}

// Device wall time = wall0 + (host monotonic - mono0) * scale + offset. Lock-free, so the crash
// handler can read it too.
struct Clock {
    std::atomic<double> scale{scale_from_env()};
    std::atomic<int64_t> mono0{host_ns(CLOCK_MONOTONIC)};
    std::atomic<int64_t> wall0{start_from_env()};
    std::atomic<int64_t> offset{0};

    int64_t elapsed_ns() const {
        return static_cast<int64_t>(static_cast<double>(host_ns(CLOCK_MONOTONIC) - mono0.load()) * scale.load());
    }
    int64_t wall_ns() const { return wall0.load() + elapsed_ns() + offset.load(); }
};

Clock& state() {
    static Clock c;
    return c;
}

void host_sleep_ns(int64_t device_ns) {
    auto host = static_cast<int64_t>(static_cast<double>(device_ns) / state().scale.load());
    timespec ts{static_cast<time_t>(host / 1'000'000'000), static_cast<long>(host % 1'000'000'000)};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

}  // namespace

double scale() { return state().scale.load(); }

time_t now() {
    int64_t ns = state().wall_ns();
    return static_cast<time_t>(ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000);
}

timeval wall() {
    int64_t ns = state().wall_ns();
    time_t s = now();
    return timeval{s, static_cast<suseconds_t>((ns - static_cast<int64_t>(s) * 1'000'000'000) / 1000)};
}

bool set_wall(time_t seconds) {
    Clock& c = state();
    c.offset.store(static_cast<int64_t>(seconds) * 1'000'000'000 - (c.wall0.load() + c.elapsed_ns()));
    return true;
}

bool local(time_t t, tm* out) { return out && localtime_r(&t, out) != nullptr; }

uint64_t monotonic_ms() { return static_cast<uint64_t>(state().elapsed_ns() / 1'000'000) + 1000; }

void sleep_s(unsigned seconds) { host_sleep_ns(static_cast<int64_t>(seconds) * 1'000'000'000); }

void sleep_ms(unsigned milliseconds) { host_sleep_ns(static_cast<int64_t>(milliseconds) * 1'000'000); }

std::chrono::nanoseconds host_duration(std::chrono::nanoseconds device) {
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(device.count()) / scale()));
}

int cond_timedwait_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned milliseconds) {
    int64_t deadline = host_ns(CLOCK_REALTIME) + host_duration(std::chrono::milliseconds(milliseconds)).count();
    timespec ts{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
    return pthread_cond_timedwait(cond, mutex, &ts);
}

void reset_for_test(double new_scale, time_t wall_seconds) {
    Clock& c = state();
    c.scale.store(new_scale > 0 ? new_scale : 1.0);
    c.mono0.store(host_ns(CLOCK_MONOTONIC));
    c.wall0.store(static_cast<int64_t>(wall_seconds) * 1'000'000'000);
    c.offset.store(0);
}

}  // namespace clock

namespace {
// With this backend in the program, support/ maps paths and reads the clock through it from the start.
[[maybe_unused]] const bool support_sink_installed = (install_support_sink(), true);
}  // namespace

}  // namespace platform
