// The simulator's single thread: readiness of its descriptors (ptys, control socket, signals) and
// timers, all in host time. Device-time delays are converted by the caller.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "unique_fd.h"

namespace sim {

using HostClock = std::chrono::steady_clock;

class EventLoop {
public:
    using FdHandler = std::function<void(uint32_t events)>;
    using Task = std::function<void()>;

    EventLoop();
    bool ok() const { return static_cast<bool>(epoll_); }

    bool watch(int fd, uint32_t events, FdHandler handler);
    void change(int fd, uint32_t events);
    void unwatch(int fd);
    void after(HostClock::duration delay, Task task);

    // Runs until a handler or timer calls stop(); handlers may also unwatch() and after() freely.
    void run();
    void stop() { stopping_ = true; }

private:
    void run_due_timers();
    int next_timeout_ms() const;

    UniqueFd epoll_;
    bool stopping_ = false;
    // shared_ptr: a handler may unwatch its own descriptor while it runs.
    std::unordered_map<int, std::shared_ptr<FdHandler>> handlers_;
    std::multimap<HostClock::time_point, Task> timers_;
};

}  // namespace sim
