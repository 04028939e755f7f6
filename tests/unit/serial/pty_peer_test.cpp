// The pty peer every serial-line test stands on: what the box opens must be a clean line (no child
// inherits either end, no byte is translated or echoed), a peer's link outlives an earlier peer on the
// same path, and nothing the box writes is lost while the reader pauses around a fork.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bike_world.h"
#include "modem_world.h"
#include "pty_peer.h"
#include "sandbox.h"
#include "world.h"

using namespace velora_test;
using namespace std::chrono_literals;
using Bytes = PtyPeer::Bytes;

namespace {

// Any addresses and ids: the peer reads frames by their declared length alone.
Bytes raw_frame(uint8_t dst, uint8_t src, uint16_t id, const Bytes& data = {}) {
    return bus_frame(static_cast<NodeAddress>(dst), static_cast<NodeAddress>(src), static_cast<MsgId>(id), data);
}

// Every byte a message of its own, so the log is the byte stream itself.
PtyPeer::Splitter single_bytes() {
    return [](uint8_t b) { return std::optional<Bytes>(Bytes{b}); };
}

Bytes joined(const PtyPeer::Log& log) {
    Bytes out;
    for (const Bytes& m : log) out.insert(out.end(), m.begin(), m.end());
    return out;
}

// The box's end, opened as the AT channel opens its device: no line settings of its own.
struct BoxEnd {
    int fd;
    explicit BoxEnd(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~BoxEnd() {
        if (fd >= 0) close(fd);
    }
    Bytes read_all() const {
        Bytes out;
        uint8_t buf[256];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
        return out;
    }
};

class PtyPeerTest : public ::testing::Test {
protected:
    Sandbox box;
    std::string link = box.path("/dev/ttyTEST");
};

TEST_F(PtyPeerTest, NoChildInheritsEitherEnd) {
    PtyPeer peer(link, single_bytes());
    Completed ls = run_program({"ls", "-l", "/proc/self/fd/"});
    ASSERT_EQ(ls.status, 0) << ls.output;
    EXPECT_EQ(ls.output.find(peer.slave_path()), std::string::npos) << ls.output;
    EXPECT_EQ(ls.output.find("/dev/ptmx"), std::string::npos) << ls.output;
}

TEST_F(PtyPeerTest, ControlBytesPassUnchangedBothWaysAndNothingIsEchoed) {
    PtyPeer peer(link, single_bytes());
    BoxEnd box_end(link);
    ASSERT_GE(box_end.fd, 0);
    // Interrupt, CR, LF, end-of-file, XON, XOFF, suspend, quit, erase and a byte with the top bit set:
    // a cooked line would signal on, translate, hold back or strip each of these.
    const Bytes control{0x03, 0x0D, 0x0A, 0x04, 0x11, 0x13, 0x1A, 0x1C, 0x7F, 0xFF};

    ASSERT_EQ(write(box_end.fd, control.data(), control.size()), static_cast<ssize_t>(control.size()));
    ASSERT_TRUE(peer.wait_for_count(control.size(), 5s)) << joined(peer.log()).size() << " bytes arrived";
    EXPECT_EQ(joined(peer.log()), control);

    peer.send(control);
    Bytes heard;
    ASSERT_TRUE(eventually([&] {
        const Bytes more = box_end.read_all();
        heard.insert(heard.end(), more.begin(), more.end());
        return heard.size() >= control.size();
    }, 5s));
    EXPECT_EQ(heard, control) << "only what the peer sent: no echo of the box's own bytes, no CR added";
}

TEST_F(PtyPeerTest, ALaterPeerKeepsItsLinkWhenTheEarlierOneGoes) {
    auto first = std::make_unique<PtyPeer>(link, single_bytes());
    PtyPeer second(link, single_bytes());
    EXPECT_FALSE(first->linked());
    first.reset();
    EXPECT_TRUE(second.linked()) << "the earlier peer removed a link that was no longer its own";
}

TEST_F(PtyPeerTest, TheResponderAnswersAndNothingIsLostWhileTheReaderPauses) {
    PtyPeer peer(link, text_lines());
    peer.set_responder([](PtyPeer& p, const Bytes& line) {
        p.send("got " + std::string(line.begin(), line.end()));
    });
    BoxEnd box_end(link);
    ASSERT_GE(box_end.fd, 0);

    peer.pause();
    ASSERT_EQ(write(box_end.fd, "one\ntw", 6), 6);
    peer.resume();
    ASSERT_EQ(write(box_end.fd, "o\n", 2), 2);
    ASSERT_TRUE(peer.wait_for_count(2, 5s));
    EXPECT_EQ(peer.log(), (PtyPeer::Log{Bytes{'o', 'n', 'e', '\n'}, Bytes{'t', 'w', 'o', '\n'}}));

    std::string heard;
    ASSERT_TRUE(eventually([&] {
        const Bytes more = box_end.read_all();
        heard.append(more.begin(), more.end());
        return heard.size() >= 16;
    }, 5s));
    EXPECT_EQ(heard, "got one\ngot two\n");
}

// Frames cut by their declared length alone, as the box-side peers read the simulator's lines.
TEST(DeclaredBusFrames, CutByLengthWithOtherBytesDroppedOrKept) {
    const Bytes frame = raw_frame(0x10, 0x20, 0x0102, {0xAA, 0xBB});
    Bytes bad_sum = raw_frame(0x10, 0x20, 0x0103);
    bad_sum[bad_sum.size() - 2] ^= 0xFF;  // the checksum is not theirs to judge
    struct Case {
        const char* what;
        Bytes stream;
        bool keep;
        PtyPeer::Log want;
    };
    Bytes two = frame;
    two.insert(two.end(), bad_sum.begin(), bad_sum.end());
    Bytes noisy{0x5E, 0x00};
    noisy.insert(noisy.end(), frame.begin(), frame.end());
    noisy.push_back(0x0D);
    const Bytes cut(frame.begin(), frame.end() - 1);
    const Case cases[] = {
        {"one frame", frame, false, {frame}},
        {"two back to back", two, false, {frame, bad_sum}},
        {"noise dropped", noisy, false, {frame}},
        {"noise kept byte by byte", noisy, true, {{0x5E}, {0x00}, frame, {0x0D}}},
        {"a frame not yet complete", cut, false, {}},
    };
    for (const Case& c : cases) {
        PtyPeer::Splitter split = declared_bus_frames(c.keep);
        PtyPeer::Log got;
        for (uint8_t b : c.stream)
            if (auto m = split(b)) got.push_back(*m);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// The box's end of a line another peer serves: read in order through a cursor, drained, written.
TEST_F(PtyPeerTest, TheDeviceEndReadsInOrderAndDrains) {
    PtyPeer served(link, single_bytes());
    DeviceLine line(link, declared_bus_frames(true));
    ASSERT_TRUE(line.open());
    EXPECT_FALSE(DeviceLine(box.path("/dev/ttyNONE"), declared_bus_frames()).open());

    const Bytes first = raw_frame(0x10, 0x20, 1), second = raw_frame(0x10, 0x20, 2, {7});
    Bytes stream{0x5E};
    stream.insert(stream.end(), first.begin(), first.end());
    stream.insert(stream.end(), second.begin(), second.end());
    served.send(stream);
    auto is_frame = [](const Bytes& m) { return m.front() == kFrameStart; };
    EXPECT_EQ(line.next(2s, is_frame), first) << "the loose byte before it is passed over";
    EXPECT_EQ(line.next(2s, is_frame), second);
    EXPECT_EQ(line.next(200ms, is_frame), std::nullopt);

    served.send(Bytes{0x01, 0x5E, 0x0D});  // no start byte among them
    EXPECT_EQ(line.take(2s, 3), (Bytes{0x01, 0x5E, 0x0D}));
    served.send(first);
    std::this_thread::sleep_for(300ms);  // in the line's log by now
    line.drain();
    served.send(second);
    EXPECT_EQ(line.next(2s, is_frame), second) << "what came before the drain is gone, what comes after is read";

    ASSERT_TRUE(line.send(second));
    ASSERT_TRUE(served.wait_for_count(second.size(), 2s));
    EXPECT_EQ(joined(served.log()), second);
}

TEST(AtFinalResult, EndsOnlyOnACompleteFinalLine) {
    struct Case {
        const char* reply;
        bool final;
    };
    const Case cases[] = {
        {"\r\nOK\r\n", true},
        {"AT+CSQ\r\n\r\n+CSQ: 24,99\r\n\r\nOK\r\n", true},
        {"\r\nERROR\r\n", true},
        {"\r\n+CME ERROR: 10\r\n", true},
        {"\r\n+CMS ERROR: 500\r\n", true},
        {"OK\n", true},
        {"", false},
        {"ATE0\r\n", false},                       // the echo alone
        {"\r\nOK", false},                         // its line end still to come
        {"\r\nOK\r", false},
        {"\r\n+NVRW:\"OK\"\r\n", false},           // a body that mentions the word
        {"\r\nOK\r\n+CREG: 1\r\n", false},         // an unsolicited line after it
        {"\r\n+CPIN: READY\r\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ends_with_final_result(c.reply), c.final) << visible(c.reply);
}

}  // namespace
