// The GD32 link over a real pty: port set-up, the request/answer exchange, the reader's silence rule,
// frames for the phone app, the catch conditions of the handlers, close and reopen, and the poller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus_capture.h"
#include "config/iot_config.h"
#include "gd32_peer.h"
#include "sandbox.h"
#include "serial/message_ids.h"

namespace {

using namespace bus_test;
using namespace std::chrono_literals;
using velora_test::Sandbox;

constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr NodeAddress kUpdater = NodeAddress::UPDATER;
constexpr NodeAddress kApp = NodeAddress::APP;

// Elapsed times in the tests are taken from this clock, the same one that reset_for_test scales,
// so a bound such as 2000 ms is in device time and not in host time.
uint64_t device_ms() { return platform::clock::monotonic_ms(); }

// Polls the predicate about every 5 ms until it holds or the time is up. The limit runs on the
// host's steady clock, so scaling the device clock does not shorten it. The predicate runs many
// times and must tolerate that; anything it shares with another thread needs its own lock.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds host_timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + host_timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return pred();
}

// Frames the handler thread passes to the receive callback.
struct Delivered {
    std::mutex mutex;
    std::vector<Bytes> frames;
};
// Created on first use and never deleted, so a thread that still records while the process exits
// finds a live mutex. Nothing here empties the list either: a test that compares the whole list
// needs to start with no frames recorded before it.
Delivered& delivered() {
    static Delivered* d = new Delivered;
    return *d;
}
// Runs on the link's thread, so it takes the lock and copies the bytes. The stored frame does not
// depend on the caller's buffer after the return.
void record_frame(const char* f, int len) {
    std::lock_guard g(delivered().mutex);
    delivered().frames.emplace_back(f, f + len);
}
// Returns a copy made under the lock, so a test can compare it while the link goes on adding
// frames.
std::vector<Bytes> delivered_frames() {
    std::lock_guard g(delivered().mutex);
    return delivered().frames;
}

// Sends nothing on the bus through the registry: the poller stays quiet, exchanges still write.
const iot_dev_t kQuietTable{};

// Members are destroyed in reverse order, so the peer goes before the sandbox that holds its port
// path. Keep sandbox_ declared first.
class Link : public ::testing::Test {
protected:
    // The link with the real dispatcher, or with a callback that records what reaches it.
    void start(double scale, bool real_dispatcher = true) {
        // The order counts. The clock is scaled before anything starts to measure time, the
        // configuration file exists before it is read, and the send table is registered before the
        // link can use it.
        platform::clock::reset_for_test(scale, time(nullptr));
        sandbox_.write("/iot/conf/iot.ini", "[IotCfg]\n");
        init_iotconfig();
        dev_opencpu_register(&kQuietTable);
        // The peer has to stand at the port's path before init_lock_usart opens it. Without a peer
        // the link comes up with no port, as in the poller tests further down.
        peer_ = std::make_unique<Gd32Peer>(sandbox_.path("/dev/ttyHSL1"));
        ASSERT_EQ(init_lock_usart(), 1);
        // With record_frame in place the real handlers do not run, so such a test sees the raw
        // frames the reader lets through, but no exchange can be caught by a handler.
        opencpu_GD32_recv_register(real_dispatcher ? dev_GD32_recv_handler : record_frame);
    }
    // The peer answers each request with the frames `answer` gives, after `delay_ms` of device time.
    void answer_with(std::function<std::vector<Bytes>(const Bytes&)> answer, unsigned delay_ms = 0) {
        // The lambda keeps its own copies of the answer function and the delay, because the peer
        // calls it for requests that arrive long after this method has returned.
        peer_->set_script([answer, delay_ms](Gd32Peer& p, const Bytes& req) {
            if (delay_ms) platform::clock::sleep_ms(delay_ms);
            for (const Bytes& a : answer(req)) p.send(a);
        });
    }

    Sandbox sandbox_;
    std::unique_ptr<Gd32Peer> peer_;
};

TEST_F(Link, PortIsRaw8N1At38400WithAFiveSecondReadTimeout) {
    start(1);
    termios tio{};
    // Terminal settings belong to the device and not to a descriptor, so reading them through the
    // peer's slave descriptor shows what the link has set.
    ASSERT_EQ(tcgetattr(peer_->slave_fd(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // Bus frames are binary, so the terminal must not interpret them. With ISIG on, the frame end
    // byte 0x03 would count as the interrupt character and be swallowed.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // Input translation would damage data too: ICRNL turns 0x0D into 0x0A, and IXON takes 0x11 and
    // 0x13 as flow control.
    EXPECT_EQ(tio.c_iflag & (BRKINT | INPCK | ISTRIP | ICRNL | IXON), 0u);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B38400));
    // VTIME counts tenths of a second, so 50 is five seconds. Together with VMIN 0, a read returns
    // as soon as there is a byte, or with nothing once the time is up.
    EXPECT_EQ(tio.c_cc[VTIME], 50);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
}

TEST_F(Link, AnExchangeReturnsTheAnswerFrame) {
    start(1);
    const Bytes answer = frame(kBox, kDisplay, MsgId::BRANCH, {'B', 'R', '-', '1'});
    answer_with([answer](const Bytes&) { return std::vector<Bytes>{answer}; });
    const Bytes request = frame(kDisplay, kBox, MsgId::BRANCH);
    std::array<uint8_t, kRequestAnswerSize> got{};
    // The result is the length of the whole answer frame and not of its data. A frame has 10 bytes
    // besides its data, so the four data bytes here give 14.
    ASSERT_EQ(request_lock_com(MsgId::BRANCH, request.data(), static_cast<int>(request.size()), 2, got.data()),
              static_cast<int>(answer.size()));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(answer.size())), answer);
    // Exactly one request went out: an answer that comes in time causes no repeat.
    EXPECT_EQ(peer_->received(), std::vector<Bytes>{request});
}

TEST_F(Link, TheShortExchangeGivesUpAfter100Milliseconds) {
    start(1);
    const Bytes request = frame(kDisplay, kBox, MsgId::BRANCH);
    std::array<uint8_t, kRequestAnswerSize> got{};
    // No script is set, so the peer stays silent and only the timeout can end the exchange.
    const uint64_t t0 = device_ms();
    EXPECT_EQ(request_lock_ms_data(MsgId::BRANCH, request.data(), static_cast<int>(request.size()), got.data()),
              0);
    const uint64_t took = device_ms() - t0;
    EXPECT_GE(took, 100u);
    // The wide upper bound leaves room for a busy host but still fails if the wait were counted in
    // whole seconds.
    EXPECT_LT(took, 1000u);
    // The request was written to the line even though the call gave up and returned 0.
    EXPECT_TRUE(peer_->wait_for_frames(1));
}

TEST_F(Link, TheExchangeWaitsItsSecondsAndAnAnswerWithAnotherIdDoesNotEndIt) {
    start(4);
    // The answer carries a handled id that catches for the box, but not the awaited one.
    answer_with([](const Bytes&) {
        return std::vector<Bytes>{frame(kBox, kDisplay, MsgId::BATTERY_MANUFACTURER, {1, 2})};
    });
    const Bytes request = frame(kDisplay, kBox, MsgId::BRANCH);
    std::array<uint8_t, kRequestAnswerSize> got{};
    const uint64_t t0 = device_ms();
    EXPECT_EQ(request_lock_com(MsgId::BRANCH, request.data(), static_cast<int>(request.size()), 2, got.data()),
              0);
    const uint64_t took = device_ms() - t0;
    // The timeout argument 2 is in seconds. The foreign answer arrives early, so a result before
    // 2000 ms would mean that it had ended the wait.
    EXPECT_GE(took, 2000u);
    EXPECT_LT(took, 4000u);

    // The slot is free again and the next exchange works.
    answer_with([](const Bytes& req) { return std::vector<Bytes>{frame(kBox, kDisplay, frame_id(req), {9})}; });
    // The peer now echoes the id it was asked for with one data byte, which makes 10 + 1 = 11
    // bytes.
    EXPECT_EQ(request_lock_com(MsgId::BRANCH, request.data(), static_cast<int>(request.size()), 2, got.data()),
              11);
}

TEST_F(Link, TwoCallersAreServedOneAfterTheOther) {
    start(4);
    std::mutex m;
    std::vector<std::pair<char, MsgId>> events;  // 'q' request seen, 'a' answer sent
    peer_->set_script([&](Gd32Peer& p, const Bytes& req) {
        {
            std::lock_guard g(m);
            events.push_back({'q', frame_id(req)});
        }
        // The pause keeps the first exchange open long enough for the second caller to try its
        // own. If exchanges could overlap, the log would read q, q instead of q, a. Two pauses add
        // up to about 1000 ms, well within the 3 seconds each caller allows.
        platform::clock::sleep_ms(500);
        {
            std::lock_guard g(m);
            events.push_back({'a', frame_id(req)});
        }
        // The data byte is the low byte of the requested id, so each caller can tell its own
        // answer from the other's: 0x05 for the first, 0x06 for the second.
        p.send(frame(kBox, kDisplay, frame_id(req), {static_cast<uint8_t>(frame_id(req))}));
    });
    auto call = [](MsgId id, int& result, uint8_t& data) {
        const Bytes request = frame(kDisplay, kBox, id);
        std::array<uint8_t, kRequestAnswerSize> got{};
        result = request_lock_com(id, request.data(), static_cast<int>(request.size()), 3, got.data());
        // Data starts at index 7 of a frame. The buffer begins zeroed, so a call that got no
        // answer leaves 0 here.
        data = got[7];
    };
    int r1 = 0, r2 = 0;
    uint8_t d1 = 0, d2 = 0;
    // A thread copies its arguments, so the result variables go in through std::ref. They are read
    // only after both joins.
    std::thread t1(call, MsgId::HARDWARE_VERSION, std::ref(r1), std::ref(d1));
    std::thread t2(call, MsgId::HMI_UART_PROTOCOL, std::ref(r2), std::ref(d2));
    t1.join();
    t2.join();
    std::vector<std::pair<char, MsgId>> seen;
    {
        std::lock_guard g(m);  // the answers came through the pty, which orders nothing for the peer's memory
        seen = events;
    }
    EXPECT_EQ(r1, 11);
    EXPECT_EQ(r2, 11);
    EXPECT_EQ(d1, 0x05);
    EXPECT_EQ(d2, 0x06);
    ASSERT_EQ(seen.size(), 4u);
    // Each request reaches the peer only after the other's answer.
    EXPECT_EQ(seen[0].first, 'q');
    EXPECT_EQ(seen[1].first, 'a');
    // Either thread may win the race, so the test compares the ids within the log and does not
    // expect a fixed order of the two.
    EXPECT_EQ(seen[1].second, seen[0].second);
    EXPECT_EQ(seen[2].first, 'q');
    EXPECT_NE(seen[2].second, seen[0].second);
}

// Covers the gap between sending a request and starting to wait, in which a fast answer may
// already arrive. Arming therefore comes before the request is sent, and the slot holds the frame
// until wait collects it.
TEST(ExchangeSlot, AnAnswerStoredBeforeTheWaitStillCounts) {
    ExchangeSlot slot;
    const Bytes answer = frame(kBox, kMotor, MsgId::MOTOR_LOCK, {1});
    EXPECT_FALSE(slot.store(MsgId::MOTOR_LOCK, answer));  // nothing awaited
    slot.arm(MsgId::MOTOR_LOCK);
    // The bytes are still the lock frame; the id passed along decides. A mismatch stores nothing
    // and leaves the slot armed.
    EXPECT_FALSE(slot.store(MsgId::MOTOR_LIGHT, answer));
    EXPECT_TRUE(slot.awaits(MsgId::MOTOR_LOCK));
    ASSERT_TRUE(slot.store(MsgId::MOTOR_LOCK, answer));
    std::array<uint8_t, kRequestAnswerSize> got{};
    const uint64_t t0 = device_ms();
    // The frame is already there, so the ten-second limit is not used up and wait returns its
    // length at once.
    ASSERT_EQ(slot.wait(10s, got), answer.size());
    EXPECT_LT(device_ms() - t0, 1000u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(answer.size())), answer);
    // Disarmed by the wait: later frames are not stored.
    EXPECT_FALSE(slot.awaits(MsgId::MOTOR_LOCK));
    EXPECT_FALSE(slot.store(MsgId::MOTOR_LOCK, answer));
}

// The same race over the real line: the peer answers without delay, so the answer can come in
// before the caller has begun to wait. One round could pass by luck, hence the repetition. Two
// data bytes give 12.
TEST_F(Link, ImmediateAnswersAreNeverMissed) {
    start(1);
    answer_with([](const Bytes& req) { return std::vector<Bytes>{frame(kBox, kMotor, frame_id(req), {1, 2})}; });
    const Bytes request = frame(kMotor, kBox, MsgId::HARDWARE_VERSION);
    for (int i = 0; i < 30; ++i) {
        std::array<uint8_t, kRequestAnswerSize> got{};
        ASSERT_EQ(request_lock_com(MsgId::HARDWARE_VERSION, request.data(), static_cast<int>(request.size()), 1,
                                   got.data()),
                  12)
            << "round " << i;
    }
}

TEST_F(Link, APauseOfOverTwoSecondsInsideAFrameLosesOnlyThatFrame) {
    start(4, false);
    const Bytes lost = frame(kBox, kMotor, MsgId::ODOMETER, {0x11, 0x22, 0x33, 0x44});
    const Bytes next = frame(kBox, kMotor, MsgId::SUPPORT_LEVEL, {0x04});
    const Bytes slow = frame(kBox, kMotor, MsgId::MOTOR_POWER, {0x10, 0x01});
    // The tail of the broken frame reaches the reader on its own. A start byte in it, even in the
    // checksum, could open a false frame that swallows the next one, so the test data must hold
    // none.
    for (size_t i = 1; i < lost.size(); ++i) ASSERT_NE(lost[i], kFrameStart) << "the test needs no start byte here";

    const std::span<const uint8_t> l(lost);
    // The lost frame has 14 bytes. Five go out now and nine after 3000 ms of silence, which is
    // over the two-second limit: the reader drops the five and finds no start byte in the nine.
    peer_->send(l.first(5));
    platform::clock::sleep_ms(3000);
    peer_->send(l.subspan(5));
    peer_->send(next);
    const std::span<const uint8_t> s(slow);
    peer_->send(s.first(6));
    platform::clock::sleep_ms(1000);  // a shorter pause keeps the frame
    peer_->send(s.subspan(6));

    ASSERT_TRUE(eventually([] { return delivered_frames().size() >= 2; }));
    // Two frames are already in. The extra wait gives a wrongly delivered third one time to show
    // up before the exact comparison.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delivered_frames(), (std::vector<Bytes>{next, slow}));
}

TEST_F(Link, FramesForThePhoneAppBypassTheHandlerTable) {
    start(1, false);
    const Bytes for_app = frame(kApp, kMotor, MsgId::MOTOR_LIGHT, {1});
    const Bytes for_box = frame(kBox, kMotor, MsgId::SUPPORT_LEVEL, {2});
    // The app's frame goes first. The line keeps the order, so once the box's frame is delivered
    // the reader has already dealt with the other one.
    peer_->send(for_app);
    peer_->send(for_box);
    ASSERT_TRUE(eventually([] { return !delivered_frames().empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delivered_frames(), std::vector<Bytes>{for_box});
}

TEST_F(Link, LongFramesOverTheLine) {
    start(1, false);
    Bytes data(245);
    // The data runs from 3 to 247. Its first byte equals the end byte 0x03, so the reader cannot
    // simply cut a frame at the first 0x03 it meets.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 3);  // 0x02 only at the wrap
    // 245 data bytes plus 10 make 255, a length that still gets through. The next frame has 260
    // bytes and is dropped.
    const Bytes longest = frame(kBox, kMotor, MsgId::SERIAL_NUMBER, data);
    const Bytes too_long = frame(kBox, kMotor, MsgId::SERIAL_NUMBER, Bytes(250, 0x44));
    // Shows that the reader finds its way back after the oversized frame; the filler 0x44 is not a
    // start byte.
    const Bytes after = frame(kBox, kMotor, MsgId::SUPPORT_LEVEL, {3});
    peer_->send(longest);
    peer_->send(too_long);
    peer_->send(after);
    ASSERT_TRUE(eventually([] { return delivered_frames().size() >= 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delivered_frames(), (std::vector<Bytes>{longest, after}));
}

// Which answers end an exchange: the catch conditions of the handlers.
TEST_F(Link, CatchConditionsFollowTheAddresses) {
    start(4);
    // One answer sent by the peer while id is awaited, and whether it ends the exchange. The name
    // appears in the failure message.
    struct Case {
        const char* name;
        MsgId id;
        Bytes answer;
        bool caught;
    };
    // The frame helper takes the destination first and then the source. Each answer carries the
    // awaited id, so only the addresses, the data or the power state can make the difference
    // between caught and not caught.
    const Case cases[] = {
        {"light from the display", MsgId::MOTOR_LIGHT, frame(kBox, kDisplay, MsgId::MOTOR_LIGHT, {1}),
         true},
        {"light from the motor", MsgId::MOTOR_LIGHT, frame(kBox, kMotor, MsgId::MOTOR_LIGHT, {1}), false},
        {"lock from anyone to anyone", MsgId::MOTOR_LOCK, frame(static_cast<NodeAddress>(wire(kApp) + 1), kGd32, MsgId::MOTOR_LOCK, {0}),
         true},
        {"status broadcast matching the power state", MsgId::SYSTEM_STATUS,
         frame(NodeAddress::BROADCAST, kDisplay, MsgId::SYSTEM_STATUS, {3}), true},
        {"status broadcast of another state", MsgId::SYSTEM_STATUS,
         frame(NodeAddress::BROADCAST, kDisplay, MsgId::SYSTEM_STATUS, {0}), false},
        {"status to the box", MsgId::SYSTEM_STATUS, frame(kBox, kDisplay, MsgId::SYSTEM_STATUS, {3}),
         false},
        {"data-less answer", MsgId::BRANCH, frame(kBox, kDisplay, MsgId::BRANCH), false},
        {"boot version to the updater", MsgId::BOOT_VERSION,
         frame(kUpdater, kMotor, MsgId::BOOT_VERSION, {1, 2, 3, 4}), true},
        {"boot version to another party", MsgId::BOOT_VERSION,
         frame(kDisplay, kGd32, MsgId::BOOT_VERSION, {1, 2, 3, 4}), false},
        {"boot message from the GD32", MsgId::BOOT_MESSAGE, frame(kBox, kGd32, MsgId::BOOT_MESSAGE, {1, 0}),
         true},
        {"boot message to the updater", MsgId::BOOT_MESSAGE,
         frame(kUpdater, kMotor, MsgId::BOOT_MESSAGE, {1, 0}), true},
        {"boot message from the motor to the box is an upgrade", MsgId::BOOT_MESSAGE,
         frame(kBox, kMotor, MsgId::BOOT_MESSAGE, {1, 0}), false},
        {"slave mode from the display to the updater", MsgId::SLAVE_MASTER_MODE,
         frame(kUpdater, kDisplay, MsgId::SLAVE_MASTER_MODE, {1}), true},
        {"slave mode from a battery to the updater", MsgId::SLAVE_MASTER_MODE,
         frame(kUpdater, NodeAddress::BATTERY1, MsgId::SLAVE_MASTER_MODE, {1}), false},
        {"GD32 version to the box", MsgId::GD32_APP_VERSION,
         frame(kBox, kGd32, MsgId::GD32_APP_VERSION, {1, 2, 3, 4}), true},
        {"model with data to the box", MsgId::MODEL, frame(kBox, kMotor, MsgId::MODEL, {'M'}), true},
        {"skip password from the display", MsgId::SKIP_PASSWORD,
         frame(kBox, kDisplay, MsgId::SKIP_PASSWORD, {1}), true},
        {"lock-command answer from the hub lock", MsgId::HUB_LOCK_COMMAND,
         frame(kBox, NodeAddress::HUB_LOCK, MsgId::HUB_LOCK_COMMAND, {1}), true},
        {"key-agreement answer from the hub lock", MsgId::HUB_LOCK_KEY,
         frame(kBox, NodeAddress::HUB_LOCK, MsgId::HUB_LOCK_KEY, {1, 2, 3, 4}), true},
        {"empty key-agreement answer: caught, the caller asks again", MsgId::HUB_LOCK_KEY,
         frame(kBox, NodeAddress::HUB_LOCK, MsgId::HUB_LOCK_KEY), true},
        {"key-agreement id from another party", MsgId::HUB_LOCK_KEY,
         frame(kBox, kMotor, MsgId::HUB_LOCK_KEY, {1, 2, 3, 4}), false},
        {"hub-lock answer to another party", MsgId::HUB_LOCK_KEY,
         frame(kDisplay, NodeAddress::HUB_LOCK, MsgId::HUB_LOCK_KEY, {1, 2, 3, 4}), false},
        {"battery model to the box", MsgId::BATTERY_MODEL, frame(kBox, NodeAddress::BATTERY2, MsgId::BATTERY_MODEL, {'X'}),
         true},
        {"battery model to the display", MsgId::BATTERY_MODEL,
         frame(kDisplay, NodeAddress::BATTERY2, MsgId::BATTERY_MODEL, {'X'}), false},
        {"soc to the box", MsgId::BATTERY_SOC, frame(kBox, NodeAddress::BATTERY3, MsgId::BATTERY_SOC, {50}), true},
    };
    for (const Case& c : cases) {
        answer_with([answer = c.answer](const Bytes&) { return std::vector<Bytes>{answer}; });
        // The request goes to the motor in each case, even where another party answers: the
        // exchange is matched by the handlers' conditions, not by whom was asked.
        const Bytes request = frame(kMotor, kBox, c.id);
        std::array<uint8_t, kRequestAnswerSize> got{};
        const int n = request_lock_com(c.id, request.data(), static_cast<int>(request.size()), 1, got.data());
        // An answer that is not caught lets the one-second wait run out, which gives 0.
        EXPECT_EQ(n, c.caught ? static_cast<int>(c.answer.size()) : 0) << c.name;
    }
}

TEST_F(Link, ASoftwareVersionAnswerIsNotStoredAsTheMotorVersion) {
    start(4);
    const Bytes answer = frame(kBox, kMotor, MsgId::SOFTWARE_VERSION, {1, 2, 3, 4});
    answer_with([answer](const Bytes&) { return std::vector<Bytes>{answer}; });
    const Bytes request = frame(kMotor, kBox, MsgId::SOFTWARE_VERSION);
    std::array<uint8_t, kRequestAnswerSize> got{};
    // Four data bytes make 14. The exchange takes the frame, so the handler must not also record
    // it.
    ASSERT_EQ(request_lock_com(MsgId::SOFTWARE_VERSION, request.data(), static_cast<int>(request.size()), 1,
                               got.data()),
              14);
    // The bus thread writes the record: read it as the service does, under its lock.
    auto version_byte = [](size_t i) {
        return bike_records().motor.soft_version[i];
    };
    // 0xFF is the byte's value before a version is recorded; a stored answer would have put 1
    // here.
    EXPECT_EQ(version_byte(0), 0xFF);
    // Unasked, the same frame is the motor's version.
    peer_->send(answer);
    EXPECT_TRUE(eventually([&] { return version_byte(3) == 4; }));
}

TEST_F(Link, CloseAndReopenTheLink) {
    start(4);
    answer_with([](const Bytes& req) { return std::vector<Bytes>{frame(kBox, kMotor, frame_id(req), {7})}; });
    const Bytes request = frame(kMotor, kBox, MsgId::HARDWARE_VERSION);
    std::array<uint8_t, kRequestAnswerSize> got{};
    ASSERT_EQ(request_lock_com(MsgId::HARDWARE_VERSION, request.data(), static_cast<int>(request.size()), 1,
                               got.data()),
              11);

    EXPECT_EQ(close_lock_uart_task(), 0);
    EXPECT_EQ(close_lock_uart_task(), 0);  // already closed: nothing
    // With the link closed, a write reports 0 bytes and an exchange reports no answer; neither one
    // opens the port by itself.
    EXPECT_EQ(write_data_to_GD(request.data(), static_cast<int>(request.size())), 0);
    EXPECT_EQ(request_lock_com(MsgId::HARDWARE_VERSION, request.data(), static_cast<int>(request.size()), 1,
                               got.data()),
              0);

    EXPECT_EQ(open_lock_uart_task(), 0);
    EXPECT_EQ(open_lock_uart_task(), 0);  // already open: nothing
    // The callback registered in start still works after reopening, since the answer has to pass
    // through it to end the exchange. The peer and its script stayed in place all along.
    EXPECT_EQ(request_lock_com(MsgId::HARDWARE_VERSION, request.data(), static_cast<int>(request.size()), 1,
                               got.data()),
              11);
    // An open link reports the bytes written, here the 10 of a request without data.
    EXPECT_EQ(write_data_to_GD(request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
}

// ---- communication mode and poller ------------------------------------------------------------

TEST(CommunicationMode, AnyModeFallsBackToNormalAfter3600Seconds) {
    for (auto mode : {CommunicationMode::SLAVE, CommunicationMode::FACTORY, CommunicationMode::UPDATE}) {
        set_communication_mode(mode);
        // The mode counts calls of check_communication_mode and reads no clock here, so an hour
        // passes in a plain loop. Calls 1 to 3599 keep the mode and call 3600 ends it.
        for (int s = 1; s < 3600; ++s) {
            check_communication_mode();
            ASSERT_EQ(get_communication_mode(), mode) << s;
        }
        check_communication_mode();
        EXPECT_EQ(get_communication_mode(), CommunicationMode::NORMAL);
    }
    // In normal mode the counter stays at 0: a later mode gets its full hour.
    for (int s = 0; s < 5000; ++s) check_communication_mode();
    set_communication_mode(CommunicationMode::FACTORY);
    for (int s = 1; s < 3600; ++s) check_communication_mode();
    EXPECT_EQ(get_communication_mode(), CommunicationMode::FACTORY);
}

TEST(Poller, TheScheduleHasTenGroupsWithTheSharedTail) {
    struct Row {
        NodeAddress dst;
        MsgId id;
    };
    // The rows that differ from group to group: 28 in all, as the third group has one and the
    // other nine have three each.
    const std::vector<std::vector<Row>> own = {
        {{NodeAddress::MOTOR, MsgId::ODOMETER}, {NodeAddress::MOTOR, MsgId::ERROR}, {NodeAddress::MOTOR, MsgId::SUPPORT_LEVEL}},
        {{NodeAddress::MOTOR, MsgId::MOTOR_POWER}, {NodeAddress::MOTOR, MsgId::RIDER_POWER}, {NodeAddress::MOTOR, MsgId::RANGE}},
        {{NodeAddress::MOTOR, MsgId::DISPLAY_STATUS}},
        {{NodeAddress::BATTERY1, MsgId::BATTERY_TEMPERATURE},
         {NodeAddress::BATTERY1, MsgId::BATTERY_VOLTAGE},
         {NodeAddress::BATTERY1, MsgId::BATTERY_CURRENT}},
        {{NodeAddress::BATTERY1, MsgId::BATTERY_SOC},
         {NodeAddress::BATTERY1, MsgId::BATTERY_REMAINING},
         {NodeAddress::BATTERY1, MsgId::BATTERY_CHARGING}},
        {{NodeAddress::BATTERY1, MsgId::ERROR}, {NodeAddress::BATTERY2, MsgId::BATTERY_SOC}, {NodeAddress::BATTERY2, MsgId::BATTERY_TEMPERATURE}},
        {{NodeAddress::BATTERY2, MsgId::BATTERY_VOLTAGE},
         {NodeAddress::BATTERY2, MsgId::BATTERY_CURRENT},
         {NodeAddress::BATTERY2, MsgId::BATTERY_REMAINING}},
        {{NodeAddress::BATTERY2, MsgId::BATTERY_CHARGING}, {NodeAddress::BATTERY2, MsgId::ERROR}, {NodeAddress::BATTERY3, MsgId::BATTERY_SOC}},
        {{NodeAddress::BATTERY3, MsgId::BATTERY_TEMPERATURE},
         {NodeAddress::BATTERY3, MsgId::BATTERY_VOLTAGE},
         {NodeAddress::BATTERY3, MsgId::BATTERY_CURRENT}},
        {{NodeAddress::BATTERY3, MsgId::BATTERY_REMAINING}, {NodeAddress::BATTERY3, MsgId::BATTERY_CHARGING}, {NodeAddress::BATTERY3, MsgId::ERROR}},
    };
    const std::vector<Row> tail = {{NodeAddress::BROADCAST, MsgId::LTE_SIGNAL},
                                   {NodeAddress::BROADCAST, MsgId::GPS_VALID},
                                   {NodeAddress::BROADCAST, MsgId::GPS_SIGNAL},
                                   {NodeAddress::MOTOR, MsgId::MOTOR_LIGHT},
                                   {NodeAddress::MOTOR, MsgId::MOTOR_LOCK}};
    std::vector<Row> expect;
    for (const auto& g : own) {
        // The five tail rows follow each group, so the table has 28 + 10 * 5 = 78 rows. Group one
        // takes rows 0 to 7, and group two starts at row 8.
        expect.insert(expect.end(), g.begin(), g.end());
        expect.insert(expect.end(), tail.begin(), tail.end());
    }
    ASSERT_EQ(expect.size(), ebike_send.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        const PollRow& r = ebike_send[i];
        EXPECT_EQ(r[0], 0x02);
        EXPECT_EQ(frame_dst(r), expect[i].dst) << i;
        EXPECT_EQ(frame_src(r), NodeAddress::BOX);
        EXPECT_EQ(frame_id(r), expect[i].id) << i;
        // A row is a frame without data, 10 bytes long, so its end byte sits at index 9. Values
        // are put in only when the frame is built.
        EXPECT_EQ(r[9], 0x03);
    }
}

TEST(Poller, TheThreeBroadcastsCarryTheirValues) {
    // The signal value has two different bytes to show the byte order: 0x0123 goes out low byte
    // first, as 0x23, 0x01.
    const PollValues v{.lte_csq = 23, .gps_valid = true, .gps_snr = 0x0123};
    // The buffer is used again for each frame and may hold bytes of the one before, so only the
    // returned length tells what is valid.
    std::array<uint8_t, kPollFrameMax> out{};
    // Rows 3 to 5 are the first group's broadcasts; row 0 is data-less.
    ASSERT_EQ(build_poll_frame(ebike_send[3], v, out), 11u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 11), frame(NodeAddress::BROADCAST, kBox, MsgId::LTE_SIGNAL, {23}));
    ASSERT_EQ(build_poll_frame(ebike_send[4], v, out), 12u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), frame(NodeAddress::BROADCAST, kBox, MsgId::GPS_VALID, {1, 0}));
    // Default values still give a full frame with two zero bytes; the broadcast is not left out
    // when there is no position.
    ASSERT_EQ(build_poll_frame(ebike_send[4], PollValues{}, out), 12u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), frame(NodeAddress::BROADCAST, kBox, MsgId::GPS_VALID, {0, 0}));
    ASSERT_EQ(build_poll_frame(ebike_send[5], v, out), 12u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), frame(NodeAddress::BROADCAST, kBox, MsgId::GPS_SIGNAL, {0x23, 0x01}));
    ASSERT_EQ(build_poll_frame(ebike_send[0], v, out), 10u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), frame(NodeAddress::MOTOR, kBox, MsgId::ODOMETER));
}

TEST(Poller, RunsTheCyclePausesOutsideNormalModeAndResumes) {
    Sandbox sandbox;
    platform::clock::reset_for_test(20, time(nullptr));
    dev_opencpu_register(&kCaptureTable);
    ASSERT_EQ(init_lock_usart(), 1);  // no port: the poller still sends through the registry
    // Waits for one frame more than a full cycle, because the check after the loop needs the first
    // frame of the second cycle.
    ASSERT_TRUE(eventually([] { return gd32_count() >= kPollRows + 1; }, 10s));
    auto frames = take_gd32();
    for (size_t i = 0; i < kPollRows; ++i) {
        ASSERT_EQ(frames[i][1], ebike_send[i][1]) << i;
        // Whole frames cannot be compared with their rows, since the broadcasts have gained data.
        // The header bytes and the frame check stand in for that.
        ASSERT_EQ(frame_id(frames[i]), frame_id(ebike_send[i])) << i;
        ASSERT_EQ(check_bus_frame(frames[i]), FrameCheck::OK);
    }
    EXPECT_EQ(frame_id(frames[kPollRows]), MsgId::ODOMETER);  // the next cycle starts at the first row

    set_communication_mode(CommunicationMode::FACTORY);
    // The poller may still be sending when the mode changes. It gets a second to stop, and the
    // frames from that time are thrown away before the silent span is measured.
    platform::clock::sleep_ms(1000);
    take_gd32();
    platform::clock::sleep_ms(3000);
    EXPECT_TRUE(take_gd32().empty());

    // 3600 calls use up the factory mode's period and bring back normal mode, as the mode test
    // above shows.
    for (int s = 0; s < 3600; ++s) check_communication_mode();
    ASSERT_EQ(get_communication_mode(), CommunicationMode::NORMAL);
    const uint64_t t0 = device_ms();
    ASSERT_TRUE(eventually([] { return gd32_count() > 0; }, 5s));
    EXPECT_LT(device_ms() - t0, 1500u);
    // The poller was stopped partway through the table but does not go on from there: it starts
    // again at row 0.
    EXPECT_EQ(frame_id(take_gd32()[0]), MsgId::ODOMETER);  // a new cycle
}

TEST(Poller, StopsWhenTheLinkClosesAndRestartsOnRequest) {
    Sandbox sandbox;
    platform::clock::reset_for_test(20, time(nullptr));
    dev_opencpu_register(&kCaptureTable);
    ASSERT_EQ(init_lock_usart(), 1);
    ASSERT_TRUE(eventually([] { return gd32_count() > 0; }));
    close_lock_uart_task();
    // Closing does not promise that the last frame is already out, so late frames are collected
    // and dropped before the two seconds that must stay empty.
    platform::clock::sleep_ms(600);
    take_gd32();
    platform::clock::sleep_ms(2000);
    EXPECT_TRUE(take_gd32().empty());
    open_lock_uart_task();
    platform::clock::sleep_ms(2000);
    EXPECT_TRUE(take_gd32().empty());  // opening does not start polling
    // Polling needs both steps in this order: the link opened again, then this call to start the
    // thread, which begins at the first row.
    com_uart_read_thread_create();
    ASSERT_TRUE(eventually([] { return gd32_count() > 0; }));
    EXPECT_EQ(frame_id(take_gd32()[0]), MsgId::ODOMETER);
}

}  // namespace
