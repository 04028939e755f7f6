/*
 * Waits for ready descriptors and due timers in one epoll_wait and runs the callbacks of both on
 * the thread that called run(). Each pass handles up to 32 events first, then the timers that are
 * due, and the head of the timer map sets how long the next wait may last. A callback that sets
 * stopping_ still finishes, but nothing is called after it.
 */
#include "event_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <array>

namespace sim {

EventLoop::EventLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_) printf("sim: epoll_create1 failed: %s\n", strerror(errno));
}

bool EventLoop::watch(int fd, uint32_t events, FdHandler handler) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        printf("sim: cannot watch fd %d: %s\n", fd, strerror(errno));
        return false;
    }
    handlers_[fd] = std::make_shared<FdHandler>(std::move(handler));
    return true;
}

void EventLoop::change(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::unwatch(int fd) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    handlers_.erase(fd);
}

void EventLoop::after(HostClock::duration delay, Task task) {
    timers_.emplace(HostClock::now() + delay, std::move(task));
}

int EventLoop::next_timeout_ms() const {
    // -1 makes epoll_wait block without a limit: with no timer, only a descriptor can wake the
    // loop.
    if (timers_.empty()) return -1;
    auto wait = timers_.begin()->first - HostClock::now();
    if (wait <= HostClock::duration::zero()) return 0;
    // Round up so a timer is never woken for just before it is due.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void EventLoop::run_due_timers() {
    // Read once, so a task that keeps re-adding itself with a positive delay falls due after this
    // moment and cannot hold the loop here.
    auto now = HostClock::now();
    while (!stopping_ && !timers_.empty() && timers_.begin()->first <= now) {
        // Taken out of the map before the call, as the task may add timers itself.
        Task task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        task();
    }
}

void EventLoop::run() {
    // A stop() made before run() is forgotten here.
    stopping_ = false;
    std::array<epoll_event, 32> events{};
    while (!stopping_) {
        int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), next_timeout_ms());
        if (n < 0) {
            if (errno == EINTR) continue;
            printf("sim: epoll_wait failed: %s\n", strerror(errno));
            return;
        }
        for (int i = 0; i < n && !stopping_; ++i) {
            auto it = handlers_.find(events[static_cast<size_t>(i)].data.fd);
            if (it == handlers_.end()) continue;  // unwatched earlier in this batch
            std::shared_ptr<FdHandler> handler = it->second;
            (*handler)(events[static_cast<size_t>(i)].events);
        }
        run_due_timers();
    }
}

}  // namespace sim
