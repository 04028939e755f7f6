// The factory line over a real pty: a test station on the far end of "/dev/ttyHSL3" sends each
// command and sees the reply on the line; forwards to the GD32 and the BLE chip are taken from
// the device-function registry (their own lines are other subsystems). "Nothing" is shown by a
// version request sent right behind: its reply arrives, and nothing before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "factory/factory_frame.h"
#include "factory/factory_test.h"
#include "factory/usart_ecu_handle.h"
#include "bike_world.h"
#include "pty_peer.h"
#include "sandbox.h"
#include "support/nuvix_common.h"
#include "world.h"
#include "serial/bus_frame.h"
#include "serial/message_ids.h"
#include "support/nuvix_common.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr double kScale = 5;  // the 100 ms byte wait stays 20 ms of host time
constexpr NodeAddress kStation = static_cast<NodeAddress>(0x0A);  // the test station's own address
constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr NodeAddress kBle = NodeAddress::BLE_MCU;

Bytes frame(NodeAddress dst, NodeAddress src, MsgId id, const Bytes& data = {}) {
    Bytes out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(dst, src, id, data, out));
    return out;
}
Bytes request(MsgId id, const Bytes& data = {}) { return frame(kBox, kStation, id, data); }
Bytes reply_of(MsgId id, const Bytes& data) { return frame(kStation, kBox, id, data); }
// A frame whose length field says `declared` while it carries `data`.
Bytes with_length(Bytes f, uint16_t declared) {
    put_le16(&f[kFrameLenOffset], declared);
    put_le16(&f[f.size() - 3], crc16_ccitt(&f[1], static_cast<int>(f.size() - 4)));
    return f;
}

struct Forwards {
    std::mutex mutex;
    std::vector<Bytes> gd32, ble;
    // While set, a forward to the GD32 waits: the handler thread is held there.
    std::atomic<bool> hold_gd32{false};
    std::atomic<bool> gd32_held{false};
};
Forwards& forwards() {
    static auto* f = new Forwards;
    return *f;
}
int to_gd32(const void* d, int n) {
    while (forwards().hold_gd32.load()) {
        forwards().gd32_held.store(true);
        std::this_thread::sleep_for(1ms);
    }
    std::lock_guard g(forwards().mutex);
    forwards().gd32.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    return n;
}
int to_ble(const void* d, int n) {
    std::lock_guard g(forwards().mutex);
    forwards().ble.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    return 1;
}
const iot_dev_t kTable = [] {
    iot_dev_t t{};
    t.send_to_ECU = write_data_to_ecu;
    t.send_to_GD32 = to_gd32;
    t.send_to_bluetooth = to_ble;
    return t;
}();

// What the station sees, cut as a station reads this line.
velora_test::PtyPeer::Splitter factory_frames() {
    return [a = std::make_shared<FactoryReplyScanner>()](uint8_t byte) -> std::optional<Bytes> {
        const auto f = a->push(byte);
        if (f.empty()) return std::nullopt;
        return Bytes(f.begin(), f.end());
    };
}

// The sentinel comes from another station address, so its reply is told apart from the cases'.
constexpr NodeAddress kSentinelStation = static_cast<NodeAddress>(0x0B);
const Bytes kSentinel = frame(kBox, kSentinelStation, MsgId::BOX_SOFTWARE_VERSION);
const Bytes kSentinelReply = frame(kSentinelStation, kBox, MsgId::BOX_SOFTWARE_VERSION, {1, 3, 5, 3});

struct Out {
    std::vector<Bytes> line, gd32, ble;
};

class FactoryLine : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(kScale, 1'700'000'000);
        ASSERT_EQ(dev_opencpu_register(&kTable), 1);
        std::filesystem::create_directories(sandbox_.path("/sys/bus/platform/drivers/ledctrl"));
        ASSERT_EQ(init_factory_usart(), 1);
    }

    // Sends `bytes`, waits for `replies` frames, then sends the sentinel; what came out before the
    // sentinel's reply. The sentinel goes only after the replies: the box discards unread input
    // before each write, which would take a sentinel still waiting in the line.
    Out exchange(const Bytes& bytes, size_t replies = 0) {
        station_.clear();
        {
            std::lock_guard g(forwards().mutex);
            forwards().gd32.clear();
            forwards().ble.clear();
        }
        station_.send(bytes);
        EXPECT_TRUE(station_.wait_for_count(replies)) << "fewer replies than expected";
        station_.send(kSentinel);
        Out out;
        EXPECT_TRUE(station_.wait_for([](const velora_test::PtyPeer::Log& log) {
            return !log.empty() && log.back() == kSentinelReply;
        })) << "the sentinel was never answered";
        out.line = station_.log();
        if (!out.line.empty()) out.line.pop_back();
        std::lock_guard g(forwards().mutex);
        out.gd32 = forwards().gd32;
        out.ble = forwards().ble;
        return out;
    }

    velora_test::Sandbox sandbox_;
    velora_test::PtyPeer station_{sandbox_.path("/dev/ttyHSL3"), factory_frames()};
};

}  // namespace

TEST_F(FactoryLine, EveryCommandRepliesForwardsOrStaysSilent) {
    struct Case {
        const char* name;
        Bytes in;
        std::vector<Bytes> line, gd32, ble;
    };
    const Bytes none;
    const Case cases[] = {
        {"module version", request(MsgId::BOX_SOFTWARE_VERSION, {9}), {reply_of(MsgId::BOX_SOFTWARE_VERSION, {1, 3, 5, 3})}, {}, {}},
        {"GD32 app version", request(MsgId::GD32_APP_VERSION), {}, {frame(kGd32, kStation, MsgId::GD32_APP_VERSION)}, {}},
        {"GD32 app version with data is ignored", request(MsgId::GD32_APP_VERSION, {1}), {}, {}, {}},
        {"GD32 boot version", request(MsgId::BOOT_VERSION), {}, {frame(kGd32, kStation, MsgId::BOOT_VERSION)}, {}},
        {"GD32 boot version with data is ignored", request(MsgId::BOOT_VERSION, {1, 2}), {}, {}, {}},
        {"BLE app version", request(MsgId::BLE_APP_VERSION), {}, {}, {frame(kBle, kStation, MsgId::BLE_APP_VERSION)}},
        {"BLE app version with data is ignored", request(MsgId::BLE_APP_VERSION, {0}), {}, {}, {}},
        {"serial number unknown: no reply", request(MsgId::MODULE_SN), {}, {}, {}},
        {"IMEI unknown: no reply", request(MsgId::IMEI), {}, {}, {}},
        {"LTE calibration flag 0: no reply", request(MsgId::LTE_CALIBRATION), {}, {}, {}},
        {"board test 1 flag 0: no reply", request(MsgId::PCBA_TEST1), {}, {}, {}},
        {"board test 2 flag 0: no reply", request(MsgId::PCBA_TEST2), {}, {}, {}},
        {"BLE MAC", request(MsgId::BLE_MAC), {}, {}, {frame(kBle, kStation, MsgId::BLE_MAC)}},
        {"BLE MAC with data is ignored", request(MsgId::BLE_MAC, {1}), {}, {}, {}},
        {"BLE connection", request(MsgId::BLE_CONNECT), {}, {}, {frame(kBle, kStation, MsgId::BLE_CONNECT)}},
        {"BLE connection with data is ignored", request(MsgId::BLE_CONNECT, {1}), {}, {}, {}},
        {"BLE EEPROM", request(MsgId::BLE_EEPROM), {}, {}, {frame(kBle, kStation, MsgId::BLE_EEPROM)}},
        {"BLE EEPROM with data is ignored", request(MsgId::BLE_EEPROM, {1}), {}, {}, {}},
        {"key line without data", request(MsgId::KEY_LINE), {}, {}, {frame(kBle, kStation, MsgId::KEY_LINE)}},
        {"key line: length field and two data bytes go along", request(MsgId::KEY_LINE, {1, 0, 7}), {}, {},
         {with_length(frame(kBle, kStation, MsgId::KEY_LINE, {1, 0}), 3)}},
        {"key line with one data byte", request(MsgId::KEY_LINE, {1}), {}, {},
         {with_length(frame(kBle, kStation, MsgId::KEY_LINE, {1, 0}), 1)}},
        {"position without a fix: no reply", request(MsgId::POSITION), {}, {}, {}},
        {"satellites: always 0, 0", request(MsgId::SATELLITES), {reply_of(MsgId::SATELLITES, {0, 0})}, {}, {}},
        {"GNSS signal without a fix: 0", request(MsgId::GPS_SIGNAL), {reply_of(MsgId::GPS_SIGNAL, {0, 0})}, {}, {}},
        {"ICCID unknown: no reply", request(MsgId::ICCID), {}, {}, {}},
        {"LTE signal", request(MsgId::LTE_SIGNAL), {reply_of(MsgId::LTE_SIGNAL, {0})}, {}, {}},
        {"serving cell unknown: no reply", request(MsgId::LTE_NETWORK), {}, {}, {}},
        {"gyroscope: three 32-bit rates", request(MsgId::GYROSCOPE), {reply_of(MsgId::GYROSCOPE, Bytes(12, 0))}, {}, {}},
        {"accelerometer: three 32-bit values", request(MsgId::ACCELEROMETER), {reply_of(MsgId::ACCELEROMETER, Bytes(12, 0))}, {}, {}},
        {"backup charging", request(MsgId::BACKUP_CHARGING, {5, 6}), {}, {},
         {with_length(frame(kBle, kStation, MsgId::BACKUP_CHARGING, {5, 6}), 2)}},
        {"backup voltage", request(MsgId::BACKUP_VOLTAGE), {}, {}, {frame(kBle, kStation, MsgId::BACKUP_VOLTAGE)}},
        {"backup voltage with data is ignored", request(MsgId::BACKUP_VOLTAGE, {1}), {}, {}, {}},
        {"CAN test: the frame goes on unchanged", request(MsgId::CAN_TEST, {1, 2, 3}), {}, {request(MsgId::CAN_TEST, {1, 2, 3})}, {}},
        {"net LED: length field and two bytes echoed", request(MsgId::NET_LED_TEST, {1, 0}), {reply_of(MsgId::NET_LED_TEST, {1, 0})}, {}, {}},
        {"GNSS LED", request(MsgId::GPS_LED_TEST, {1}), {with_length(reply_of(MsgId::GPS_LED_TEST, {1, 0}), 1)}, {}, {}},
        {"model", request(MsgId::MODEL), {reply_of(MsgId::MODEL, {'N', 'u', 'b', 'o', '3', '0'})}, {}, {}},
        {"model with data is ignored", request(MsgId::MODEL, {1}), {}, {}, {}},
        {"boot message: nothing", request(MsgId::BOOT_MESSAGE, {1, 0}), {}, {}, {}},
        {"an id outside the table", request(MsgId::FACTORY_MODE, {1}), {}, {}, {}},
    };
    std::set<MsgId> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Out out = exchange(c.in, c.line.size());
        EXPECT_EQ(out.line, c.line);
        EXPECT_EQ(out.gd32, c.gd32);
        EXPECT_EQ(out.ble, c.ble);
        covered.insert(static_cast<MsgId>(get_le16(c.in, kFrameIdOffset)));
    }
    for (MsgId id : kFactoryCommandIds) EXPECT_TRUE(covered.count(id)) << "no case for 0x" << std::hex << wire(id);
}

TEST_F(FactoryLine, TheLedTestsWriteTheirNodes) {
    sandbox_.write(kNetLedNode, "0");
    sandbox_.write(kGpsLedNode, "x");
    exchange(request(MsgId::NET_LED_TEST, {1, 0}), 1);
    EXPECT_EQ(sandbox_.read(kNetLedNode), "1");
    exchange(request(MsgId::GPS_LED_TEST, {1, 0}), 1);
    EXPECT_EQ(sandbox_.read(kGpsLedNode), "0");  // on for 250 ms, then off
}

TEST_F(FactoryLine, ADataLengthAbove255CountsInFull) {
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
    const Out echo = exchange(request(MsgId::NET_LED_TEST, data), 1);
    EXPECT_EQ(echo.line, (std::vector<Bytes>{with_length(reply_of(MsgId::NET_LED_TEST, {data[0], data[1]}), 300)}));

    // The largest frame the 2100-byte buffer holds reaches the GD32 whole.
    const Bytes biggest = request(MsgId::CAN_TEST, Bytes(kFactoryDataMax, 0x5A));
    ASSERT_EQ(biggest.size(), kFactoryBufferSize);
    const Out can = exchange(biggest);
    EXPECT_EQ(can.gd32, std::vector<Bytes>{biggest});
}

TEST_F(FactoryLine, AFrameLongerThanTheBufferIsDroppedAndItsBodyIsNotTakenForFrames) {
    // A valid frame one byte too long, carrying a complete version request inside its data.
    Bytes data(kFactoryDataMax + 1, 0x00);
    std::copy(kSentinel.begin(), kSentinel.end(), data.begin() + 100);
    const Bytes too_long = request(MsgId::CAN_TEST, data);
    ASSERT_EQ(too_long.size(), kFactoryBufferSize + 1);
    const uint64_t before = factory_frames_too_long();
    const Out out = exchange(too_long);
    EXPECT_TRUE(out.line.empty());
    EXPECT_TRUE(out.gd32.empty());
    EXPECT_EQ(factory_frames_too_long(), before + 1);
    // The line goes on: the next command is answered.
    EXPECT_EQ(exchange(request(MsgId::SATELLITES), 1).line, (std::vector<Bytes>{reply_of(MsgId::SATELLITES, {0, 0})}));
}

// The station's engineer finds an over-long frame in the log by its length; the frame is logged
// once (the reader drops it, so the handler never sees it) and the line goes on.
TEST_F(FactoryLine, AFrameLongerThanTheBufferIsLoggedWithItsLength) {
    mLogInit(LOG_ERROR, LOG_TYPE_FILE);
    for (size_t data_length : {kFactoryDataMax + 1, size_t{4000}}) {
        const std::string line = "frame of " + std::to_string(data_length + kFrameOverhead) +
                                 " bytes exceeds the 2100-byte receive buffer, dropped\n";
        SCOPED_TRACE(line);
        const Out out = exchange(request(MsgId::CAN_TEST, Bytes(data_length, 0x5A)));
        EXPECT_TRUE(out.gd32.empty());
        const std::string log = velora_test::service_log(sandbox_);
        size_t times = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++times;
        EXPECT_EQ(times, 1u) << log;
    }
}

TEST_F(FactoryLine, NoiseAndBrokenFramesAreSkipped) {
    Bytes broken = request(MsgId::MODEL);
    broken[kFrameIdOffset] ^= 0x01;  // checksum no longer matches
    Bytes stream{0x55, 0xAA, 0x03};
    stream.insert(stream.end(), broken.begin(), broken.end());
    const Out out = exchange(stream);
    EXPECT_TRUE(out.line.empty());
}

// The station addresses the box; frames for any other destination (broadcast included) are neither
// answered nor passed on.
TEST_F(FactoryLine, OnlyFramesAddressedToTheBoxAreServed) {
    Bytes sweep;
    for (int dst = 0; dst < 256; ++dst) {
        if (dst == wire(kBox)) continue;
        const Bytes f = frame(static_cast<NodeAddress>(dst), kStation, MsgId::BOX_SOFTWARE_VERSION);
        sweep.insert(sweep.end(), f.begin(), f.end());
    }
    // The box's own last: its reply discards what the line still holds.
    const Bytes mine = request(MsgId::BOX_SOFTWARE_VERSION);
    sweep.insert(sweep.end(), mine.begin(), mine.end());
    const Out all = exchange(sweep, 1);
    EXPECT_EQ(all.line, (std::vector<Bytes>{reply_of(MsgId::BOX_SOFTWARE_VERSION, {1, 3, 5, 3})}));

    struct Case {
        const char* name;
        Bytes in;
    };
    const Case cases[] = {
        {"GD32 version sent to the GD32", frame(kGd32, kStation, MsgId::GD32_APP_VERSION)},
        {"BLE MAC sent to the BLE chip", frame(kBle, kStation, MsgId::BLE_MAC)},
        {"CAN test broadcast", frame(NodeAddress::BROADCAST, kStation, MsgId::CAN_TEST, {1, 2, 3})},
        {"LED test to the display", frame(NodeAddress::DISPLAY, kStation, MsgId::NET_LED_TEST, {1, 0})},
        {"model broadcast", frame(NodeAddress::BROADCAST, kStation, MsgId::MODEL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Out out = exchange(c.in);
        EXPECT_TRUE(out.line.empty());
        EXPECT_TRUE(out.gd32.empty());
        EXPECT_TRUE(out.ble.empty());
    }
}

// With the handler held, the five receive buffers fill; the next frame finds none and says so, and
// the line serves the station again once the handler goes on.
TEST_F(FactoryLine, AFrameThatFindsNoFreeBufferIsLoggedAsPushFailed) {
    mLogInit(LOG_DEBUG, LOG_TYPE_CONSOLE);
    forwards().hold_gd32.store(true);
    station_.send(request(MsgId::CAN_TEST, {1}));
    ASSERT_TRUE(velora_test::eventually([] { return forwards().gd32_held.load(); }, 5s)) << "the handler is held";
    const Bytes full = request(MsgId::CAN_TEST, Bytes(kFactoryDataMax, 0x11));
    ASSERT_EQ(full.size(), kFactoryBufferSize);

    testing::internal::CaptureStdout();
    for (size_t i = 0; i <= kFactoryBuffers; ++i) station_.send(full);
    const bool logged = velora_test::eventually([] { return factory_frames_not_queued() == 1; }, 5s);
    fflush(stdout);
    const std::string console = testing::internal::GetCapturedStdout();
    forwards().hold_gd32.store(false);
    ASSERT_TRUE(logged);
    EXPECT_NE(console.find("  -push failed--- \r\n"), std::string::npos) << console.substr(0, 2000);

    // The held frame and the five that fitted reach the GD32; the line answers again.
    ASSERT_TRUE(velora_test::eventually([] {
        std::lock_guard g(forwards().mutex);
        return forwards().gd32.size() == kFactoryBuffers + 1;
    }, 5s));
    EXPECT_EQ(exchange(request(MsgId::SATELLITES), 1).line, (std::vector<Bytes>{reply_of(MsgId::SATELLITES, {0, 0})}));
    EXPECT_EQ(factory_frames_not_queued(), 1u);
}

std::vector<FactoryDrop>& told_drops() {
    static std::vector<FactoryDrop> told;
    return told;
}

TEST(FactoryFrames, TheAssemblerCutsFullLengthFramesAndDropsOverlongOnes) {
    std::atomic<uint64_t> drops{0};
    told_drops().clear();
    // The assembler does not log; it tells the line what it dropped.
    FactoryFrameAssembler a(&drops, [](const FactoryDrop& d) { told_drops().push_back(d); });
    auto feed = [&](const Bytes& bytes) {
        std::vector<Bytes> got;
        for (uint8_t b : bytes) {
            const auto f = a.push(b);
            if (!f.empty()) got.emplace_back(f.begin(), f.end());
        }
        return got;
    };
    const Bytes big = request(MsgId::CAN_TEST, Bytes(1000, 0x02));  // start bytes inside are data
    EXPECT_EQ(feed(big), std::vector<Bytes>{big});
    const Bytes over = request(MsgId::CAN_TEST, Bytes(kFactoryDataMax + 50, 0x02));
    const Bytes small = request(MsgId::MODEL);
    Bytes both = over;
    both.insert(both.end(), small.begin(), small.end());
    EXPECT_EQ(feed(both), std::vector<Bytes>{small});
    EXPECT_EQ(a.dropped(), 1u);
    EXPECT_EQ(drops.load(), 1u);
    ASSERT_EQ(told_drops().size(), 1u);
    EXPECT_EQ(told_drops()[0].total, over.size());
    EXPECT_EQ(told_drops()[0].capacity, kFactoryBufferSize);
    // A pause ends the skipping of a dropped frame's body.
    EXPECT_TRUE(feed(Bytes(over.begin(), over.begin() + 20)).empty());
    a.discard();
    EXPECT_EQ(feed(small), std::vector<Bytes>{small});
}

TEST(FactoryFrames, TheStationsScannerReadsEchoRepliesWhoseLengthFieldIsTheRequests) {
    FactoryReplyScanner scanner;
    const Bytes echo = with_length(reply_of(MsgId::NET_LED_TEST, {7, 8}), 300);
    const Bytes plain = reply_of(MsgId::MODEL, {0x03, 0x02, 0x03});  // end and start bytes as data
    Bytes stream{0x00, 0x03};
    stream.insert(stream.end(), echo.begin(), echo.end());
    stream.insert(stream.end(), plain.begin(), plain.end());
    std::vector<Bytes> got;
    for (uint8_t b : stream) {
        const auto f = scanner.push(b);
        if (!f.empty()) got.emplace_back(f.begin(), f.end());
    }
    EXPECT_EQ(got, (std::vector<Bytes>{echo, plain}));
}

TEST(FactoryPort, StartFailsWithoutThePortAndNothingIsWritten) {
    velora_test::Sandbox sandbox;
    EXPECT_EQ(init_factory_usart(), 0);
    const uint8_t byte = 0x02;
    EXPECT_EQ(write_data_to_ecu(&byte, 1), 0);
}
