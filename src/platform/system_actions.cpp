// System actions: shell commands, reboot / power-off / reload, file checks and platform facts.
#include "platform/system_actions.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"
#include "support/unique_fd.h"

namespace {

using File = UniqueFile;

// A descriptor of 0 or less is treated as a failed open, as the boot-version read expects.
File open_target(const char* box_path, const char* mode) {
    return File(fopen(platform::target_path(box_path).c_str(), mode));
}

constexpr int kAtReplySize = 320;
constexpr int kDiscardSize = 16;
constexpr int kUptimeOutSize = 16;
constexpr int kProcessCmdSize = 64;
constexpr int kProcessOutSize = 16;
constexpr int kSysrqCmdSize = 32;

constexpr const char* kUptimePath = "/proc/uptime";
constexpr const char* kBootVersionPath = "/proc/boot_version";
constexpr const char* kMtd0Path = "/dev/mtd0";
constexpr const char* kOnReasonPath = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason";
constexpr const char* kOffReasonPath = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason";

constexpr const char* kAtReset = "at+RESET\r\n";
constexpr const char* kAtPoweroff = "at+Poweroff\r\n";

constexpr unsigned kRebootDelayS = 5;
constexpr unsigned kRebootSysDelayS = 2;
constexpr unsigned kPoweroffRepeatS = 10;
constexpr unsigned kReloadDelayS = 5;

// Twenty characters and a terminator: copying the whole array ends the text, and size() - 1 gives
// its length, 20.
constexpr std::array<char, 21> kDefaultBootVersion{"RX820-V0000-20190909"};
// get_bootversion takes its caller's buffer to be this long, so the caller must supply at least 24
// bytes.
constexpr int kBootVersionSize = 24;
constexpr int kBootVersionMinRead = 10;  // a shorter read is not a real version text

constexpr long kSblOffset = 0x3838;
constexpr size_t kSblReadSize = 32;
constexpr std::array<uint8_t, 16> kSblV1Signature{0x38, 0x67, 0x08, 0x72, 0xE6, 0xF8, 0xBB, 0xFA,
                                                  0x00, 0x23, 0xF7, 0x3C, 0xAD, 0x72, 0x97, 0xE4};
constexpr std::array<char, 21> kSblV1{"RX820-sblV1-20211220"};
constexpr std::array<char, 21> kSblV0{"RX820-sblV0-20190909"};

constexpr size_t kReasonReadSize = 8;

struct SystemState {
    std::atomic<int> sys_reboot_flag{0};
    std::atomic<int64_t> up_time{0};
};
SystemState g_sys;

// The delayed actions run detached so the caller can finish (e.g. publish its answer) first.
void start_detached(const char* name, void* (*body)(void*)) {
    // The function pointer is captured by value, so nothing of the caller's stack is used once it
    // has returned. A thread that can't be started is only logged: the action doesn't happen, and
    // the caller isn't told.
    if (start_detached_service_thread(name, [body] { body(nullptr); }) != 0)
        mlog(LOG_ERROR, "%d/%s pthread_create fail!\n", __LINE__, __func__);
}

void* reboot_system_thread(void*) {
    platform::clock::sleep_s(kRebootDelayS);
    // Flushes written file data first, because a kernel restart doesn't wait for the page cache.
    sync();
    platform::kernel_reboot();
    // Still here: the kernel refused, fall back to a modem reset.
    set_reboot_flag();
    std::array<char, kAtReplySize> reply{};
    printf("......at+RESET........\r");
    system_exec_at(kAtReset, reply.data(), static_cast<int>(reply.size()));
    platform::modem_reset_sent();
    return nullptr;
}

// The shorter form of the delayed restart: two seconds instead of five, with no modem reset and no
// reboot flag if the kernel call comes back.
void* reboot_sys_thread(void*) {
    platform::clock::sleep_s(kRebootSysDelayS);
    sync();
    platform::kernel_reboot();
    return nullptr;
}

// Waits before each command, so the first power-off goes out after ten seconds and is repeated
// every ten until the module loses power. The loop has no exit.
void* poweroff_system_thread(void*) {
    std::array<char, kAtReplySize> reply{};
    for (;;) {
        platform::clock::sleep_s(kPoweroffRepeatS);
        system_exec_at(kAtPoweroff, reply.data(), static_cast<int>(reply.size()));
        printf("......at+Poweroff........\r");
        platform::modem_poweroff_sent();
    }
    return nullptr;
}

// The verb runs at once and the reload follows five seconds later. The body ends without a return
// value, so it relies on service_reload not coming back.
void* reload_app_thread(void*) {
    system_execute_command("force_reboot_bt");
    platform::clock::sleep_s(kReloadDelayS);
    platform::service_reload();
}

// Reads up to kReasonReadSize bytes of a reason file as a decimal number.
int read_reason(const char* box_path) {
    File f = open_target(box_path, "r");
    if (!f) return -1;
    // One byte more than is read, and zeroed, so atoi finds a terminator even after a full 8-byte
    // read. The result is -1 if the file can't be opened, and 0 if it is empty or doesn't start
    // with a number.
    std::array<char, kReasonReadSize + 1> buf{};
    if (fread(buf.data(), 1, kReasonReadSize, f.get()) == 0) return 0;
    return atoi(buf.data());
}

// Returns 1 only when something was really removed: a null path, a missing file and a failed
// removal all give 0. The flag only decides whether success is printed.
int remove_existing(const char* path, bool report_success) {
    if (path == nullptr) return 0;
    const std::string target = platform::target_path(path);
    if (access(target.c_str(), F_OK) != 0) {
        printf("%d/%s:%s does not exist!\n", __LINE__, __func__, path);
        return 0;
    }
    if (remove(target.c_str()) != 0) {
        printf("%d/%s:%s delete failed!\n", __LINE__, __func__, path);
        return 0;
    }
    if (report_success) printf("%s delete OK!\n", path);
    return 1;
}

}  // namespace

Upcall<int(const char*, char*, int)> system_exec_at;
Upcall<int(const char*)> system_execute_command;

// ---- shell commands -----------------------------------------------------------------------------

int execute_cmd(const char* cmd, int* status, char* out, int size) {
    FILE* fp = platform::shell_popen(cmd);
    if (fp == nullptr) {
        printf("%d/%s popen fail!\n", __LINE__, __func__);
        return -1;
    }
    // At most size - 1 characters reach the caller, because the last byte is overwritten with a
    // terminator: a 16-byte buffer carries 15. The buffer is zeroed first, so shorter output ends
    // where the command's text ended.
    if (out != nullptr && size > 0) {
        std::span<char> buf(out, static_cast<size_t>(size));
        std::fill(buf.begin(), buf.end(), '\0');
        fread(buf.data(), 1, buf.size(), fp);
        buf.back() = '\0';
    } else {
        std::array<char, kDiscardSize> discard{};
        fread(discard.data(), 1, discard.size(), fp);
    }
    // The stream's error state must be taken before shell_pclose, since the stream can't be used
    // afterwards.
    const bool read_failed = ferror(fp) != 0;
    const int wait_status = platform::shell_pclose(fp);
    if (read_failed || wait_status == -1) return -1;
    // This is the raw wait status, not the exit code: a command that exits with 1 stores 256 here.
    // On failure the caller's variable keeps its old value.
    if (status != nullptr) *status = wait_status;
    return 0;
}

namespace {
// Turns execute_cmd's convention round: that one returns 0 for a command that ran, this one
// returns 1 only if it ran and also exited with 0.
int run_checked(const char* cmd, char* out, int size) {
    int status = 0;
    const int ret = execute_cmd(cmd, &status, out, size);
    if (ret != 0) {
        printf("%d/%s exec_cmd fail, cmd:%s,ret:%d\n", __LINE__, __func__, cmd, ret);
        return 0;
    }
    // The low seven bits hold the signal that ended the shell and the next byte its exit code. For
    // exit code 2 the status is 512: 512 & 0x7f is 0, but 512 >> 8 is 2, so the command counts as
    // failed.
    if ((status & 0x7f) != 0 || ((status >> 8) & 0xff) != 0) {
        printf("%d/%s shell cmd fail, cmd:%s,status:%d\n", __LINE__, __func__, cmd, status);
        return 0;
    }
    return 1;
}
}  // namespace

int execute_cmd_ignore_output(const char* cmd) { return run_checked(cmd, nullptr, 0); }

int execute_cmd_with_output(const char* cmd, char* out, int size) { return run_checked(cmd, out, size); }

// ---- reboot, power-off, reload ------------------------------------------------------------------

void reboot_system_now() {
    console_flush();  // the service may end under a batch
    sync();
    // If this call comes back, the restart is asked of the modem over the AT channel instead.
    // Unlike the delayed thread, this path doesn't set the reboot flag.
    platform::kernel_reboot();
    std::array<char, kAtReplySize> reply{};
    system_exec_at(kAtReset, reply.data(), static_cast<int>(reply.size()));
    platform::modem_reset_sent();
}

void reboot_system() { start_detached("reboot", reboot_system_thread); }

namespace {

constexpr unsigned kSafeStepMs = 100;  // the motion thread marks movement ten times a second
constexpr uint64_t kMsPerMinute = 60'000;

// Only the pointer is kept, so the guard it points to must stay valid as long as a restart may
// still consult it. Atomic because the waiting thread reads it while another may install it.
std::atomic<const restart_guard_t*> restart_guard{nullptr};
// Set by the first request that has to wait; requests that find it set return without starting a
// second thread.
std::atomic<bool> restart_waiting{false};

// Sleeps for the delay, then asks the guard every 100 ms until the bike is no longer ridden or the
// bound has passed, and restarts in either case. Without a guard it restarts straight after the
// delay. It takes the reason by value because it runs after the requester has returned.
void wait_then_restart(std::string why, unsigned delay_s) {
    platform::clock::sleep_s(delay_s);
    const restart_guard_t* guard = restart_guard.load();
    if (guard) {
        const uint64_t start = platform::clock::monotonic_ms();
        // Read once, so a bound changed during the wait has no effect on it. The cast comes before
        // the multiplication to keep it in 64 bits: 30 minutes become 1,800,000 ms.
        const uint64_t bound_ms = static_cast<uint64_t>(guard->bound_minutes()) * kMsPerMinute;
        const uint64_t quiet_ms = uint64_t{kRideQuietS} * 1000;
        uint64_t last_move = 0;
        bool moved = false;
        bool waited = false;
        for (;;) {
            const uint64_t now = platform::clock::monotonic_ms();
            const bool on = guard->bike_on() == 1;
            if (on && guard->moving() == 1) {
                last_move = now;
                moved = true;
            }
            // Each sighting of movement extends the ride by 20 s. With the last one at 50.0 s, the
            // bike still counts as ridden at 69.9 s (19,900 < 20,000) and no longer at 70.0 s.
            // Switching the power off ends the ride at once.
            const bool ridden = on && moved && now - last_move < quiet_ms;
            // The motion thread sees a ride's movement now and then, as the road's grade changes: a
            // bike that is on is watched for one quiet window before it is taken for one at rest.
            const bool looking = on && !moved && now - start < quiet_ms;
            // This comes before the bound is tested, so the first look may run its full 20 s
            // whatever the bound is. A bike that is on but never moves drops out of it at 20,000
            // ms and restarts with the "power on" message.
            if (looking) {
                platform::clock::sleep_ms(kSafeStepMs);
                continue;
            }
            if (!ridden) {
                if (waited)
                    mlog(LOG_DEBUG, "restart (%s): the ride has ended after %llu s; restarting\r\n", why.c_str(),
                         static_cast<unsigned long long>((now - start) / 1000));
                else
                    mlog(LOG_DEBUG, "restart (%s): the bike is not ridden (power %s); restarting\r\n", why.c_str(),
                         on ? "on" : "off");
                break;
            }
            // Reached only while the bike is ridden; it keeps an endless ride, or a movement flag
            // that stays set, from putting the restart off for good.
            if (now - start >= bound_ms) {
                mlog(LOG_ERROR, "restart (%s): still riding after %llu min; restarting anyway\r\n", why.c_str(),
                     static_cast<unsigned long long>(bound_ms / kMsPerMinute));
                break;
            }
            if (!waited) {
                waited = true;
                mlog(LOG_DEBUG, "restart (%s): waiting while the bike is on and moving, at most %llu min\r\n",
                     why.c_str(), static_cast<unsigned long long>(bound_ms / kMsPerMinute));
            }
            platform::clock::sleep_ms(kSafeStepMs);
        }
    }
    reboot_system_now();
}

}  // namespace

void set_restart_guard(const restart_guard_t* guard) { restart_guard.store(guard); }

void reboot_system_when_safe(const char* why, unsigned delay_s) {
    const std::string reason = why ? why : "?";
    // Nothing to wait for: the restart is made here and now, as the caller always had it.
    const restart_guard_t* guard = restart_guard.load();
    // This path doesn't look at restart_waiting, so it restarts at once even while another request
    // is still waiting.
    if (delay_s == 0 && (!guard || guard->bike_on() != 1)) {
        if (guard) mlog(LOG_DEBUG, "restart (%s): the bike is not ridden (power off); restarting\r\n", reason.c_str());
        reboot_system_now();
        return;
    }
    // Test and set are one step, so two requests arriving together can't both start a thread. A
    // request that joins loses its own reason and delay: after one with 60 s, a second with 5 s
    // still waits for the first.
    if (restart_waiting.exchange(true)) {
        mlog(LOG_DEBUG, "restart (%s): joins the restart already waiting\r\n", reason.c_str());
        return;
    }
    start_detached_service_thread("safe-restart", [reason, delay_s] { wait_then_restart(reason, delay_s); });
}

void reboot_sys() { start_detached("reboot-sys", reboot_sys_thread); }

int reboot_system_immediately() {
    std::array<char, kSysrqCmdSize> cmd{};
    // The kernel takes 1 as "all sysrq functions allowed"; without it the trigger letters below
    // may be refused.
    snprintf(cmd.data(), cmd.size(), "echo %s > /proc/sys/kernel/sysrq", "1");
    if (!execute_cmd_ignore_output(cmd.data())) {
        mlog(LOG_ERROR, "%d/%s wirte sysrq error\r\n", __LINE__, __func__);
        return 0;
    }
    // Sync, remount read-only, then boot. The order matters because "b" restarts at once, without
    // flushing or unmounting anything itself. A failed write ends the sequence, so "b" isn't sent
    // after a failed "s" or "u".
    for (const char* key : {"s", "u", "b"}) {
        snprintf(cmd.data(), cmd.size(), "echo %s > /proc/sysrq-trigger", key);
        if (!execute_cmd_ignore_output(cmd.data())) {
            mlog(LOG_ERROR, "%d/%s write sysrq-trigger error\r\n", __LINE__, __func__);
            return 0;
        }
    }
    platform::sysrq_reboot_written();
    return 1;
}

void poweroff_system() { start_detached("poweroff", poweroff_system_thread); }

// Sends the command once, on the caller's thread; poweroff_system is the form that waits first and
// repeats.
void poweroff_system_now() {
    console_flush();
    sync();
    std::array<char, kAtReplySize> reply{};
    system_exec_at(kAtPoweroff, reply.data(), static_cast<int>(reply.size()));
    printf("......at+Poweroff........\r");
    platform::modem_poweroff_sent();
}

void reload_app() { start_detached("reload", reload_app_thread); }

int set_reboot_flag() {
    int64_t seconds = 0;
    if (!get_system_uptime(&seconds)) {
        mlog(LOG_DEBUG, "%d/%s get system uptime failed.\n", __LINE__, __func__);
        return 0;
    }
    // The time is stored before the flag, so whoever sees the flag set also finds its time. If the
    // uptime can't be read, both stay as they were.
    g_sys.up_time = seconds;
    g_sys.sys_reboot_flag = 1;
    return 1;
}

int get_sys_reboot_flag() { return g_sys.sys_reboot_flag; }

// ---- platform facts -----------------------------------------------------------------------------

int get_system_uptime(int64_t* seconds) {
    std::array<char, 64> cmd{};
    snprintf(cmd.data(), cmd.size(), "cat %s | awk -F ' ' '{print $1}'", kUptimePath);
    std::array<char, kUptimeOutSize> out{};
    if (!execute_cmd_with_output(cmd.data(), out.data(), static_cast<int>(out.size()))) {
        mlog(LOG_ERROR, "%d/%s get system uptime error\r\n", __LINE__, __func__);
        return 0;
    }
    // The first field carries a fraction, and strtoll stops at the point: "12345.67" gives 12345.
    // A null pointer is allowed and only tests whether the uptime can be read.
    if (seconds != nullptr) *seconds = strtoll(out.data(), nullptr, 10);
    return 1;
}

int get_process_id(const char* name) {
    std::array<char, kProcessCmdSize> cmd{};
    // The second grep drops the pipeline's own grep process, whose command line contains the name
    // too.
    snprintf(cmd.data(), cmd.size(), "ps |grep %s | grep -v \"grep\"|awk '{print $1}'", name);
    std::array<char, kProcessOutSize> out{};
    if (!execute_cmd_with_output(cmd.data(), out.data(), static_cast<int>(out.size()))) {
        mlog(LOG_ERROR, "%d/%s get process id error\r\n", __LINE__, __func__);
        return 0;
    }
    return 1;
}

int system_remove_file(const char* path) { return remove_existing(path, true); }

int remove_file(const char* path) { return remove_existing(path, false); }

int check_file_exist(const char* path) {
    if (path == nullptr) return 0;
    return access(platform::target_path(path).c_str(), F_OK) == 0 ? 1 : 0;
}

// Returns 1 for a file with content, meaning its first byte can be read and isn't 0xFF. A null
// path, a zero-length file and a leading 0xFF give 0, and a file that can't be opened gives -1.
int check_file_empty(const char* path) {
    if (path == nullptr) return 0;
    File f = open_target(path, "rb");
    if (!f) return -1;
    uint8_t first = 0;
    if (fread(&first, 1, 1, f.get()) == 1 && first != 0xFF) return 1;
    return 0;
}

int get_bootversion(char* out) {
    if (out == nullptr) return 0;
    std::span<char> buf(out, kBootVersionSize);
    UniqueFd file(open(platform::target_path(kBootVersionPath).c_str(), O_RDONLY));
    if (!file) {
        std::copy(kDefaultBootVersion.begin(), kDefaultBootVersion.end(), buf.begin());
        return static_cast<int>(kDefaultBootVersion.size() - 1);
    }
    const ssize_t n = read(file.get(), buf.data(), buf.size());
    // A failed read returns -1 and so takes the default as well. The default's own terminator, at
    // index 20, hides whatever bytes the short read left behind.
    if (n <= kBootVersionMinRead) {
        std::copy(kDefaultBootVersion.begin(), kDefaultBootVersion.end(), buf.begin());
    } else {
        const auto got = static_cast<size_t>(n);
        // Line ends become terminators, so the text stops at the first one: a 21-byte read ending
        // in a newline returns 20. A full 24-byte read without a line end returns 24 and leaves no
        // terminator, so callers must go by the returned length.
        if (got < buf.size()) buf[got] = '\0';
        for (char& c : buf.first(got))
            if (c == '\r' || c == '\n') c = '\0';
    }
    // Bounded: a full 24-byte read carries no terminator of its own.
    return static_cast<int>(strnlen(buf.data(), buf.size()));
}

int get_sblversion(char* out) {
    File f = open_target(kMtd0Path, "rb+");
    if (!f) {
        mlog(LOG_ERROR, "%d/%s open file failed! fp is null !\n", __LINE__, __func__);
        return 0;
    }
    std::array<uint8_t, kSblReadSize> block{};
    // All 32 bytes must be readable, although only the first 16 are compared below. On failure the
    // caller's buffer isn't touched.
    if (fseek(f.get(), kSblOffset, SEEK_SET) != 0 || fread(block.data(), 1, block.size(), f.get()) < block.size()) {
        mlog(LOG_DEBUG, "[%d] read %s failed\n\n\n", __LINE__, kMtd0Path);
        return 0;
    }
    // Only an exact match selects V1; every other content is reported as V0. The buffer must hold
    // 21 bytes, the text and its terminator, and the return value is 20.
    const bool v1 = std::equal(kSblV1Signature.begin(), kSblV1Signature.end(), block.begin());
    const auto& text = v1 ? kSblV1 : kSblV0;
    std::copy(text.begin(), text.end(), out);
    return static_cast<int>(text.size() - 1);
}

int check_on_reson() { return read_reason(kOnReasonPath); }

int check_off_reson() { return read_reason(kOffReasonPath); }
