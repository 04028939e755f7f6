// Bike control requests over real ptys: a scripted bike on "/dev/ttyHSL1" and a scripted BLE
// microcontroller on "/dev/ttyHSL2" whose key line the power request works.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "../ble/mcu_line_peer.h"
#include "ble/usart_mcu_handle.h"
#include "bus_capture.h"
#include "config/iot_config.h"
#include "gd32_peer.h"
#include "sandbox.h"

namespace {

using namespace bus_test;
using namespace std::chrono_literals;
using ble_test::Kind;
using ble_test::McuLinePeer;
using velora_test::Sandbox;

// Device seconds per host second. The lock wait of one device second is then 100 ms of host time: at
// 40 it was 25 ms, which a loaded machine missed and the request went out twice.
constexpr double kScale = 10;
constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kBroadcast = NodeAddress::BROADCAST;
// The same id serves the box's question to the display and the display's broadcast of its state,
// so a power request is confirmed by a broadcast and not by a frame addressed to the box.
constexpr MsgId kIdPower = MsgId::SYSTEM_STATUS;
constexpr MsgId kIdLock = MsgId::MOTOR_LOCK;
constexpr MsgId kIdLight = MsgId::MOTOR_LIGHT;
constexpr MsgId kIdSkip = MsgId::SKIP_PASSWORD;


// Only the BLE line's exchange answers are caught; the phone-app router is not part of these tests.
void catch_ble_answers(const char* frame, int len) {
    const auto* b = reinterpret_cast<const uint8_t*>(frame);
    // The frame is handed on under the id it carries itself, which is how the chip's key-line
    // confirmation gets back to the request waiting for it.
    request_mcu_catch(frame_id({b, static_cast<size_t>(len)}), frame, len);
}

// The registry sends nothing: the pollers stay quiet; exchanges write to their ports directly.
const iot_dev_t kQuietTable{};

// Joins the box's real ports to two scripted peers. Each test sets what the peers answer, makes a
// blocking request, then reads the peers' logs to see what went out on each line.
class Ctrl : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is scaled before anything else starts, so the waits of the ports and requests
        // below run at test speed.
        platform::clock::reset_for_test(kScale, 1'700'000'000);
        sandbox_.write("/iot/conf/iot.ini", "[IotCfg]\n");
        init_iotconfig();
        dev_opencpu_register(&kQuietTable);
        // Both peers come before the port initialisation, so that each device path has a far end
        // when the box opens it.
        bike_ = std::make_unique<Gd32Peer>(sandbox_.path("/dev/ttyHSL1"));
        chip_ = std::make_unique<McuLinePeer>(sandbox_.path("/dev/ttyHSL2"));
        // A failed assertion in SetUp makes gtest skip the test body, so no test runs against a
        // port that did not open.
        ASSERT_EQ(init_lock_usart(), 1);
        set_communication_mode(CommunicationMode::SLAVE);  // pollers paused
        opencpu_GD32_recv_register(dev_GD32_recv_handler);
        opencpu_bluetooth_recv_register(catch_ble_answers);
        ASSERT_EQ(init_mcu_usart(), 1);
    }

    // The bike answers each request with the frames `answer` gives.
    void bike_answers(std::function<std::vector<Bytes>(const Bytes&)> answer) {
        // The script runs on the peer's thread while the test thread is blocked in the request.
        // Whatever `answer` shares with the test must therefore be atomic or copied. An empty
        // vector sends nothing, which is how a silent bike is played.
        bike_->set_script([answer](Gd32Peer& p, const Bytes& req) {
            for (const Bytes& a : answer(req)) p.send(a);
        });
    }
    // The chip confirms every key-line setting with its value, or stays silent.
    void chip_confirms_key_line(bool confirms) {
        // An empty responder stops the answers but not the log: the unconfirmed settings still
        // show up in key_line_settings().
        if (!confirms) {
            chip_->set_responder({});
            return;
        }
        chip_->set_responder([](const ble_test::Message& m) -> Bytes {
            if (m.kind != Kind::BUS || frame_id(m.bytes) != kIdKeyLine) return {};
            // Data starts at byte 7 of a frame, so the value set is sent back as the first data
            // byte, followed by a zero.
            return ble_test::bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, kIdKeyLine, {m.bytes[7], 0x00});
        });
    }
    // Picks one id out of everything received since the fixture was set up. The log is not emptied
    // between the rows of a table test, so those tests take the count before a request and compare
    // the difference.
    std::vector<Bytes> bike_requests(MsgId id) const {
        std::vector<Bytes> out;
        for (const Bytes& f : bike_->received())
            if (frame_id(f) == id) out.push_back(f);
        return out;
    }
    // The key-line values the box set, in order.
    std::vector<int> key_line_settings() const {
        // Repeats are kept: a setting the box sends five times appears five times here.
        std::vector<int> out;
        for (const auto& m : chip_->messages(Kind::BUS))
            if (frame_id(m.bytes) == kIdKeyLine) out.push_back(m.bytes[7]);
        return out;
    }

    // Members are destroyed in reverse order, so the peers go before the sandbox that holds their
    // device paths.
    Sandbox sandbox_;
    std::unique_ptr<Gd32Peer> bike_;
    std::unique_ptr<McuLinePeer> chip_;
};

// State 2 confirms a power-on and state 0 a power-off; the three bytes after it stay zero.
Bytes status_broadcast(uint8_t state) { return frame(kBroadcast, kDisplay, kIdPower, {state, 0, 0, 0}); }

}  // namespace

// Shows the retry rule of the lock request: a wrong state and silence both lead to another
// request, up to ten, and the result is 1 as soon as the motor reports the state asked for.
TEST_F(Ctrl, TheLockRequestRepeatsUntilTheMotorReportsTheStateAskedFor) {
    struct Case {
        const char* name;
        uint8_t asked;
        std::vector<uint8_t> states;  // what the motor reports to each request; empty: silent
        uint16_t result;
        size_t requests;
        // The bit follows what the motor reports, not what was asked: in the row where 1 is asked
        // and 0 reported ten times, it ends at 0.
        int lock_bit;
    };
    const Case cases[] = {
        {"answered at once", 1, {1}, 1, 1, 1},
        {"unlock answered at once", 0, {0}, 1, 1, 0},
        {"two wrong states first", 1, {0, 0, 1}, 1, 3, 1},
        {"never the state asked for", 1, {0}, 0, 10, 0},
        {"silent motor", 1, {}, 0, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left behind, so the bit checked at the end comes from this
        // row.
        set_MotorLockStatus(0);
        // Counted on the peer's thread, hence atomic. It is held by a shared pointer because
        // std::function needs a copyable callable and an atomic cannot be copied.
        auto answered = std::make_shared<std::atomic<size_t>>(0);
        bike_answers([states = c.states, answered](const Bytes& req) -> std::vector<Bytes> {
            // The empty check has to come first: size() - 1 on an empty list would wrap to a huge
            // index.
            if (states.empty() || frame_id(req) != kIdLock) return {};
            // The last state repeats once the list is used up. With {0, 0, 1} the requests get
            // index 0, 1, 2 and then 2 again; with {0} each one gets 0.
            const size_t i = std::min(answered->fetch_add(1), states.size() - 1);
            return {frame(kBox, kMotor, kIdLock, {states[i], req[8]})};
        });
        const size_t before = bike_requests(kIdLock).size();
        const uint8_t body[2] = {c.asked, 0x5A};
        // Neither 0 nor 1, so a request that fails without writing its result is noticed.
        uint16_t result = 0xEEEE;
        EXPECT_EQ(get_ctrl_lock_info(body, &result), c.result);
        EXPECT_EQ(result, c.result);
        const auto sent = bike_requests(kIdLock);
        ASSERT_EQ(sent.size() - before, c.requests);
        // p0 and p1 go to the motor as they came.
        EXPECT_EQ(sent.back(), frame(kMotor, kBox, kIdLock, {c.asked, 0x5A}));
        EXPECT_EQ(get_MotorLockStatus(), c.lock_bit);
    }
}

// Unlike the power request, the lock request asks the motor even when the stored bit already
// matches: exactly one frame goes out.
TEST_F(Ctrl, TheLockRequestSucceedsWhenTheMotorIsAlreadyInThatState) {
    set_MotorLockStatus(1);
    bike_answers([](const Bytes& req) -> std::vector<Bytes> { return {frame(kBox, kMotor, frame_id(req), {1, 0})}; });
    const uint8_t body[2] = {1, 0};
    uint16_t result = 0;
    EXPECT_EQ(get_ctrl_lock_info(body, &result), 1);
    EXPECT_EQ(bike_requests(kIdLock).size(), 1u);
    EXPECT_EQ(get_MotorLockStatus(), 1);
}

// Each request is run twice with the same answer data, once sent by the display and once by the
// motor. The source address alone decides: the motor's answer counts as none, so all ten attempts
// are used and the result is 0.
TEST_F(Ctrl, LightAndPasswordSkipAreConfirmedOnlyByTheDisplay) {
    struct Case {
        const char* name;
        int (*request)(const uint8_t*, uint16_t*);
        MsgId id;
        NodeAddress answering;
        uint16_t result;
        size_t requests;
    };
    const Case cases[] = {
        {"light from the display", get_ctrl_light_info, kIdLight, kDisplay, 1, 1},
        {"light from the motor", get_ctrl_light_info, kIdLight, kMotor, 0, 10},
        {"skip from the display", ctrl_display_skip_password_input, kIdSkip, kDisplay, 1, 1},
        {"skip from the motor", ctrl_display_skip_password_input, kIdSkip, kMotor, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bike_answers([answering = c.answering](const Bytes& req) -> std::vector<Bytes> {
            // Repeats the two data bytes of the request, so the content is right in all four rows.
            return {frame(kBox, answering, frame_id(req), {req[7], req[8]})};
        });
        const size_t before = bike_requests(c.id).size();
        const uint8_t body[2] = {1, 0};
        uint16_t result = 0xEEEE;
        EXPECT_EQ(c.request(body, &result), c.result);
        EXPECT_EQ(result, c.result);
        const auto sent = bike_requests(c.id);
        ASSERT_EQ(sent.size() - before, c.requests);
        EXPECT_EQ(sent.back(), frame(kDisplay, kBox, c.id, {1, 0}));
    }
}

TEST_F(Ctrl, ALightConfirmedOffClearsTheLightBitAndThePasswordSkipLeavesTheBitsAlone) {
    bike_answers([](const Bytes& req) -> std::vector<Bytes> { return {frame(kBox, kDisplay, frame_id(req), {req[7], 0})}; });
    // Set beforehand, so that the 0 read below must come from the confirmed request.
    set_MotorLightStatus(1);
    const uint8_t off[2] = {0, 0};
    uint16_t result = 0;
    EXPECT_EQ(get_ctrl_light_info(off, &result), 1);
    EXPECT_EQ(get_MotorLightStatus(), 0);

    // Taken after the light request, which has itself changed a bit; any difference later is due
    // to the password skip.
    const uint8_t bits = get_bike_status1();
    const uint8_t skip[2] = {1, 1};
    EXPECT_EQ(ctrl_display_skip_password_input(skip, &result), 1);
    EXPECT_EQ(get_bike_status1(), bits);
}

TEST_F(Ctrl, PowerOnSetsTheKeyLineAsksTheDisplayAndReleasesTheLine) {
    chip_confirms_key_line(true);
    // Starts at -1, which is neither of the values expected during a request, so a script that
    // never ran cannot pass for one that did.
    std::atomic<int> power_seen_during_request{-1};
    bike_answers([&](const Bytes& req) -> std::vector<Bytes> {
        if (frame_id(req) != kIdPower) return {};
        // Read while the request is waiting for its answer, the one moment when the pending power
        // state can be seen; after the return it is idle again.
        power_seen_during_request = get_system_power();
        return {status_broadcast(2)};
    });
    const uint8_t body[2] = {1, 0};
    uint16_t result = 0;
    EXPECT_EQ(get_ctrl_ecu_info(body, &result), 1);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(get_BikeOnStatus(), 1);
    EXPECT_EQ(bike_requests(kIdPower), std::vector<Bytes>{frame(kDisplay, kBox, kIdPower)});
    // The line is set to 1 before the display is asked and released to 0 afterwards.
    EXPECT_EQ(key_line_settings(), (std::vector<int>{1, 0}));
    EXPECT_EQ(power_seen_during_request, 2);
    EXPECT_EQ(get_system_power(), kSystemPowerIdle);
}

TEST_F(Ctrl, PowerOffIsConfirmedByABroadcastOfState0) {
    chip_confirms_key_line(true);
    // Without this the bike would already count as off, and the request would answer 1 without
    // sending anything.
    set_BikeOnStatus(1);
    std::atomic<int> power_seen_during_request{-1};
    bike_answers([&](const Bytes& req) -> std::vector<Bytes> {
        if (frame_id(req) != kIdPower) return {};
        power_seen_during_request = get_system_power();
        return {status_broadcast(0)};
    });
    const uint8_t body[2] = {0, 0};
    uint16_t result = 0;
    EXPECT_EQ(get_ctrl_ecu_info(body, &result), 1);
    EXPECT_EQ(get_BikeOnStatus(), 0);
    EXPECT_EQ(power_seen_during_request, 0);
    // Switching off works the key line just as switching on does: 1 first, then 0, not the value
    // of the state asked for.
    EXPECT_EQ(key_line_settings(), (std::vector<int>{1, 0}));
}

TEST_F(Ctrl, APowerRequestForTheCurrentStateAnswers1WithoutTraffic) {
    chip_confirms_key_line(true);
    for (uint8_t state : {uint8_t{1}, uint8_t{0}}) {
        set_BikeOnStatus(state);
        const uint8_t body[2] = {state, 0};
        uint16_t result = 0;
        EXPECT_EQ(get_ctrl_ecu_info(body, &result), 1) << int{state};
        EXPECT_EQ(result, 1);
    }
    // Gives stray frames time to reach the peers before their logs are checked for emptiness; at
    // this scale it is one device second.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(bike_->received().empty());
    EXPECT_TRUE(chip_->messages().empty());
}

TEST_F(Ctrl, ADisplayThatNeverConfirmsGivesThreeAttemptsAndResult0) {
    chip_confirms_key_line(true);
    // The broadcast tells "off" while the box waits for "on": no answer for it.
    bike_answers([](const Bytes& req) -> std::vector<Bytes> {
        return frame_id(req) == kIdPower ? std::vector<Bytes>{status_broadcast(0)} : std::vector<Bytes>{};
    });
    const uint8_t body[2] = {1, 0};
    uint16_t result = 0xEEEE;
    EXPECT_EQ(get_ctrl_ecu_info(body, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(get_BikeOnStatus(), 0);
    EXPECT_EQ(bike_requests(kIdPower).size(), 3u);
    // Each of the three attempts sets the line again, but it is released once, after the last.
    EXPECT_EQ(key_line_settings(), (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(get_system_power(), kSystemPowerIdle);
}

TEST_F(Ctrl, AnUnconfirmedKeyLineSendsNothingToTheDisplayAndItsReleaseIsTriedTwice) {
    chip_confirms_key_line(false);
    // The bike would confirm "on" to any request, so a result of 0 cannot be blamed on the
    // display.
    bike_answers([](const Bytes&) { return std::vector<Bytes>{status_broadcast(2)}; });
    testing::internal::CaptureStdout();
    const uint8_t body[2] = {1, 0};
    uint16_t result = 0xEEEE;
    EXPECT_EQ(get_ctrl_ecu_info(body, &result), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(bike_requests(kIdPower).empty());
    // Three settings and two releases, each tried five times by the key-line request.
    const std::vector<int> settings = key_line_settings();
    // 3 settings times 5 tries make 15, and 2 releases times 5 tries make 10. Where the chip
    // confirms, a single release is enough.
    EXPECT_EQ(std::count(settings.begin(), settings.end(), 1), 15);
    EXPECT_EQ(std::count(settings.begin(), settings.end(), 0), 10);
    EXPECT_NE(out.find("## set_key_line_failed"), std::string::npos);
}

// The bike has no script here, so a result of 1 shows that the call does not depend on an answer.
TEST_F(Ctrl, TheMotorSerialNumberIsWrittenWithoutWaitingUpTo24Bytes) {
    std::vector<uint8_t> sn(25);
    for (size_t i = 0; i < sn.size(); ++i) sn[i] = static_cast<uint8_t>('A' + i);
    // Tried first and refused for its length. The single frame found at the end then proves that
    // this call sent nothing.
    EXPECT_EQ(cfg_motor_sn(sn.data(), 25), 0);
    EXPECT_EQ(cfg_motor_sn(sn.data(), 24), 1);
    ASSERT_TRUE(bike_->wait_for_frames(1));
    // Waiting for one frame would not reveal a second one; the pause lets it arrive.
    std::this_thread::sleep_for(50ms);
    const auto got = bike_->received();
    ASSERT_EQ(got.size(), 1u);
    // 7 bytes up to the data, 24 of data and 3 after it.
    EXPECT_EQ(got[0].size(), 34u);
    EXPECT_EQ(got[0], frame(kMotor, kBox, MsgId::SERIAL_NUMBER, Bytes(sn.begin(), sn.begin() + 24)));
}

// No ptys are needed here: the capture table keeps what the box sends, and take_gd32() hands it
// over row by row.
TEST(CtrlFrames, FireAndForgetRequestsSendOneFrameEach) {
    Sandbox sandbox;
    dev_opencpu_register(&kCaptureTable);
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        Bytes frame;
    };
    // The standby time goes out low byte first, 0x1234 as 0x34, 0x12. The main power frame carries
    // the display as its source, not the box.
    const Case cases[] = {
        {"theft", [] { Notify_Bike_Of_Steal(); return 0; }, 0,
         Bytes{0x02, 0x01, 0x06, 0x33, 0xF4, 0x02, 0x00, 0x01, 0x00}},
        {"state of charge", [] { return read_battery_soc(0x15); }, 10, frame(NodeAddress::BATTERY2, kBox, MsgId::BATTERY_SOC)},
        {"main power output", [] { return enable_mainpower_out(); }, 0,
         frame(NodeAddress::BATTERY1, NodeAddress::DISPLAY, MsgId::SYSTEM_STATUS, {0x02, 0x00, 0x00, 0x00})},
        {"standby time", [] { return set_bms_standby_time(0x1234); }, 1,
         frame(NodeAddress::BATTERY1, NodeAddress::BOX, MsgId::BATTERY_STANDBY_TIME, {0x34, 0x12})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        const auto sent = take_gd32();
        ASSERT_EQ(sent.size(), 1u);
        // The theft row gives its fixed bytes up to the checksum; the codec checks the rest.
        if (c.frame.size() == 9) {
            ASSERT_EQ(sent[0].size(), 12u);
            EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 9), c.frame);
            EXPECT_EQ(check_bus_frame(sent[0]), FrameCheck::OK);
        } else {
            EXPECT_EQ(sent[0], c.frame);
        }
    }
}

TEST(CtrlFrames, TheWheelHubLockRequestSendsNothingAndLeavesTheResult) {
    Sandbox sandbox;
    dev_opencpu_register(&kCaptureTable);
    const uint8_t body[2] = {1, 0};
    // An arbitrary mark: finding it unchanged shows that the result was not written.
    uint16_t result = 0x4242;
    get_ctrl_wheelHubLock_info(body, &result);
    EXPECT_EQ(result, 0x4242);
    EXPECT_TRUE(take_gd32().empty());
}
