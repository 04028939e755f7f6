// Board backend: the real paths, shell, power calls and clock of the module.
#include <sys/reboot.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

// Hands the platform calls straight to libc and the kernel: paths and commands pass through
// unchanged, and device time is system time, so the scale is 1 and durations need no conversion.
// The SysRq and modem hooks do nothing here and return to their caller.
const std::string& sandbox_root() {
    static const std::string none;
    return none;
}

bool environment_ready() { return true; }

std::string target_path(std::string_view box_path) { return std::string(box_path); }

FILE* shell_popen(const char* command) { return command ? popen(command, "r") : nullptr; }
int shell_pclose(FILE* stream) { return stream ? pclose(stream) : -1; }
// Null is caught first because system(nullptr) would only ask whether a shell exists.
int shell_system(const char* command) { return command ? system(command) : -1; }

void kernel_reboot() { ::reboot(RB_AUTOBOOT); }
void sysrq_reboot_written() {}
void modem_reset_sent() {}
void modem_poweroff_sent() {}
void service_reload() {
    fflush(nullptr);
    _exit(kExitReload);
}

namespace clock {

double scale() { return 1.0; }
time_t now() { return time(nullptr); }
timeval wall() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}
bool set_wall(time_t seconds) {
    timeval tv{seconds, 0};
    return settimeofday(&tv, nullptr) == 0;
}
bool local(time_t t, tm* out) { return out && localtime_r(&t, out) != nullptr; }
uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened before the multiplication; in 32 signed bits the product would overflow
    // after about 24.8 days.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1'000'000);
}
void sleep_s(unsigned seconds) { sleep(seconds); }
void sleep_ms(unsigned milliseconds) { usleep(milliseconds * 1000); }
std::chrono::nanoseconds host_duration(std::chrono::nanoseconds device) { return device; }
int cond_timedwait_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned milliseconds) {
    timespec ts{};
    // The deadline is absolute on CLOCK_REALTIME, the default clock of a condition variable; one
    // set to another clock would misread it.
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ns = ts.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1'000'000;
    // Carries whole seconds, since tv_nsec must stay below 1,000,000,000: 1500 ms from 900,000,000
    // ns gives 1,400,000,000, so two seconds are added and 400,000,000 ns remain.
    ts.tv_sec += milliseconds / 1000 + ns / 1'000'000'000;
    ts.tv_nsec = ns % 1'000'000'000;
    return pthread_cond_timedwait(cond, mutex, &ts);
}
void reset_for_test(double, time_t) {}

}  // namespace clock

namespace {
// With this backend in the program, support/ maps paths and reads the clock through it from the start.
[[maybe_unused]] const bool support_sink_installed = (install_support_sink(), true);
}  // namespace

}  // namespace platform
