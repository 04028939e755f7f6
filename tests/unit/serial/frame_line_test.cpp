// The shared frame line over real ptys: dispatch order and the reader-side shortcut, a replaceable
// assembler, a full FIFO, closing while the reader waits in select, stopping and restarting the
// reader, a peer that hung up, the exchange against a concurrent writer, the port's speed, and the
// bytes the port reads ahead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sandbox.h"
#include "serial/frame_line.h"
#include "serial/message_ids.h"
#include "sim/raw_pty.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kDevice = "/dev/ttyTEST";

// The line carries any id: most cases number their frames.
Bytes frame(uint8_t dst, MsgId id, const Bytes& data = {}) {
    Bytes out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(static_cast<NodeAddress>(dst), NodeAddress::MOTOR, id, data, out));
    return out;
}
Bytes frame(uint8_t dst, uint16_t id, const Bytes& data = {}) { return frame(dst, static_cast<MsgId>(id), data); }

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A raw pty whose slave is linked as the line's device in the sandbox. The test keeps the slave
// open too, so the line closing its side never hangs the terminal up.
class Pty {
public:
    explicit Pty(const std::string& link) {
        auto pty = sim::open_raw_pty();
        if (!pty) throw std::runtime_error("no pty");
        pty_ = std::move(*pty);
        std::string error;
        if (!sim::link_device(pty_.link_target, link, error)) throw std::runtime_error(error);
    }
    int slave() const { return pty_.slave.get(); }
    // The far side goes away (the device's process died): the box's end of the line is hung up.
    void hang_up() { pty_.master.reset(); }
    void send(const Bytes& bytes) const {
        ASSERT_EQ(write(pty_.master.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // The next frame the box wrote, within `timeout`.
    std::optional<Bytes> next_frame(std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{pty_.master.get(), POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            uint8_t b = 0;
            if (read(pty_.master.get(), &b, 1) != 1) continue;
            const auto f = assembler_.push(b);
            if (!f.empty() && check_bus_frame(f) == FrameCheck::OK) return Bytes(f.begin(), f.end());
        }
        return std::nullopt;
    }

private:
    sim::RawPty pty_;
    BusFrameAssembler assembler_;
};

// What reached the receive callback and the shortcut; the callbacks are plain functions.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> received;
    std::vector<Bytes> shortcut;
    bool hold_first = false;  // the receiver blocks on its first frame until released
    bool released = false;
    FrameLine* line = nullptr;  // for the receiver that stores exchange answers
};
Seen& seen() {
    static Seen* s = new Seen;
    return *s;
}
std::vector<Bytes> received() {
    std::lock_guard g(seen().mutex);
    return seen().received;
}
void receive(const char* f, int len) {
    std::unique_lock lock(seen().mutex);
    seen().received.emplace_back(f, f + len);
    seen().changed.notify_all();
    if (seen().hold_first && seen().received.size() == 1) seen().changed.wait(lock, [] { return seen().released; });
}
void release_receiver() {
    std::lock_guard g(seen().mutex);
    seen().released = true;
    seen().changed.notify_all();
}
bool to_app(std::span<const uint8_t> f) {
    if (f[kFrameDstOffset] != 0x04) return false;
    std::lock_guard g(seen().mutex);
    seen().shortcut.emplace_back(f.begin(), f.end());
    return true;
}
void catch_answer(const char* f, int len) {
    const std::span<const uint8_t> b{reinterpret_cast<const uint8_t*>(f), static_cast<size_t>(len)};
    seen().line->slot().store(frame_id(b), b);
}

// A framing with the full 16-bit length and a 2100-byte buffer, as the factory and bootloader lines need.
class LongFrameAssembler final : public FrameAssembler {
public:
    std::span<const uint8_t> push(uint8_t byte) override {
        if (count_ == 0 && byte != kFrameStart) return {};
        if (count_ == buf_.size()) count_ = 0;  // longer than the buffer: start over
        buf_[count_++] = byte;
        if (count_ < kFrameDataOffset) return {};
        const size_t total = (buf_[kFrameLenOffset] | buf_[kFrameLenOffset + 1] << 8) + kFrameOverhead;
        if (count_ < total) return {};
        count_ = 0;
        return {buf_.data(), total};
    }
    void discard() override { count_ = 0; }

private:
    std::array<uint8_t, 2100> buf_{};
    size_t count_ = 0;
};
std::unique_ptr<FrameAssembler> make_long_assembler() { return std::make_unique<LongFrameAssembler>(); }

class Line : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::reset_for_test(1, time(nullptr)); }
    // A line on the test pty with the given settings, its reader and handler running.
    FrameLine& start(FrameLineConfig config, FrameReceiver receiver = receive) {
        config.box_path = kDevice;
        line_ = std::make_unique<FrameLine>(config);
        seen().line = line_.get();
        line_->set_receiver(receiver);
        EXPECT_TRUE(line_->port().open());
        line_->start_handler();
        line_->start_reader();
        return *line_;
    }
    void TearDown() override { line_.reset(); }

    velora_test::Sandbox sandbox_;
    Pty pty_{sandbox_.path(kDevice)};
    std::unique_ptr<FrameLine> line_;
};

TEST_F(Line, FramesReachTheReceiverInArrivalOrderAndTheShortcutTakesItsOwn) {
    start({.shortcut = to_app});
    Bytes broken = frame(0x06, 0x0003, {7});
    broken[kFrameDataOffset] ^= 0x10;
    const std::vector<Bytes> sent = {frame(0x06, 0x0001, {1}), frame(0x04, 0x0119, {9}), broken,
                                     frame(0x06, 0x0002, {2, 2}), frame(0x06, 0x0004)};
    Bytes stream{0x55, 0xAA};  // noise before the first start byte
    for (const Bytes& f : sent) stream.insert(stream.end(), f.begin(), f.end());
    pty_.send(stream);
    ASSERT_TRUE(eventually([] { return received().size() >= 3; }));
    EXPECT_EQ(received(), (std::vector<Bytes>{sent[0], sent[3], sent[4]}));
    std::lock_guard g(seen().mutex);
    EXPECT_EQ(seen().shortcut, std::vector<Bytes>{sent[1]});
}

TEST_F(Line, AReplaceableAssemblerCarriesFramesBeyond255Bytes) {
    start({.fifo_size = 4200, .make_assembler = make_long_assembler});
    Bytes block(2055);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    const Bytes big = frame(0xAA, 0x0004, block);  // a 2065-byte firmware block frame
    const Bytes small = frame(0x06, 0x0007, {1, 0});
    pty_.send(big);
    pty_.send(small);
    ASSERT_TRUE(eventually([] { return received().size() >= 2; }));
    EXPECT_EQ(received(), (std::vector<Bytes>{big, small}));
}

TEST_F(Line, AFullFifoDropsWhatDoesNotFitAndTheLineRecovers) {
    {
        std::lock_guard g(seen().mutex);
        seen().hold_first = true;
    }
    FrameLine& line = start({.fifo_size = 32});  // 31 bytes usable: three 10-byte frames and one byte
    pty_.send(frame(0x06, 0x0001));
    ASSERT_TRUE(eventually([] { return received().size() == 1; }));  // the handler is now held
    for (uint16_t id = 0x0002; id <= 0x0005; ++id) pty_.send(frame(0x06, id));
    ASSERT_TRUE(eventually([&] { return line.counters().frames_queued == 5; }));
    EXPECT_EQ(line.counters().bytes_dropped, 9u);
    release_receiver();
    // The fourth frame arrives once the handler has emptied the FIFO.
    ASSERT_TRUE(eventually([] { return received().size() == 4; }));

    // The cut fifth frame never arrives: only its start byte got in, and the handler takes it with
    // the first nine bytes of the sixth for a frame that fails its check. The sixth is lost with it,
    // the seventh arrives: only checked frames reach the receiver, each of them as it was sent.
    pty_.send(frame(0x06, 0x0006));
    pty_.send(frame(0x06, 0x0007));
    ASSERT_TRUE(eventually([] {
        const auto r = received();
        return !r.empty() && wire(frame_id(r.back())) == 0x0007;
    }));
    // The handler delivers in order, so anything else would have come before the seventh.
    std::vector<Bytes> expected;
    for (uint16_t id : {1, 2, 3, 4, 7}) expected.push_back(frame(0x06, id));
    EXPECT_EQ(received(), expected);
}

// The reader must have let go of the descriptor before close returns: a number the system hands
// out again is never selected or read by the line.
TEST_F(Line, CloseWhileTheReaderWaitsInSelectNeverTouchesARecycledDescriptor) {
    FrameLine& line = start({.byte_wait = 10s});  // a missed wake-up would show as a long close
    const Bytes first = frame(0x06, 0x0001);
    pty_.send(first);
    ASSERT_TRUE(eventually([] { return received().size() == 1; }));
    std::this_thread::sleep_for(50ms);  // the reader is back in its select

    const int number = line.port().descriptor();
    ASSERT_GT(number, 0);
    const auto t0 = std::chrono::steady_clock::now();
    line.port().close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(line.port().is_open());

    // The same number now names a pipe holding a valid frame; a frame on the old terminal would
    // wake a select still registered there.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(dup2(pipe_fds[0], number), number);
    const Bytes foreign = frame(0x06, 0x00EE);
    ASSERT_EQ(write(pipe_fds[1], foreign.data(), foreign.size()), ssize_t(foreign.size()));
    pty_.send(frame(0x06, 0x00DD));
    std::this_thread::sleep_for(300ms);
    int unread = 0;
    ASSERT_EQ(ioctl(number, FIONREAD, &unread), 0);
    EXPECT_EQ(unread, int(foreign.size()));
    EXPECT_EQ(received().size(), 1u);
    for (int fd : {number, pipe_fds[0], pipe_fds[1]}) close(fd);

    // Reopened: input that waited meanwhile is discarded, new frames arrive.
    ASSERT_TRUE(line.port().open());
    const Bytes after = frame(0x06, 0x0002);
    pty_.send(after);
    ASSERT_TRUE(eventually([] { return received().size() >= 2; }));
    EXPECT_EQ(received(), (std::vector<Bytes>{first, after}));
}

std::chrono::nanoseconds thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST_F(Line, APeerThatHungUpLeavesTheReaderWaitingItsTimeAndCloseStillWakesIt) {
    FramePort port(kDevice, 38400);
    ASSERT_TRUE(port.open());
    pty_.hang_up();  // the port now polls readable for ever with nothing to read
    const auto cpu0 = thread_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        uint8_t byte = 0;
        EXPECT_EQ(port.read_byte(200ms, byte), FramePort::Read::SILENCE);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "returned at once";
    }
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(thread_cpu() - cpu0, elapsed / 10) << "the waits spun";
    EXPECT_EQ(port.write(frame(0x06, 0x0001)), 0);

    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        port.close();
    });
    const auto start = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    EXPECT_NE(port.read_byte(10s, byte), FramePort::Read::BYTE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "close waited for the reader's time-out";
    closer.join();
    EXPECT_FALSE(port.is_open());
}

// The port takes what the device holds in one read and hands it out byte by byte, in order; unread
// input is dropped by a discarding write and by a reopen, whether still in the device or read ahead.
TEST_F(Line, BytesReadAheadComeInOrderAndADiscardOrAReopenDropsThem) {
    FramePort port(kDevice, 38400);
    ASSERT_TRUE(port.open());
    auto next = [&](std::chrono::milliseconds wait = 1s) {
        uint8_t byte = 0;
        return port.read_byte(wait, byte) == FramePort::Read::BYTE ? int{byte} : -1;
    };
    auto held = [&](const Bytes& bytes) {
        pty_.send(bytes);
        // All of it in the device before the first read, so that one read takes it whole.
        ASSERT_TRUE(eventually([&] {
            int n = 0;
            return ioctl(port.descriptor(), FIONREAD, &n) == 0 && n == static_cast<int>(bytes.size());
        }));
    };
    const struct {
        const char* after;
        void (*drop)(FramePort&);
    } cases[] = {
        {"a discarding write", [](FramePort& p) { EXPECT_EQ(p.discard_and_write(Bytes{0x55}), 1); }},
        {"a discarding write of everything", [](FramePort& p) { EXPECT_EQ(p.discard_and_write_all(Bytes{0x55}, 1s), 1); }},
        {"a reopen", [](FramePort& p) { EXPECT_TRUE(p.open()); }},
    };
    for (const auto& c : cases) {
        held({1, 2, 3, 4, 5, 6});
        EXPECT_EQ(next(), 1) << c.after;
        EXPECT_EQ(next(), 2) << c.after;
        c.drop(port);
        EXPECT_EQ(next(100ms), -1) << "bytes read before " << c.after << " came out after it";
        held({7, 8});
        EXPECT_EQ(next(), 7) << c.after;
        EXPECT_EQ(next(), 8) << c.after;
        EXPECT_EQ(next(50ms), -1) << c.after;
    }
    // A plain write keeps what is unread.
    held({9, 10, 11});
    EXPECT_EQ(next(), 9);
    EXPECT_EQ(port.write(Bytes{0x55}), 1);
    EXPECT_EQ(next(), 10);
    EXPECT_EQ(next(), 11);
}

TEST_F(Line, AStoppedReaderEndsAtOnceAndOnlyOneReaderRunsAfterARestart) {
    FrameLine& line = start({.byte_wait = 10s});
    line.stop_reader();
    EXPECT_TRUE(eventually([&] { return !line.reader_running(); }, 1s));
    pty_.send(frame(0x06, 0x00DD));  // nobody reads it; the port stays open
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(received().empty());

    line.start_reader();
    line.start_reader();  // a second start while one runs does nothing
    std::vector<Bytes> sent;
    for (uint16_t id = 1; id <= 20; ++id) sent.push_back(frame(0x06, id, {static_cast<uint8_t>(id), 0x33}));
    for (const Bytes& f : sent) pty_.send(f);
    // Two readers would split the bytes between them and break frames.
    ASSERT_TRUE(eventually([] { return received().size() >= 21; }));
    const auto got = received();
    EXPECT_EQ(got.front(), frame(0x06, 0x00DD));  // it waited in the port for the new reader
    EXPECT_EQ(std::vector<Bytes>(got.begin() + 1, got.end()), sent);
}

TEST_F(Line, AnExchangeLeavesTheWriteLockFreeWhileItWaitsForTheAnswer) {
    FrameLine& line = start({}, catch_answer);
    const Bytes request = frame(0x03, MsgId::BRANCH);
    const Bytes poll_frame = frame(0xFF, MsgId::LTE_SIGNAL, {20});
    // The peer answers only after it has also seen a frame another thread writes during the wait.
    std::thread peer([&] {
        auto got = pty_.next_frame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, request);
        got = pty_.next_frame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, poll_frame);
        pty_.send(frame(0x06, MsgId::BRANCH, {'B', 'R'}));
    });
    std::thread poller([&] {
        EXPECT_TRUE(eventually([&] { return line.slot().awaits(MsgId::BRANCH); }));
        EXPECT_EQ(line.write(poll_frame), int(poll_frame.size()));
    });
    std::array<uint8_t, kExchangeAnswerSize> answer{};
    size_t n = 0;
    const auto outcome = line.exchange(
        MsgId::BRANCH, [&] { return line.write(request) == int(request.size()); }, 3s, answer, n);
    poller.join();
    peer.join();
    ASSERT_EQ(outcome, FrameLine::Exchange::ANSWERED);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + long(n)), frame(0x06, MsgId::BRANCH, {'B', 'R'}));
    EXPECT_FALSE(line.slot().awaits(MsgId::BRANCH));

    // A closed port sends nothing: the exchange ends at once, its slot disarmed.
    line.port().close();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(line.exchange(
                  MsgId::BRANCH, [&] { return line.write(request) == int(request.size()); }, 3s, answer, n),
              FrameLine::Exchange::NOT_SENT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(line.slot().awaits(MsgId::BRANCH));
}

TEST_F(Line, ThePortRunsAtItsConfiguredSpeed) {
    FramePort port(kDevice, 115200);
    ASSERT_TRUE(port.open());
    termios tio{};
    ASSERT_EQ(tcgetattr(pty_.slave(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));

    port.set_baud(12345);  // no such line speed: refused, the open port stays as it was
    EXPECT_FALSE(port.open());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(port.is_open());
    port.set_baud(38400);
    ASSERT_TRUE(port.open());  // a reopen replaces the descriptor
    ASSERT_EQ(tcgetattr(pty_.slave(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));
}

TEST_F(Line, AWriteLeavesUnreadInputForTheReaderUnlessTheCallerAsksForItGone) {
    FramePort port(kDevice, 38400);
    ASSERT_TRUE(port.open());
    const Bytes arriving = frame(0x06, 0x0101, {1, 2, 3});
    const Bytes poll = frame(0x08, 0x0101);
    auto read_all = [&port] {
        Bytes got;
        uint8_t byte;
        while (port.read_byte(200ms, byte) == FramePort::Read::BYTE) got.push_back(byte);
        return got;
    };

    // A frame that arrived just before the line writes is still there for its reader.
    pty_.send(arriving);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(port.write(poll), static_cast<int>(poll.size()));
    EXPECT_EQ(read_all(), arriving);

    // A request/answer channel drops what was there, so a late answer is not taken for the next.
    pty_.send(arriving);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(port.discard_and_write(poll), static_cast<int>(poll.size()));
    EXPECT_TRUE(read_all().empty());
}

}  // namespace
