// The one layer that differs between the box and a development host.
// Everything else reaches paths, shell commands, power actions and the clock only through here.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#define VELORA_EXPORT extern "C" __attribute__((visibility("default")))

namespace platform {

// ---- target paths -------------------------------------------------------------------------
// Maps a path as the box knows it ("/iot/conf/iot.ini", "/dev/ttyHSL1", "iot/conf/iot.ini")
// to the path to open here: unchanged on the box, under the sandbox root on a host.
std::string target_path(std::string_view box_path);

// The sandbox root ("" on the box). Read once from VELORA_ROOT.
const std::string& sandbox_root();

// Host: true when VELORA_ROOT names an existing directory; otherwise prints why and returns false.
// The box: always true.
bool environment_ready();

// Exit status of a host service that refused to start outside a sandbox.
inline constexpr int kExitNoSandbox = 78;

// Gives support/ (the logger, MD5 and zip of files) these paths and this clock. Each backend calls it
// when it is loaded, so any program that links the platform has it before its main() runs.
void install_support_sink();

// ---- shell commands -------------------------------------------------------------------------
// popen/pclose/system for the service's own shell commands. On a host each command is checked and
// rewritten first: platform programs run as the recording stubs in <root>/sim/bin, every path is
// mapped under the sandbox, and anything else is refused (nullptr / -1, reason logged).
FILE* shell_popen(const char* command);
int shell_pclose(FILE* stream);
int shell_system(const char* command);

// The rewritten command line a host would run, or "" with the reason when refused. Pure: no I/O.
struct ShellPlan {
    std::string command;               // what /bin/sh runs; empty when refused
    std::string refusal;               // why it was refused
    std::vector<std::string> outputs;  // mapped redirect targets (their folders are made first)
};
ShellPlan plan_shell_command(std::string_view command, std::string_view root);

// ---- power ----------------------------------------------------------------------------------
// Exit statuses of a host service, turned by velora-launcher into actions.
inline constexpr int kExitReload = 0;     // the service ended itself: start it again
inline constexpr int kExitCrash = 1;      // crash handler ran
inline constexpr int kExitReboot = 75;    // module reboot: start again as after a power cycle
inline constexpr int kExitPowerOff = 76;  // module power-off: stop

// Restarts the kernel (reboot(2) with the restart command). On the box it returns only when the
// call failed; on a host it ends the service with kExitReboot.
void kernel_reboot();
// The magic SysRq "b" has been written: on a host that ends the service with kExitReboot.
void sysrq_reboot_written();
// "at+RESET" / "at+Poweroff" has been sent to the modem: on a host the module reboots / powers off.
void modem_reset_sent();
void modem_poweroff_sent();
// The service ends itself to be started again (reload) with kExitReload: stdio flushed, and no static
// object destroyed under the detached threads that still use it, as exit() would.
[[noreturn]] void service_reload();

// ---- clock ----------------------------------------------------------------------------------
// Service time. Setting the clock moves only the service's own offset on a host; VELORA_TIME_SCALE
// (default 1) makes device time run that many times faster than host time, and VELORA_CLOCK_START
// (epoch seconds) starts the wall clock there instead of at the host's time, as a box without a
// battery-backed clock starts at 1970.
namespace clock {
double scale();
time_t now();                    // wall seconds
timeval wall();                  // wall time with microseconds
bool set_wall(time_t seconds);   // sets the wall clock; true on success
bool local(time_t t, tm* out);   // local calendar time
uint64_t monotonic_ms();         // device milliseconds since an arbitrary start
void sleep_s(unsigned seconds);
void sleep_ms(unsigned milliseconds);
// A device duration in host time, for timed waits of std::condition_variable and friends.
std::chrono::nanoseconds host_duration(std::chrono::nanoseconds device);
// pthread_cond_timedwait for a device-time wait; returns its result (0 or ETIMEDOUT).
int cond_timedwait_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned milliseconds);
// Test seam: restart the scale and offset from the environment.
void reset_for_test(double scale, time_t wall_seconds);
}  // namespace clock

}  // namespace platform
