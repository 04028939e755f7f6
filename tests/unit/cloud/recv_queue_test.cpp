// The cloud receive queue: the 20-buffer pool, the worker, the repeat filter, routing and the
// size limits of a cloud buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "cloud/zirko_handle.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;

// One handler invocation as the recorder kept it. Everything is copied, so a test can look at it
// after the handler has returned.
struct Call {
    std::string kind;
    std::string id;
    int len;
    std::vector<uint8_t> head;  // the first bytes of the record, whatever len says
};

// What the handlers saw, and a gate that can hold the worker inside the OTA handler.
struct Recorder {
    // Guards every other field; cv is signalled whenever calls, hold_ota or in_ota changes in a
    // way that a waiter could be looking for.
    std::mutex m;
    std::condition_variable cv;
    // Starts empty with the process and is only ever appended to here, so the totals the tests
    // expect count from the first message, which in the fixture tests is the "hold" one.
    std::vector<Call> calls;
    bool hold_ota = false;
    bool in_ota = false;

    // Reads 8 bytes from data without looking at len, so the caller must pass a buffer with at
    // least 8 readable bytes. That is what lets a test see what a record of length 0 left behind.
    void add(const char* kind, const char* id, const uint8_t* data, int len) {
        std::unique_lock lock(m);
        calls.push_back({kind, id, len, std::vector<uint8_t>(data, data + 8)});
        cv.notify_all();
    }
    // Returns as soon as n calls are in, or false on timeout. More than n also passes, so tests
    // that must rule out extra calls sleep a little and then check the exact number.
    bool wait_calls(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return calls.size() >= n; });
    }
    std::vector<Call> snapshot() {
        std::unique_lock lock(m);
        return calls;
    }
    void release() {
        std::unique_lock lock(m);
        hold_ota = false;
        cv.notify_all();
    }
};
Recorder rec;

// The handlers differ only in the kind they record; a message delivered to the wrong one shows up
// as a wrong kind in the snapshot.
int on_extra(const char* id, const uint8_t* d, int len) {
    rec.add("extra_data", id, d, len);
    return 1;
}
int on_battery(const char* id, const uint8_t* d, int len) {
    rec.add("battery", id, d, len);
    return 1;
}
int on_cmd(const char* id, const uint8_t* d, int len) {
    rec.add("cmd", id, d, len);
    return 1;
}
// Records the message before it blocks, so the held message is calls[0]. add() must have released
// the mutex by then, because this function locks the same non-recursive mutex again.
int on_ota(const char* id, const uint8_t* d, int len) {
    rec.add("ota", id, d, len);
    std::unique_lock lock(rec.m);
    rec.in_ota = true;
    rec.cv.notify_all();
    // Waiting gives up the mutex, so the test thread can still use the recorder while the worker
    // is parked. With hold_ota false the handler passes straight through.
    rec.cv.wait(lock, [] { return !rec.hold_ota; });
    return 1;
}
// The order is positional: extra data, battery, command, OTA.
constexpr cloud_handlers_t kRecording{on_extra, on_battery, on_cmd, on_ota};

const std::string kBase = "zq/ebike/devices/861234567890123/";

// Calls the receive entry point on the test's own thread. The topic goes in as a C string, the
// payload with an explicit length.
void send(const std::string& topic, const std::string& payload) {
    dev_yun_recv_handler(topic.c_str(), payload.data(), static_cast<int>(payload.size()));
}

// Holds the worker inside the OTA handler, on a buffer of its own.
void hold_worker() {
    {
        std::unique_lock lock(rec.m);
        // The gate must be closed before the message is sent, otherwise the worker could run
        // through the OTA handler before the test has filled the queue.
        rec.hold_ota = true;
    }
    send(kBase + "ota/request/hold", "00");
    std::unique_lock lock(rec.m);
    // Returning only once the worker is inside the handler makes the fill level known: one buffer
    // is taken and nothing sent afterwards is handled until release().
    ASSERT_TRUE(rec.cv.wait_for(lock, 5s, [] { return rec.in_ota; }));
}

class CloudQueue : public ::testing::Test {
protected:
    // The recording handlers are installed before the worker starts, so the first message already
    // reaches the recorder.
    void SetUp() override {
        set_cloud_handlers(&kRecording);
        ASSERT_EQ(init_zirko_handle(), 1);
    }
    velora_test::Sandbox sb_;
};

// Ends the capture as well as returning its text, so it pairs with one CaptureStdout() and output
// printed later is not in the result.
std::string captured() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(CloudQueue, PoolOfTwentyDropsTheMessageThatFindsNoBuffer) {
    testing::internal::CaptureStdout();
    hold_worker();  // 1 message, owning one buffer while it is handled
    // The held message owns one of the 20 buffers, so id1 to id19 take the other 19 and id20 finds
    // none and is dropped.
    for (int i = 1; i <= 20; ++i) send(kBase + "cmd/request/id" + std::to_string(i), "0102");
    rec.release();
    ASSERT_TRUE(rec.wait_calls(1 + 19));
    std::this_thread::sleep_for(300ms);  // nothing more arrives
    const std::string out = captured();
    EXPECT_EQ(count(out, " cloud get new buf failed "), 1u);

    const auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 20u);
    for (int i = 1; i <= 19; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)].id, "id" + std::to_string(i));  // pool order

    // Once drained, the pool takes messages again.
    send(kBase + "cmd/request/after", "01");
    // The 20 earlier calls are still recorded, so the new message is call 21.
    ASSERT_TRUE(rec.wait_calls(21));
    EXPECT_EQ(rec.snapshot().back().id, "after");
}

TEST_F(CloudQueue, RepeatedRequestIdIsHandledOnce) {
    testing::internal::CaptureStdout();
    hold_worker();
    // Only the last id is remembered: after "hold", "1234" is handled, its repeat is skipped, "12"
    // is handled, and "1234" is handled again because "12" came between. The empty id is skipped,
    // which makes two skips in all.
    const char* ids[] = {"1234", "1234", "12", "1234", ""};
    for (const char* id : ids) send(kBase + "cmd/request/" + id, "00");
    send(kBase + "cmd/request/end", "00");
    rec.release();
    ASSERT_TRUE(rec.wait_calls(1 + 4));
    std::this_thread::sleep_for(200ms);
    const std::string out = captured();

    std::vector<std::string> handled;
    for (const auto& c : rec.snapshot()) handled.push_back(c.id);
    // A prefix of the last id is a different id; an empty id counts as a repeat.
    EXPECT_EQ(handled, (std::vector<std::string>{"hold", "1234", "12", "1234", "end"}));
    EXPECT_EQ(count(out, " same id \r"), 2u);
}

TEST_F(CloudQueue, BadHexReachesTheHandlerWithLengthZero) {
    hold_worker();
    struct Row {
        const char* payload;
        int len;
        std::vector<uint8_t> head;
    };
    // The rows cover an odd number of digits, a bad digit after a good byte, no good digit at all,
    // and valid hex in mixed case.
    const Row rows[] = {
        {"ABC", 0, {0, 0}},
        {"0A0G", 0, {0, 0}},  // a good byte before the bad digit is not left behind
        {"zz", 0, {0, 0}},
        {"0a0B", 2, {0x0A, 0x0B}},
    };
    int n = 0;
    // Each row gets its own id, r0 to r3; with a shared id the repeat filter would swallow all but
    // the first.
    for (const auto& row : rows) send(kBase + "cmd/request/r" + std::to_string(n++), row.payload);
    rec.release();
    ASSERT_TRUE(rec.wait_calls(1 + std::size(rows)));
    const auto calls = rec.snapshot();
    for (size_t i = 0; i < std::size(rows); ++i) {
        // calls[0] is the message that held the worker, so row i is call i + 1.
        const Call& c = calls[i + 1];
        EXPECT_EQ(c.len, rows[i].len) << rows[i].payload;
        EXPECT_EQ(c.head[0], rows[i].head[0]) << rows[i].payload;
        EXPECT_EQ(c.head[1], rows[i].head[1]) << rows[i].payload;
    }
}

TEST_F(CloudQueue, RoutesByTopicKindWithTheRequestId) {
    testing::internal::CaptureStdout();
    hold_worker();
    send(kBase + "extra_data/request/e1", "00000000");
    send(kBase + "battery/request/b1", "00000000");
    send(kBase + "cmd/request/c1", "00");
    send(kBase + "tidy/data/t1", "00");  // no kind: not handled
    send(kBase + "cmd/request/" + std::string(32, 'x'), "00");  // id too long
    // 31 characters is the longest id accepted here and 32 is refused. Of the six messages, four
    // are handled, and only two of the three commands log their kind.
    send(kBase + "cmd/request/" + std::string(31, 'y'), "00");
    rec.release();
    ASSERT_TRUE(rec.wait_calls(1 + 4));
    std::this_thread::sleep_for(200ms);
    const std::string out = captured();
    const auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1].kind, "extra_data");
    EXPECT_EQ(calls[1].id, "e1");
    // Eight hex digits make four bytes.
    EXPECT_EQ(calls[1].len, 4);
    EXPECT_EQ(calls[2].kind, "battery");
    EXPECT_EQ(calls[3].kind, "cmd");
    EXPECT_EQ(calls[4].id, std::string(31, 'y'));
    EXPECT_EQ(count(out, " parse id failed \r"), 1u);
    EXPECT_EQ(count(out, " ## extra_data \r"), 1u);
    EXPECT_EQ(count(out, " ## cmd \r"), 2u);
}

TEST_F(CloudQueue, OversizeMessagesAreDroppedWhole) {
    testing::internal::CaptureStdout();
    hold_worker();
    const std::string id = "/cmd/request/long";
    // The fixed prefix and the id part are 17 characters each, so 93 filler digits give 127
    // characters, the longest topic accepted. The other topic has 94 and is one too long.
    const std::string topic127 = "zq/ebike/devices/" + std::string(127 - 17 - id.size(), '8') + id;
    const std::string topic128 = "zq/ebike/devices/" + std::string(128 - 17 - id.size(), '8') + id;
    ASSERT_EQ(topic127.size(), 127u);
    send(topic128, "00");
    // 2050 digits would be 1025 bytes, one more than the 1024 that the 2048 digits of the next
    // message fill exactly.
    send(kBase + "cmd/request/big", std::string(2050, 'A'));
    send(kBase + "cmd/request/full", std::string(2048, 'B'));
    send(topic127, "01");
    rec.release();
    ASSERT_TRUE(rec.wait_calls(1 + 2));
    std::this_thread::sleep_for(200ms);
    const std::string out = captured();
    const auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 3u);
    // The two accepted messages arrive in the order sent; the dropped ones leave no call behind,
    // not even a shortened one.
    EXPECT_EQ(calls[1].id, "full");
    EXPECT_EQ(calls[1].len, 1024);
    EXPECT_EQ(calls[1].head[0], 0xBB);
    EXPECT_EQ(calls[2].id, "long");
    EXPECT_EQ(count(out, " cloud topic too long"), 1u);
    EXPECT_EQ(count(out, " cloud payload too long"), 1u);
}

TEST(CloudQueueSmall, CompareU8Arrays) {
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {1, 2, 4};
    EXPECT_EQ(compare_u8_arrays(a, b, 2), 1);
    EXPECT_EQ(compare_u8_arrays(a, b, 3), 0);
    EXPECT_EQ(compare_u8_arrays(a, a, 3), 1);
    // With length 0 there is nothing to differ, so the arrays count as equal.
    EXPECT_EQ(compare_u8_arrays(a, b, 0), 1);
    EXPECT_EQ(compare_u8_arrays(a, nullptr, 3), 0);
}

// Without the worker thread, each turn handles one ready message in pool order, and a turn with
// nothing ready hands nothing on.
TEST(CloudQueueStep, EachTurnHandlesOneReadyMessageAndAnEmptyTurnNone) {
    velora_test::Sandbox sb;
    set_cloud_handlers(&kRecording);
    // Sets up the queue alone, so messages wait until the test itself takes a turn and each return
    // value can be checked without timing.
    ASSERT_EQ(init_zirko_queue(), 1);
    EXPECT_EQ(handle_cloud_recv_step(0), 0);
    send(kBase + "cmd/request/s1", "0A0B");
    send(kBase + "battery/request/s2", "0C");
    EXPECT_EQ(handle_cloud_recv_step(0), 1);
    // One turn took one message although two were ready; the second stays queued for the next
    // turn.
    ASSERT_EQ(rec.snapshot().size(), 1u);
    EXPECT_EQ(handle_cloud_recv_step(0), 1);
    EXPECT_EQ(handle_cloud_recv_step(0), 0);
    const auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, "cmd");
    EXPECT_EQ(calls[0].id, "s1");
    EXPECT_EQ(calls[0].len, 2);
    EXPECT_EQ(calls[0].head[0], 0x0A);
    EXPECT_EQ(calls[1].kind, "battery");
    EXPECT_EQ(calls[1].id, "s2");
    set_cloud_handlers(nullptr);
}
