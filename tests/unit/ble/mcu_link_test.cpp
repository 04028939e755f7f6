// The BLE line over a real pty with a scripted BLE microcontroller on the other end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ble/usart_mcu_handle.h"
#include "bikebus/usart_lock_handle.h"
#include "config/iot_config.h"
#include "mcu_line_peer.h"
#include "sandbox.h"
#include "serial/message_ids.h"

using namespace std::chrono_literals;
using ble_test::Bytes;
using ble_test::bus_frame;
using ble_test::Kind;
using ble_test::McuLinePeer;
using ble_test::Message;

namespace {

// Drives the real line code through a pty: requests go out by write_data_to_bluetooth or the
// direct calls, the scripted peer logs them and may answer, and received frames come back through
// the callback given to start. That callback passes answers to a waiting exchange or follows the
// phone connection, then raises a counter that tests wait on. Time-outs are measured on the device
// clock, which runs twenty times faster than the host's, so host sleeps are written as device
// milliseconds divided by kScale. The mode and the callback must be set before the port is opened.
constexpr double kScale = 20;  // device seconds per host second

// Senders reach the line through the registry, as in the service.
const iot_dev_t line_table = [] {
    iot_dev_t t{};
    t.send_to_bluetooth = write_data_to_bluetooth;
    return t;
}();

// Stands in for the phone-app router's catches of exchange answers, so the line is tested alone.
std::atomic<int> frames_handled{0};
// The count goes up after the frame was offered to the waiting exchange, so a test that sees the
// new count knows the offer has been made.
void catch_answers(const char* frame, int len) {
    const auto* b = reinterpret_cast<const uint8_t*>(frame);
    request_mcu_catch(frame_id({b, static_cast<size_t>(len)}), frame, len);
    ++frames_handled;
}
// Runs the real receive handler first and counts second; a test that waits for the count then sees
// the connection state as this frame left it.
void track_and_count(const char* frame, int len) {
    dev_bluetooth_recv_handler(frame, len);
    ++frames_handled;
}

// The deadline is in host time and does not speed up with the device clock: the default of 5 s
// equals 100 device seconds.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class McuLink : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(kScale, 1'700'000'000);
        ASSERT_EQ(dev_opencpu_register(&line_table), 1);
    }
    // Starts the link; the poller stays paused unless `polling`.
    void start(frame_recv_cb_t cb, bool polling = false) {
        // The mode is set before the port opens, otherwise a first poll could slip into the log of
        // a test that counts requests. The callback is registered before it too, so that the first
        // frame finds its receiver.
        set_communication_mode(polling ? CommunicationMode::NORMAL : CommunicationMode::SLAVE);
        opencpu_bluetooth_recv_register(cb);
        ASSERT_EQ(init_mcu_usart(), 1);
    }
    // Works on a snapshot of the peer's log, so requests that arrive later are not in the result;
    // call it after the exchange has returned.
    std::vector<Message> bus_requests(MsgId id) {
        std::vector<Message> out;
        for (auto& m : peer.messages(Kind::BUS))
            if (frame_id(m.bytes) == id) out.push_back(m);
        return out;
    }

    // The sandbox has to stand before the peer, whose link path is made from it. Members are
    // destroyed in reverse order, so the peer also goes before the directory its link lives in.
    velora_test::Sandbox sandbox;
    McuLinePeer peer{sandbox.path("/dev/ttyHSL2")};
};

// Answers every request with `id` from the BLE chip to the box, carrying `data`.
McuLinePeer::Responder answer_with(MsgId id, Bytes data) {
    // The id and data are captured by value because the responder runs long after answer_with has
    // returned. It does not look at the id of the request, which lets a test answer with the wrong
    // one.
    return [id, data](const Message& m) -> Bytes {
        if (m.kind != Kind::BUS) return {};
        return bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, id, data);
    };
}

}  // namespace

TEST_F(McuLink, StartFailsWithoutThePort) {
    // Taking the link away makes the open fail; init then reports 0, and a later write reports 0
    // bytes.
    std::filesystem::remove(sandbox.path("/dev/ttyHSL2"));
    EXPECT_EQ(init_mcu_usart(), 0);
    EXPECT_EQ(write_com("\x02", 1), 0);
}

TEST_F(McuLink, ThePollerSendsTheFourRowsInTurnWhileTheModeIsNormal) {
    start(catch_answers, true);
    // Six polls are the four rows plus two more, enough to show that the order starts over after
    // BLE_CONNECT.
    ASSERT_TRUE(peer.wait_for(Kind::BUS, 6));
    const auto polls = peer.messages(Kind::BUS);
    const MsgId order[] = {MsgId::BACKUP_CHARGING,     MsgId::BACKUP_VOLTAGE,
                              MsgId::MAIN_BATTERY_STATUS, MsgId::BLE_CONNECT,
                              MsgId::BACKUP_CHARGING,     MsgId::BACKUP_VOLTAGE};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(polls[i].bytes, bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, order[i])) << i;
    }

    set_communication_mode(CommunicationMode::UPDATE);
    // 2500 / 20 = 125 ms of host time. Clearing the log without this pause could leave a poll that
    // began under NORMAL to be counted against UPDATE.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(2500 / kScale)));  // the row in flight
    peer.clear();
    // Six device seconds, 300 ms on the host, in which a poller that was still running would have
    // sent something.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(6000 / kScale)));
    EXPECT_TRUE(peer.messages().empty());

    // Polling resumes by the mode alone; the port is neither closed nor opened again.
    set_communication_mode(CommunicationMode::NORMAL);
    EXPECT_TRUE(peer.wait_for(Kind::BUS, 1));
}

TEST_F(McuLink, AnExchangeReturnsTheAnswerFrame) {
    start(catch_answers);
    const Bytes answer =
        bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, MsgId::BLE_APP_VERSION, {0x01, 0x02, 0x03, 0x04});
    peer.set_responder([answer](const Message& m) { return m.kind == Kind::BUS ? answer : Bytes{}; });
    const Bytes request = bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, MsgId::BLE_APP_VERSION);
    std::array<uint8_t, kMcuAnswerSize> out{};
    // The result is the length of the whole answer frame, framing included, and out receives those
    // bytes unchanged.
    ASSERT_EQ(
        request_mcu_data(MsgId::BLE_APP_VERSION, request.data(), static_cast<int>(request.size()), out.data()),
        static_cast<int>(answer.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(answer.size())), answer);
    EXPECT_EQ(peer.messages(Kind::BUS).front().bytes, request);
    EXPECT_EQ(request_mcu_awaits(MsgId::BLE_APP_VERSION), 0);  // disarmed afterwards
}

TEST_F(McuLink, ASilentChipOrAnotherIdTimesOutAfterTwoSeconds) {
    start(catch_answers);
    const Bytes request = bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, MsgId::BLE_APP_VERSION);
    std::array<uint8_t, kMcuAnswerSize> out{};
    // The silent round proves the time-out itself. The second round proves that a valid frame with
    // another id neither ends the wait nor fills in the result.
    for (bool silent : {true, false}) {
        peer.set_responder(silent ? McuLinePeer::Responder{}
                                  : answer_with(MsgId::MAIN_BATTERY_STATUS, {0x01, 0x00}));
        const int handled_before = frames_handled.load();
        const uint64_t t0 = platform::clock::monotonic_ms();
        EXPECT_EQ(request_mcu_data(MsgId::BLE_APP_VERSION, request.data(), static_cast<int>(request.size()),
                                   out.data()),
                  0);
        const uint64_t waited = platform::clock::monotonic_ms() - t0;
        // The lower bound sits 100 ms under the nominal two seconds to allow for clock
        // granularity. The upper bound of 4000 ms shows that the wait was not run twice.
        EXPECT_GE(waited, 1900u) << (silent ? "silent" : "other id");
        EXPECT_LT(waited, 4000u);
        if (!silent) {
            EXPECT_GT(frames_handled.load(), handled_before);  // the other answer did arrive
        }
    }
}

TEST_F(McuLink, AnExchangeFailsAtOnceWhenNothingCanBeSent) {
    start(catch_answers);
    std::array<uint8_t, kMcuAnswerSize> out{};
    // Null data is turned down before anything is sent, even with a length of 10 given and the
    // port open.
    EXPECT_EQ(request_mcu_data(MsgId::BLE_APP_VERSION, nullptr, 10, out.data()), 0);
    CloseMCUCom();
    const Bytes request = bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, MsgId::BLE_APP_VERSION);
    const uint64_t t0 = platform::clock::monotonic_ms();
    EXPECT_EQ(
        request_mcu_data(MsgId::BLE_APP_VERSION, request.data(), static_cast<int>(request.size()), out.data()),
        0);
    // Staying under one device second proves that the failed write ended the call, since waiting
    // for an answer would have taken about two.
    EXPECT_LT(platform::clock::monotonic_ms() - t0, 1000u);
}

TEST_F(McuLink, TheKeyLineIsConfirmedOnlyByItsOwnValue) {
    struct Case {
        int v;
        std::optional<Bytes> answer_data;  // nullopt: the chip stays silent
        int result;
        size_t requests;
    };
    // A confirmed value needs one request. A wrong value, an answer without data and silence each
    // use up five tries and give 0. The row with v 1 and the answer 0x00 shows that a matching id
    // alone is not enough.
    const Case cases[] = {
        {1, Bytes{0x01, 0x00}, 1, 1},
        {0, Bytes{0x00, 0x00}, 1, 1},
        {1, Bytes{0x00, 0x00}, 0, 5},
        {1, Bytes{}, 0, 5},  // an answer without data confirms nothing
        {1, std::nullopt, 0, 5},
    };
    start(catch_answers);
    for (const auto& c : cases) {
        // The log is emptied for each row because requests counts the tries of that row alone.
        peer.clear();
        peer.set_responder(c.answer_data ? answer_with(kIdKeyLine, *c.answer_data) : McuLinePeer::Responder{});
        EXPECT_EQ(notify_ble_ctl_key_line(c.v), c.result) << "v " << c.v;
        const auto sent = bus_requests(kIdKeyLine);
        // This must be an ASSERT: the next check reads sent[0], which does not exist when nothing
        // was sent.
        ASSERT_EQ(sent.size(), c.requests);
        EXPECT_EQ(sent[0].bytes, bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, kIdKeyLine,
                                           {static_cast<uint8_t>(c.v), 0x00}));
    }
}

// The argument is inverted on the line: 1 writes the frame with value byte 0x00 and 0 writes the
// one with 0x01, whereas notify_ble_ctl_key_line sends its argument as it is. Both calls return 0
// although no responder is set, so the result says nothing about the chip.
TEST_F(McuLink, SetPowerKeyLineWritesOneFixedFrameWithoutWaiting) {
    start(catch_answers);
    EXPECT_EQ(set_power_key_line(1), 0);
    EXPECT_EQ(set_power_key_line(0), 0);
    ASSERT_TRUE(peer.wait_for(Kind::BUS, 2));
    const auto sent = peer.messages(Kind::BUS);
    EXPECT_EQ(sent[0].bytes, (Bytes{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03}));
    EXPECT_EQ(sent[1].bytes, (Bytes{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03}));
}

TEST_F(McuLink, TheSleepNotificationCarriesTheThresholdAndTriesThreeTimes) {
    // The file has to be written before iniFileLoad reads it. The value 7200 is 0x1C20 and travels
    // low byte first, hence the data 0x20, 0x1C expected below.
    sandbox.write("iot/conf/iot.ini", "[IotCfg]\nLowPowerThreshold = 7200\n");
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
    ASSERT_EQ(get_lowpower_threshold(), 7200);
    start(catch_answers);

    // No responder is set yet, so all three tries go unanswered and the result is 0.
    EXPECT_EQ(notify_ble_ready_to_sleep(), 0);
    auto sent = bus_requests(kIdReadyToSleep);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, kIdReadyToSleep, {0x20, 0x1C}));

    peer.clear();
    peer.set_responder(answer_with(kIdReadyToSleep, {}));  // any answer will do
    EXPECT_EQ(notify_ble_ready_to_sleep(), 1);
    // One request is enough now: the first answer ends the tries, even though it carries no data.
    EXPECT_EQ(bus_requests(kIdReadyToSleep).size(), 1u);
}

// Walks the app channel through closed, open, closed and open again. A post returns -1 while the
// channel is closed and 0 when it is accepted, and get_iot_ble_proto_info shows the same state. A
// single frame from the phone opens the channel; it takes seven in a row from elsewhere to close
// it.
TEST_F(McuLink, SevenFramesInARowNotFromThePhoneCloseTheAppChannel) {
    start(track_and_count);
    // An id the phone-app table does not know: the router answers nothing, so only our posts reach the phone.
    const Bytes app_frame = bus_frame(NodeAddress::BOX, NodeAddress::APP, static_cast<MsgId>(0x4242));
    const Bytes chip_frame = bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, MsgId::BACKUP_CHARGING, {0x01});
    const Bytes for_app =
        bus_frame(NodeAddress::APP, NodeAddress::BOX, MsgId::BOX_SOFTWARE_VERSION, {0x01, 0x03, 0x05, 0x03});
    // Sends one frame and waits until the handler has finished with it. Without the wait, the
    // checks that follow could run before the state has changed.
    auto deliver = [&](const Bytes& f) {
        const int before = frames_handled.load();
        peer.send(f);
        ASSERT_TRUE(wait_until([&] { return frames_handled.load() > before; }));
    };

    EXPECT_EQ(post_BlePackageProtocol(for_app.data(), static_cast<int>(for_app.size())), -1);  // no phone yet
    deliver(app_frame);
    EXPECT_EQ(get_iot_ble_proto_info(), 1);
    // Six frames from the chip leave the channel open, and the post below is still accepted; the
    // seventh, delivered after that, closes it.
    for (int i = 0; i < 6; ++i) deliver(chip_frame);
    EXPECT_EQ(get_iot_ble_proto_info(), 1);
    EXPECT_EQ(post_BlePackageProtocol(for_app.data(), static_cast<int>(for_app.size())), 0);
    deliver(chip_frame);
    EXPECT_EQ(get_iot_ble_proto_info(), 0);
    EXPECT_EQ(post_BlePackageProtocol(for_app.data(), static_cast<int>(for_app.size())), -1);
    deliver(app_frame);  // the phone speaks again: the channel reopens
    EXPECT_EQ(post_BlePackageProtocol(for_app.data(), static_cast<int>(for_app.size())), 0);

    // Exactly the two accepted posts reached the line, each as one packet around the frame.
    ASSERT_TRUE(peer.wait_for(Kind::APP, 2));
    // wait_for returns as soon as two packets are there, so this pause gives a wrongly sent third
    // one time to arrive before the exact count.
    std::this_thread::sleep_for(100ms);
    const auto packets = peer.messages(Kind::APP);
    ASSERT_EQ(packets.size(), 2u);
    Bytes expected{'A', 'T', '>', 0x00, 0x05, static_cast<uint8_t>(for_app.size())};
    expected.insert(expected.end(), for_app.begin(), for_app.end());
    expected.insert(expected.end(), {0x0D, 0x0A});
    EXPECT_EQ(packets[0].bytes, expected);
}

TEST_F(McuLink, ABrokenOrInterruptedFrameIsDroppedAndTheNextOneArrives) {
    start(catch_answers);
    Bytes broken = bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, MsgId::BACKUP_VOLTAGE, {0x0F, 0xA0});
    // Offset 7 is the first data byte, so 0x0F becomes 0xF0 while the check bytes still belong to
    // the old value. The start, the length and the end stay intact, which leaves the check to
    // catch it.
    broken[7] ^= 0xFF;
    peer.send(broken);
    const Bytes good =
        bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, MsgId::MAIN_BATTERY_STATUS, {0x02, 0x00});
    // Half a frame, then more than two seconds of silence: that half is lost.
    peer.send(std::span(good).first(5));
    // 3000 / 20 = 150 ms on the host, three device seconds, which is past the two-second limit for
    // a frame that stops halfway.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(3000 / kScale)));
    // The rest may look like a frame start of its own; another silence ends that too.
    peer.send(std::span(good).subspan(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(3000 / kScale)));
    peer.send(good);
    ASSERT_TRUE(wait_until([] { return frames_handled.load() >= 1; }));
    // Waiting out another silence lets any remains be delivered before the count is compared, so
    // exactly 1 means that neither the broken nor the split frame got through.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(3000 / kScale)));
    EXPECT_EQ(frames_handled.load(), 1);
}

TEST_F(McuLink, ControlFramesGoOutAsTheyAreBuilt) {
    start(catch_answers);
    const Bytes data{0x01, 0x02, 0x03};
    EXPECT_EQ(forward_date_lte2bt(data.data(), static_cast<int>(data.size())), 1);
    // One byte over the limit is refused with 0 as a whole; the data is not cut down to fit.
    const Bytes too_long(kForwardMax + 1, 0x11);
    EXPECT_EQ(forward_date_lte2bt(too_long.data(), static_cast<int>(too_long.size())), 0);
    const Bytes longest(kForwardMax, 0x22);
    EXPECT_EQ(forward_date_lte2bt(longest.data(), static_cast<int>(longest.size())), 1);
    EXPECT_EQ(disconnect_bt_device(), 1);
    EXPECT_EQ(reboot_bt_device(), 1);
    EXPECT_EQ(get_bt_mac_info_cmd(), 1);

    // Five frames are the two accepted forwards followed by disconnect, reboot and the MAC
    // request. The checks below rely on the peer logging them in the order of the calls.
    ASSERT_TRUE(peer.wait_for(Kind::CTL, 5));
    const auto sent = peer.messages(Kind::CTL);
    ASSERT_EQ(sent.size(), 5u);  // the refused forward wrote nothing
    EXPECT_EQ(sent[0].bytes, (Bytes{0x5E, 0x00, 0x09, 0x09, 0x01, 0x02, 0x03, 0xF9, 0x70}));
    EXPECT_EQ(sent[1].bytes.size(), kForwardMax + kMcuCtlOverhead);
    EXPECT_EQ(sent[2].bytes, ble_test::ctl_frame(McuCtlCommand::DISCONNECT, {0x01}));
    EXPECT_EQ(sent[3].bytes, ble_test::ctl_frame(McuCtlCommand::REBOOT, {0x02}));
    EXPECT_EQ(sent[4].bytes, ble_test::ctl_frame(McuCtlCommand::MAC_REQUEST, Bytes(7, 0)));
}

TEST_F(McuLink, AClosedPortWritesNothingAndAReopenedOneWorksAgain) {
    start(catch_answers);
    ASSERT_EQ(CloseMCUCom(), 1);
    EXPECT_EQ(write_com("\x02\x07", 2), 0);
    EXPECT_EQ(disconnect_bt_device(), 1);  // logged and otherwise ignored

    ASSERT_EQ(OpenMCUCom(), 1);
    EXPECT_EQ(disconnect_bt_device(), 1);
    ASSERT_TRUE(peer.wait_for(Kind::CTL, 1));
    // One frame and not two: the disconnect issued while the port was closed was dropped, not kept
    // for the reopened port.
    EXPECT_EQ(peer.messages(Kind::CTL).size(), 1u);

    // The reader left its closed-port idling and reads the reopened port.
    peer.send(bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, MsgId::BLE_CONNECT, {0x01}));
    EXPECT_TRUE(wait_until([] { return frames_handled.load() == 1; }));
}
