/*
 * Starts threads through the service helpers and lets each one report its own name and stack size,
 * as the system sees them. Detached threads hand the report back through a promise, whose future
 * also makes the test wait for them; joinable ones write to a plain variable that is read after
 * the join.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <future>
#include <string>

#include "support/service_thread.h"

namespace {

struct Seen {
    std::string name;
    size_t stack = 0;
};

Seen look_at_this_thread() {
    Seen s;
    // One byte more than the longest name, for the terminator; the cases below show a limit of 15
    // characters.
    std::array<char, kThreadNameMax + 1> name{};
    this_thread_name(name.data(), name.size());
    s.name = name.data();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &s.stack);
        pthread_attr_destroy(&attr);
    }
    return s;
}

}  // namespace

TEST(ServiceThread, DetachedThreadsCarryTheirNameCutToTheKernelsLimit) {
    struct Case {
        const char* given;
        const char* shown;
    };
    for (const Case& c : {Case{"bus-reader", "bus-reader"}, Case{"exactly-15-char", "exactly-15-char"},
                          Case{"a-name-of-twenty-one", "a-name-of-twent"}, Case{"", ""}}) {
        std::promise<Seen> seen;
        pthread_t tid{};
        ASSERT_EQ(start_detached_service_thread(c.given, [&] { seen.set_value(look_at_this_thread()); }, 0, &tid), 0);
        EXPECT_EQ(seen.get_future().get().name, c.shown) << c.given;
        EXPECT_NE(tid, pthread_t{}) << c.given;
    }
}

TEST(ServiceThread, TheStackSizeIsTheOneAskedFor) {
    // 1114112 bytes, a multiple of the 4096-byte page and an unusual size, so a default stack
    // would not match by chance.
    constexpr size_t kAsked = 1024 * 1024 + 64 * 1024;
    std::promise<Seen> seen;
    ASSERT_EQ(start_detached_service_thread("sized", [&] { seen.set_value(look_at_this_thread()); }, kAsked), 0);
    EXPECT_EQ(seen.get_future().get().stack, kAsked);
}

TEST(ServiceThread, JoinableThreadsAreNamedAndJoinable) {
    Seen seen;
    std::thread t = start_joinable_service_thread("gps", [&] { seen = look_at_this_thread(); });
    ASSERT_TRUE(t.joinable());
    t.join();
    EXPECT_EQ(seen.name, "gps");
}

TEST(ServiceThread, NamingTheCallingThread) {
    std::thread([] {
        name_this_thread("renamed-here");
        EXPECT_EQ(look_at_this_thread().name, "renamed-here");
    }).join();
}
