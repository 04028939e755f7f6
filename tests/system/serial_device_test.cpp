// The simulator's serial-device base over a real pty: the service's side opens the linked device
// node, the device answers through the fault hooks.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "event_loop.h"
#include "sandbox.h"
#include "serial_device.h"

namespace fs = std::filesystem;
using namespace velora_test;
using namespace std::chrono_literals;

namespace {

// Answers every chunk with the same bytes.
class Echo final : public sim::SerialDevice {
public:
    using SerialDevice::SerialDevice;

protected:
    void on_bytes(std::span<const uint8_t> bytes) override { send(bytes); }
};

// Members are destroyed in reverse order, so the device goes before the loop it was built on and
// the sandbox its link lies in.
struct Line {
    Sandbox box;
    sim::EventLoop loop;
    Echo device{"ttyHSL1", loop};
    int service = -1;  // the service's end, opened through the link as the service opens its port

    // The device is attached first because the open below goes through the link it makes. EXPECT
    // is used as GoogleTest's fatal ASSERT cannot stand in a constructor.
    Line() {
        EXPECT_TRUE(device.attach(box.path("/dev/ttyHSL1")));
        // With O_NONBLOCK, read() returns -1 once nothing is left, which ends the loop in heard();
        // a blocking read would hang there.
        service = open(box.path("/dev/ttyHSL1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(service, 0);
    }
    ~Line() {
        if (service >= 0) close(service);
    }

    void say(const std::string& bytes) { ASSERT_EQ(write(service, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // The loop runs on the test's own thread and only in here, so a test has to go say(), spin(),
    // heard() to see an answer.
    void spin(std::chrono::milliseconds host) {
        loop.after(host, [this] { loop.stop(); });
        loop.run();
    }
    std::string heard() {
        std::string out;
        char buf[256];
        for (ssize_t n; (n = read(service, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

}  // namespace

TEST(SerialDevice, AnswersAndCountsThroughTheLinkedPty) {
    Line line;
    EXPECT_EQ(fs::canonical(line.box.path("/dev/ttyHSL1")).string(), line.device.pty_path());
    // The length is given because the second byte is zero; built from a plain C string, the text
    // would end after one byte.
    line.say(std::string("\x02\x00\x03\xff", 4));
    line.spin(200ms);
    EXPECT_EQ(line.heard(), std::string("\x02\x00\x03\xff", 4)) << "raw: no echo, no translation";
    EXPECT_EQ(line.device.bytes_in(), 4u);
    EXPECT_EQ(line.device.bytes_out(), 4u);
    EXPECT_EQ(line.device.status()["rx"], 4);
}

TEST(SerialDevice, SilenceSwallowsAnswers) {
    Line line;
    line.device.faults().silent = true;
    line.say("ping");
    line.spin(200ms);
    EXPECT_EQ(line.heard(), "");
    EXPECT_EQ(line.device.bytes_in(), 4u);
    EXPECT_EQ(line.device.bytes_out(), 0u);
}

TEST(SerialDevice, CorruptsEveryNthTransmission) {
    Line line;
    line.device.faults().corrupt_every = 2;
    std::string heard;
    for (int i = 0; i < 4; ++i) {
        line.say("abcd");
        line.spin(100ms);
        heard += line.heard();
    }
    // Transmissions 2 and 4 come back with the third byte inverted: 'c' is 0x63, and 0x63 ^ 0xff
    // is 0x9c. The literal is split before d, which would otherwise be read as one more digit of
    // the hex escape.
    EXPECT_EQ(heard, std::string("abcd") + "ab\x9c" "d" + "abcd" + "ab\x9c" "d");
}

TEST(SerialDevice, SlowAnswersComeLate) {
    Line line;
    line.device.faults().delay_ms = 600;  // device time; the test runs at scale 1
    line.say("slow");
    line.spin(100ms);
    EXPECT_EQ(line.heard(), "") << "too early";
    line.spin(1500ms);
    EXPECT_EQ(line.heard(), "slow");
}

TEST(SerialDevice, DetachRemovesOnlyItsOwnLink) {
    Line line;
    const std::string link = line.box.path("/dev/ttyHSL1");
    line.device.detach();
    // symlink_status does not follow the link, so a leftover link to a closed pty would still be
    // found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    Echo other{"ttyHSL2", line.loop};
    ASSERT_TRUE(other.attach(line.box.path("/dev/ttyHSL2")));
    fs::remove(line.box.path("/dev/ttyHSL2"));
    fs::create_symlink("/dev/null", line.box.path("/dev/ttyHSL2"));  // someone else's link now
    // The name still matches but the target does not, so detach() must leave this link alone.
    other.detach();
    EXPECT_EQ(fs::read_symlink(line.box.path("/dev/ttyHSL2")), "/dev/null");
}
