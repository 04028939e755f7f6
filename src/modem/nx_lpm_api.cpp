#include "modem/nx_lpm_api.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "modem/platform/nx_log/src/nx_log.h"
#include "platform/platform.h"
#include "support/service_thread.h"

namespace {

constexpr mode_t kFifoMode = 0777;
constexpr size_t kMonitorStack = 1024 * 1024;
constexpr unsigned kSelectWaitMs = 3000;
constexpr size_t kEventBytes = 4;

constexpr std::array<std::string_view, 7> kEventNames = {
    "",
    "NX_MDM_WAKEUP_NEW_SMS",
    "NX_MDM_VOICE_NEW_CALL",
    "NX_MDM_VOICE_CALL_END",
    "NX_MDM_MCU_GPIO_SUSPEND",
    "NX_MDM_MCU_GPIO_RESUME",
    "NX_MDM_RTC_ALARM",
};

#if VELORA_BOARD_BOX
constexpr clockid_t kTimerClock = CLOCK_BOOTTIME_ALARM;
#else
constexpr clockid_t kTimerClock = CLOCK_MONOTONIC;
#endif

// The monitor thread's FIFO descriptor and handler; it owns the descriptor.
struct Monitor {
    Monitor(int fifo_fd, nx_wake_handler_t wake_handler) : fd(fifo_fd), handler(wake_handler) {}
    ~Monitor() { close(fd); }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    const int fd;
    const nx_wake_handler_t handler;
};

timeval host_timeval(unsigned device_ms) {
    auto host = std::chrono::duration_cast<std::chrono::microseconds>(
        platform::clock::host_duration(std::chrono::milliseconds(device_ms)));
    return timeval{static_cast<time_t>(host.count() / 1'000'000), static_cast<suseconds_t>(host.count() % 1'000'000)};
}

void* wake_monitor(void* arg) {
    std::unique_ptr<Monitor> m(static_cast<Monitor*>(arg));
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m->fd, &readable);
        timeval wait = host_timeval(kSelectWaitMs);
        int ready = select(m->fd + 1, &readable, nullptr, nullptr, &wait);
        if (ready < 0) {
            if (errno != EINTR) printf("select error %d\n", errno);
            continue;
        }
        if (ready == 0) continue;

        std::array<char, kEventBytes + 1> text{};
        const ssize_t n = read(m->fd, text.data(), kEventBytes);
        if (n < 0) {
            printf("Read Plm Event Falied, errno:%d", errno);
            fflush(stdout);
            return nullptr;
        }
        if (n == 0) {
            // Nothing was written: the path is no FIFO (a FIFO opened read-write never ends), so
            // it always polls readable. Wait as for a quiet FIFO instead of reading it in a loop.
            platform::clock::sleep_ms(kSelectWaitMs);
            continue;
        }
        const int id = atoi(text.data());
        if (id >= NX_MDM_WAKEUP_NEW_SMS && id <= NX_MDM_RTC_ALARM) {
            if (m->handler) m->handler(id);
            const std::string_view name = kEventNames[static_cast<size_t>(id)];
            printf("read id is %d, event %.*s.\n", id, static_cast<int>(name.size()), name.data());
        } else {
            printf("read id is default.");
            fflush(stdout);
        }
    }
}

// One timer: its descriptor and what an expiry runs. Owned by the timer's thread.
struct TimerCall {
    int fd;
    nx_timer_handler_t handler;
    int value;
    bool periodic;
};

// Waits for the timer's expiries on a thread started by this layer (not by the C library, so every
// thread that runs service code is one the process created itself).
void* timer_loop(void* arg) {
    std::unique_ptr<TimerCall> call(static_cast<TimerCall*>(arg));
    for (;;) {
        uint64_t expiries = 0;
        const ssize_t n = read(call->fd, &expiries, sizeof expiries);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof expiries)) break;
        call->handler(call->value);
        if (!call->periodic) break;
    }
    close(call->fd);
    return nullptr;
}

timespec host_timespec(int device_seconds) {
    auto host = platform::clock::host_duration(std::chrono::seconds(device_seconds));
    return timespec{static_cast<time_t>(host.count() / 1'000'000'000), static_cast<long>(host.count() % 1'000'000'000)};
}

}  // namespace

int NX_Lpm_Init(nx_wake_handler_t handler) {
    const std::string path = platform::target_path(kWakeFifoPath);
    if (access(path.c_str(), F_OK) != 0 && mkfifo(path.c_str(), kFifoMode) != 0) return -1;
    // Read-write: the FIFO keeps a writer, so it never reads as ended between the power manager's writes.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    auto monitor = std::make_unique<Monitor>(fd, handler);

    Monitor* owned = monitor.get();
    if (start_detached_service_thread("wake-monitor", [owned] { wake_monitor(owned); }, kMonitorStack) != 0) return -1;
    monitor.release();  // the thread owns it now
    return 0;
}

int NX_Posix_Timer_Enable(timer_t* id, nx_timer_handler_t handler, int value, int seconds, int periodic) {
    if (!id || !handler || periodic > 1) {
        nx_log(NX_LOG_ERROR, "Posix Time Param is NUll.");
        return -1;
    }
    const int fd = timerfd_create(kTimerClock, TFD_CLOEXEC);
    if (fd < 0) {
        nx_log(NX_LOG_ERROR, "Failed to Create Timer, errno:%d", errno);
        return -1;
    }
    itimerspec arm{};
    arm.it_value = host_timespec(seconds);
    if (periodic == 1) arm.it_interval = arm.it_value;
    if (timerfd_settime(fd, 0, &arm, nullptr) != 0) {
        nx_log(NX_LOG_ERROR, "Failed to Settime, errno:%d", errno);
        close(fd);
        return -1;
    }
    auto call = std::make_unique<TimerCall>(TimerCall{fd, handler, value, periodic == 1});
    TimerCall* owned = call.get();
    const int rc = start_detached_service_thread("modem-timer", [owned] { timer_loop(owned); });
    if (rc != 0) {
        nx_log(NX_LOG_ERROR, "Failed to Create Timer, errno:%d", rc);
        close(fd);
        return -1;
    }
    call.release();  // the thread owns it now
    *id = reinterpret_cast<timer_t>(static_cast<intptr_t>(fd));  // the timer is its descriptor
    return 0;
}
