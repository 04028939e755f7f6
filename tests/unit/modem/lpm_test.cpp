// Wake events through the power manager's FIFO, and the alarm timers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem/nx_lpm_api.h"
#include "modem/platform/nx_log/src/nx_log.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "world.h"

using namespace velora_test;

namespace {

// Drives the wake monitor through a real file in the sandbox and the timers through a sped-up
// device clock. Handlers run while the test body waits, so they leave their results in these
// globals, under a mutex or as atomics, and the tests poll them with eventually. Nothing here
// clears the globals, and the exact counts expect them to start at zero. Tests that read the
// printed lines run in a child process, whose exit code tells which step failed.
std::mutex seen_mutex;
std::vector<int> seen_events;

void remember_event(int id) {
    std::lock_guard lock(seen_mutex);
    seen_events.push_back(id);
}

size_t events_seen() {
    std::lock_guard lock(seen_mutex);
    return seen_events.size();
}

// Four bytes per event, as the power manager writes them.
void write_event(const std::string& fifo, const char* id) {
    // O_NONBLOCK makes the open fail at once when nobody has the FIFO open for reading, where a
    // plain open would hang the test.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << strerror(errno);
    // The rest stays zero, so "6" goes out as '6' and three NULs; an id must fit in the four
    // bytes.
    char bytes[4] = {};
    memcpy(bytes, id, strlen(id));
    ASSERT_EQ(write(fd, bytes, sizeof bytes), 4);
    close(fd);
}

std::atomic<int> timer_calls{0};
std::atomic<int> timer_value{0};
std::atomic<bool> timer_on_other_thread{false};
std::thread::id test_thread;

void on_timer(int value) {
    timer_value = value;
    timer_on_other_thread = std::this_thread::get_id() != test_thread;
    // Counted last: a test that sees the new count also sees the value and the thread flag stored
    // before it.
    ++timer_calls;
}

std::mutex log_mutex;
std::vector<std::string> log_lines;

void keep_log(int, const char* text) {
    std::lock_guard lock(log_mutex);
    log_lines.emplace_back(text);
}

}  // namespace

TEST(WakeFifo, EachEventReachesTheHandlerAndIsNamed) {
    Sandbox box;
    ChildResult r = run_in_child([&] {
        if (NX_Lpm_Init(remember_event) != 0) _exit(3);
        struct stat st {};
        if (stat(box.path(kWakeFifoPath).c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) _exit(4);
        const std::string fifo = box.path(kWakeFifoPath);
        // 0 and 7 lie outside the known ids and must not reach the handler. They go first, so six
        // handled events mean that both have been read already.
        for (const char* id : {"0", "7", "1", "2", "3", "4", "5", "6"}) write_event(fifo, id);
        if (!eventually([] { return events_seen() == 6; }, 5s)) _exit(5);
        std::this_thread::sleep_for(100ms);  // the last line follows its handler call
        std::lock_guard lock(seen_mutex);
        if (seen_events != std::vector<int>{1, 2, 3, 4, 5, 6}) _exit(6);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    ASSERT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    const char* names[] = {"NX_MDM_WAKEUP_NEW_SMS",   "NX_MDM_VOICE_NEW_CALL",  "NX_MDM_VOICE_CALL_END",
                           "NX_MDM_MCU_GPIO_SUSPEND", "NX_MDM_MCU_GPIO_RESUME", "NX_MDM_RTC_ALARM"};
    for (int id = 1; id <= 6; ++id) {
        const std::string line = "read id is " + std::to_string(id) + ", event " + names[id - 1] + ".\n";
        EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
    }
    // One such line is expected for 0 and one for 7.
    size_t defaults = 0;
    for (size_t at = r.output.find("read id is default."); at != std::string::npos;
         at = r.output.find("read id is default.", at + 1))
        ++defaults;
    EXPECT_EQ(defaults, 2u) << r.output;
}

TEST(WakeFifo, AnExistingFifoIsTakenAsItIs) {
    Sandbox box;
    ASSERT_EQ(mkfifo(box.path(kWakeFifoPath).c_str(), 0600), 0);
    ASSERT_EQ(NX_Lpm_Init(remember_event), 0);
    struct stat st {};
    ASSERT_EQ(stat(box.path(kWakeFifoPath).c_str(), &st), 0);
    // The mode given to mkfifo above is still there, so the FIFO was not remade with another one.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write_event(box.path(kWakeFifoPath), "6");
    EXPECT_TRUE(eventually([] { return events_seen() == 1; }, 5s));
}

// A regular file where the FIFO should be always polls readable and reads as ended once its bytes
// are taken: the monitor hands on what it holds and then waits, never spinning on the end.
TEST(WakeFifo, ARegularFileInItsPlaceIsReadThenWaitedOn) {
    Sandbox box;
    // The length is given because the text would otherwise end at the first NUL.
    box.write(kWakeFifoPath, std::string("6\0\0\0", 4));
    ChildResult r = run_in_child([&] {
        platform::clock::reset_for_test(20, 0);  // the 3 s wait is 150 ms here
        if (NX_Lpm_Init(remember_event) != 0) _exit(3);
        if (!eventually([] { return events_seen() == 1; }, 5s)) _exit(4);
        std::this_thread::sleep_for(500ms);  // several of the monitor's waits: a spin shows in them
        // _exit does not flush stdio, so lines still buffered would be missing from r.output.
        fflush(stdout);
        _exit(events_seen() == 1 ? 0 : 5);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("read id is 6, event NX_MDM_RTC_ALARM.\n"), std::string::npos) << r.output;
    // An end of file taken for an event would show up as this line; the cut keeps the failure
    // message short if a spin printed it many times.
    EXPECT_EQ(r.output.find("read id is default."), std::string::npos) << r.output.substr(0, 400);
}

TEST(WakeFifo, FailsWhenTheFifoCannotBeMade) {
    Sandbox box;
    std::filesystem::remove_all(box.path("/tmp"));
    EXPECT_EQ(NX_Lpm_Init(remember_event), -1);
}

TEST(PosixTimer, RefusesMissingParameters) {
    nx_log_set_callback(keep_log);
    timer_t id{};
    struct Case {
        timer_t* id;
        nx_timer_handler_t handler;
        int periodic;
    };
    // Each case has one wrong argument; in the last, periodic is neither 0 nor 1.
    const Case cases[] = {{nullptr, on_timer, 0}, {&id, nullptr, 0}, {&id, on_timer, 2}};
    for (const Case& c : cases) EXPECT_EQ(NX_Posix_Timer_Enable(c.id, c.handler, 1, 1, c.periodic), -1);
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(log_lines, std::vector<std::string>(3, "Posix Time Param is NUll."));
    EXPECT_EQ(timer_calls, 0);
}

TEST(PosixTimer, OneShotRunsOnceOnItsOwnThread) {
    platform::clock::reset_for_test(20, 0);  // one device second is 50 ms here
    // Set before the timer starts, since on_timer reads it from another thread without a lock.
    test_thread = std::this_thread::get_id();
    timer_t id{};
    ASSERT_EQ(NX_Posix_Timer_Enable(&id, on_timer, 7, 1, 0), 0);
    ASSERT_TRUE(eventually([] { return timer_calls >= 1; }, 5s));
    std::this_thread::sleep_for(300ms);  // six more device seconds
    EXPECT_EQ(timer_calls, 1);
    EXPECT_EQ(timer_value, 7);
    EXPECT_TRUE(timer_on_other_thread);
}

TEST(PosixTimer, PeriodicKeepsRunning) {
    platform::clock::reset_for_test(20, 0);
    timer_t id{};
    ASSERT_EQ(NX_Posix_Timer_Enable(&id, on_timer, 3, 1, 1), 0);
    // Three periods take about 150 ms at this speed; the 5 s only leave room for a slow machine.
    EXPECT_TRUE(eventually([] { return timer_calls >= 3; }, 5s)) << timer_calls;
    EXPECT_EQ(timer_value, 3);
}
