// Component information queries over real ptys: a scripted bike on "/dev/ttyHSL1" answering the
// box's data-less requests, and a scripted BLE microcontroller on "/dev/ttyHSL2" for its version.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>

#include "../ble/mcu_line_peer.h"
#include "ble/usart_mcu_handle.h"
#include "bus_capture.h"
#include "config/iot_config.h"
#include "gd32_peer.h"
#include "power/lpm_handle.h"
#include "sandbox.h"

namespace {

using namespace bus_test;
using namespace std::chrono_literals;
using ble_test::Kind;
using ble_test::McuLinePeer;
using velora_test::Sandbox;

constexpr double kScale = 10;
constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr NodeAddress kPack1 = NodeAddress::BATTERY1;
constexpr NodeAddress kPack2 = NodeAddress::BATTERY2;
constexpr NodeAddress kPack3 = NodeAddress::BATTERY3;


void catch_ble_answers(const char* frame, int len) {
    const auto* b = reinterpret_cast<const uint8_t*>(frame);
    request_mcu_catch(frame_id({b, static_cast<size_t>(len)}), frame, len);
}

const iot_dev_t kQuietTable{};

Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }
Bytes counting(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

class Queries : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(kScale, 1'700'000'000);
        sandbox_.write("/iot/conf/iot.ini", "[IotCfg]\n");
        init_iotconfig();
        dev_opencpu_register(&kQuietTable);
        bike_ = std::make_unique<Gd32Peer>(sandbox_.path("/dev/ttyHSL1"));
        chip_ = std::make_unique<McuLinePeer>(sandbox_.path("/dev/ttyHSL2"));
        ASSERT_EQ(init_lock_usart(), 1);
        set_communication_mode(CommunicationMode::SLAVE);  // pollers paused
        opencpu_GD32_recv_register(dev_GD32_recv_handler);
        opencpu_bluetooth_recv_register(catch_ble_answers);
        ASSERT_EQ(init_mcu_usart(), 1);
    }

    // The bike answers a request to (dst, id) with the data given for it, from the part asked;
    // everything else stays unanswered.
    void bike_knows(std::map<std::pair<NodeAddress, MsgId>, Bytes> answers) {
        bike_->set_script([answers = std::move(answers)](Gd32Peer& p, const Bytes& req) {
            const auto it = answers.find({frame_dst(req), frame_id(req)});
            if (it != answers.end()) p.send(frame(kBox, frame_dst(req), frame_id(req), it->second));
        });
    }
    std::vector<Bytes> requests_to(NodeAddress dst) const {
        std::vector<Bytes> out;
        for (const Bytes& f : bike_->received())
            if (frame_dst(f) == dst) out.push_back(f);
        return out;
    }

    Sandbox sandbox_;
    std::unique_ptr<Gd32Peer> bike_;
    std::unique_ptr<McuLinePeer> chip_;
};

}  // namespace

TEST_F(Queries, DisplayAndMotorMembersFillTheirFieldsAtTheirOffsets) {
    struct Case {
        const char* name;
        std::function<int(uint8_t*)> member;
        NodeAddress dst;
        MsgId id;
        Bytes data;
        size_t offset, size;  // where the data lands; the rest of the block keeps its 0xFF
        size_t filled;        // bytes of the data that fit
    };
    auto motor = [](int (*m)(mc_info_t*)) {
        return [m](uint8_t* b) { return m(reinterpret_cast<mc_info_t*>(b)); };
    };
    const Case cases[] = {
        {"display software", get_display_software_version, kDisplay, MsgId::SOFTWARE_VERSION, {2, 1, 0, 3}, 0, 4, 4},
        {"display model cut at 20", get_display_model, kDisplay, MsgId::MODEL, counting(25, 0x41), 4, 20, 20},
        {"display branch", get_display_branch, kDisplay, MsgId::BRANCH, text("hmi/rel-2"), 24, 30, 9},
        {"motor serial", motor(get_motor_sn), kMotor, MsgId::SERIAL_NUMBER, text("MC24A0001234567890ABCDEF"), 23, 24, 24},
        {"motor software", motor(get_motor_software_version), kMotor, MsgId::SOFTWARE_VERSION, {1, 2, 0, 5}, 47, 4, 4},
        {"motor boot", motor(get_motor_boot_version), kMotor, MsgId::BOOT_VERSION, {1, 0, 0, 2}, 51, 4, 4},
        {"motor model", motor(get_motor_model), kMotor, MsgId::MODEL, text("VDM-250W"), 55, 20, 8},
        {"motor branch cut at 30", motor(get_motor_branch), kMotor, MsgId::BRANCH, counting(40, 0x30), 75, 30, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bike_knows({{{c.dst, c.id}, c.data}});
        std::array<uint8_t, 105> block{};
        block.fill(0xFF);
        ASSERT_EQ(c.member(block.data()), 1);
        for (size_t i = 0; i < block.size(); ++i) {
            const bool in_data = i >= c.offset && i < c.offset + c.filled;
            EXPECT_EQ(block[i], in_data ? c.data[i - c.offset] : 0xFF) << "byte " << i;
        }
    }
}

TEST_F(Queries, ASilentPartCostsItsAttemptsAndLeavesTheField) {
    struct Case {
        const char* name;
        std::function<int(uint8_t*)> member;
        NodeAddress dst;
        MsgId id;
        size_t attempts;
    };
    const Case cases[] = {
        {"display model", get_display_model, kDisplay, MsgId::MODEL, 3},
        {"pack 2 state of charge", get_Battery2SOC_info, kPack2, MsgId::BATTERY_SOC, 3},
        {"pack 3 manufacturer", get_Battery3Manufacturer_info, kPack3, MsgId::BATTERY_MANUFACTURER, 3},
        {"GD32 software", get_gd_software_version, kGd32, MsgId::GD32_APP_VERSION, 10},
    };
    bike_knows({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = requests_to(c.dst).size();
        std::array<uint8_t, 105> block{};
        block.fill(0xFF);
        EXPECT_EQ(c.member(block.data()), 0);
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0xFF; }));
        const auto sent = requests_to(c.dst);
        ASSERT_EQ(sent.size() - before, c.attempts);
        // Every attempt is the same data-less request from the box.
        const Bytes expected = frame(c.dst, kBox, c.id);
        for (size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i], expected);
    }
}

TEST_F(Queries, APackThatAnswersSomeIdsFillsThoseFieldsOnly) {
    // Pack 2 knows its manufacturer, health, full capacity and current; nothing else.
    bike_knows({{{kPack2, MsgId::BATTERY_MANUFACTURER}, text("VELOCELL")},
                {{kPack2, MsgId::BATTERY_HEALTH}, {97}},
                {{kPack2, MsgId::BATTERY_FULL_CAPACITY}, {0x78, 0x05, 0xEE}},  // a third byte the 16-bit field does not take
                {{kPack2, MsgId::BATTERY_CURRENT}, {0x6A, 0xFF}}});
    std::array<uint8_t, 84> block{};
    block.fill(0xFF);
    EXPECT_EQ(get_battery2_response_info(block.data()), 0);  // not every member was answered

    std::array<uint8_t, 84> expected{};
    expected.fill(0xFF);
    const Bytes manufacturer = text("VELOCELL");
    std::copy(manufacturer.begin(), manufacturer.end(), expected.begin() + 7);
    expected[67] = 97;
    expected[68] = 0x78;
    expected[69] = 0x05;
    expected[80] = 0x6A;
    expected[81] = 0xFF;
    EXPECT_EQ(block, expected);

    // The sixteen rows in the block's order, each tried three times when silent.
    const std::array<MsgId, 16> row_ids = {MsgId::BATTERY_MANUFACTURER, MsgId::BATTERY_MODEL, MsgId::BATTERY_MANUFACTURE_DATE, MsgId::SERIAL_NUMBER, MsgId::HMI_UART_PROTOCOL, MsgId::SOFTWARE_VERSION, MsgId::HARDWARE_VERSION, MsgId::BATTERY_HEALTH,
                                              MsgId::BATTERY_FULL_CAPACITY, MsgId::BATTERY_REMAINING, MsgId::BATTERY_CYCLE_COUNT, MsgId::BATTERY_LAST_CHARGE, MsgId::BATTERY_SOC, MsgId::BATTERY_VOLTAGE, MsgId::BATTERY_CURRENT, MsgId::BATTERY_TEMPERATURE};
    std::vector<MsgId> asked;
    for (const Bytes& f : requests_to(kPack2))
        if (asked.empty() || asked.back() != frame_id(f)) asked.push_back(frame_id(f));
    EXPECT_EQ(asked, std::vector<MsgId>(row_ids.begin(), row_ids.end()));
    EXPECT_EQ(requests_to(kPack2).size(), 4 * 1 + 12 * 3u);
}

TEST_F(Queries, APartsAnswerCountsByItsIdAndAPacksOnlyFromThatPack) {
    bike_->set_script([](Gd32Peer& p, const Bytes& req) {
        // The motor's software version comes back from another source: the id is what counts.
        if (frame_dst(req) == kMotor && frame_id(req) == MsgId::SOFTWARE_VERSION) p.send(frame(kBox, kGd32, MsgId::SOFTWARE_VERSION, {1, 2, 0, 5}));
        // Pack 1's state of charge: pack 2's polled answer with that id comes first, then pack 1's.
        if (frame_dst(req) == kPack1 && frame_id(req) == MsgId::BATTERY_SOC) {
            p.send(frame(kBox, kPack2, MsgId::BATTERY_SOC, {42, 0}));
            p.send(frame(kBox, kPack1, MsgId::BATTERY_SOC, {80, 0}));
        }
        // Pack 1's voltage: a frame of another id arrives first and is waited past.
        if (frame_dst(req) == kPack1 && frame_id(req) == MsgId::BATTERY_VOLTAGE) {
            p.send(frame(kBox, kPack1, MsgId::BATTERY_TEMPERATURE, {25, 0}));
            p.send(frame(kBox, kPack1, MsgId::BATTERY_VOLTAGE, {0x10, 0x9C}));
        }
        // Pack 3 is silent; pack 2 answers every request of its temperature.
        if (frame_dst(req) == kPack3 && frame_id(req) == MsgId::BATTERY_TEMPERATURE) p.send(frame(kBox, kPack2, MsgId::BATTERY_TEMPERATURE, {30, 0}));
    });
    std::array<uint8_t, 105> mc{};
    mc.fill(0xFF);
    ASSERT_EQ(get_motor_software_version(reinterpret_cast<mc_info_t*>(mc.data())), 1);
    EXPECT_EQ(mc[47], 1);
    EXPECT_EQ(mc[50], 5);

    std::array<uint8_t, 84> block{};
    block.fill(0xFF);
    ASSERT_EQ(get_Battery1SOC_info(block.data()), 1);
    EXPECT_EQ(block[76], 80) << "pack 1's own value, not pack 2's";
    EXPECT_EQ(block[77], 0);
    ASSERT_EQ(get_Battery1Voltage_info(block.data()), 1);
    EXPECT_EQ(block[78], 0x10);
    EXPECT_EQ(block[79], 0x9C);
    EXPECT_EQ(block[82], 0xFF) << "the temperature frame was no answer";

    std::array<uint8_t, 84> silent{};
    silent.fill(0xFF);
    EXPECT_EQ(get_Battery3Temperature_info(silent.data()), 0);
    EXPECT_EQ(silent[82], 0xFF);
    EXPECT_EQ(silent[83], 0xFF);
}

TEST_F(Queries, TheGd32VersionIsRememberedWhenItGoesSilent) {
    bike_knows({{{kGd32, MsgId::GD32_APP_VERSION}, {3, 0, 1, 7}}});
    std::array<uint8_t, 4> v{};
    v.fill(0xFF);
    ASSERT_EQ(get_extra_gd_info_t(v.data()), 1);
    EXPECT_EQ(v, (std::array<uint8_t, 4>{3, 0, 1, 7}));

    bike_knows({});
    std::array<uint8_t, 4> again{};
    again.fill(0xFF);
    EXPECT_EQ(get_extra_gd_info_t(again.data()), 0);
    EXPECT_EQ(again, (std::array<uint8_t, 4>{3, 0, 1, 7})) << "the last known version";
}

TEST_F(Queries, TheBleVersionIsAskedOnTheBleLineAndAnswersThePing) {
    std::atomic<bool> answering{true};
    chip_->set_responder([&](const ble_test::Message& m) -> Bytes {
        if (!answering || m.kind != Kind::BUS || frame_id(m.bytes) != MsgId::BLE_APP_VERSION) return {};
        return ble_test::bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, MsgId::BLE_APP_VERSION, {1, 2, 0, 7});
    });
    std::array<uint8_t, 4> v{};
    v.fill(0xFF);
    ASSERT_EQ(get_extra_ble_info_t(v.data()), 1);
    EXPECT_EQ(v, (std::array<uint8_t, 4>{1, 2, 0, 7}));
    EXPECT_EQ(ping_ble_status(), 1);
    EXPECT_TRUE(requests_to(NodeAddress::BLE_MCU).empty()) << "nothing of it went to the bike bus";

    answering = false;
    const size_t before = chip_->messages(Kind::BUS).size();
    EXPECT_EQ(ping_ble_status(), 0);
    EXPECT_EQ(chip_->messages(Kind::BUS).size() - before, 10u);
    v.fill(0xFF);
    EXPECT_EQ(get_extra_ble_info_t(v.data()), 0);
    EXPECT_EQ(v, (std::array<uint8_t, 4>{1, 2, 0, 7})) << "the last known version";
}

// The last known version stands in for a silent GD32 or BLE chip, except in low power: there a
// part that does not answer is not taken to still run what it ran.
TEST_F(Queries, InLowPowerASilentGd32OrBleChipGivesFFEvenWhenItsVersionWasKnown) {
    std::atomic<bool> chip_answers{true};
    chip_->set_responder([&](const ble_test::Message& m) -> Bytes {
        if (!chip_answers || m.kind != Kind::BUS || frame_id(m.bytes) != MsgId::BLE_APP_VERSION) return {};
        return ble_test::bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, MsgId::BLE_APP_VERSION, {1, 2, 0, 7});
    });
    bike_knows({{{kGd32, MsgId::GD32_APP_VERSION}, {3, 0, 1, 7}}});
    using Version = std::array<uint8_t, 4>;
    struct Case {
        const char* name;
        int (*member)(void*);
        Version known;
    };
    const Case cases[] = {
        {"GD32", get_extra_gd_info_t, {3, 0, 1, 7}},
        {"BLE chip", get_extra_ble_info_t, {1, 2, 0, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Version v{};
        v.fill(0xFF);
        ASSERT_EQ(c.member(v.data()), 1);
        EXPECT_EQ(v, c.known);
    }
    // Silent now: the GD32 behind the closed link, the BLE chip by itself.
    ASSERT_EQ(lowPower_ctl(1), 1);
    chip_answers = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Version v{0, 0, 0, 0};
        EXPECT_EQ(c.member(v.data()), 0);
        EXPECT_EQ(v, (Version{0xFF, 0xFF, 0xFF, 0xFF}));
    }
    // Out of low power the known versions stand in again.
    ASSERT_EQ(lowPower_ctl(0), 1);
    bike_knows({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Version v{0, 0, 0, 0};
        EXPECT_EQ(c.member(v.data()), 0);
        EXPECT_EQ(v, c.known);
    }
}

// The packs answer the poller with the ids a pack query asks for: a run of other packs' answers is no
// failure of the pack asked, which still gets its own answer after it.
TEST_F(Queries, APackQueryGetsItsAnswerAfterARunOfOtherPacksAnswers) {
    struct Case {
        const char* name;
        int (*member)(void*);
        NodeAddress pack;
        MsgId id;
        int foreign;  // answers of other packs in a row, one per request, before the pack's own
        size_t offset;
    };
    const Case cases[] = {
        {"pack 1 state of charge after 3", get_Battery1SOC_info, kPack1, MsgId::BATTERY_SOC, 3, 76},
        {"pack 1 state of charge after 4", get_Battery1SOC_info, kPack1, MsgId::BATTERY_SOC, 4, 76},
        {"pack 2 voltage after 6", get_Battery2Voltage_info, kPack2, MsgId::BATTERY_VOLTAGE, 6, 78},
        {"pack 3 temperature after 8", get_Battery3Temperature_info, kPack3, MsgId::BATTERY_TEMPERATURE, 8, 82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<NodeAddress, 2> others = c.pack == kPack1   ? std::array<NodeAddress, 2>{kPack2, kPack3}
                                              : c.pack == kPack2 ? std::array<NodeAddress, 2>{kPack1, kPack3}
                                                                 : std::array<NodeAddress, 2>{kPack1, kPack2};
        auto left = std::make_shared<std::atomic<int>>(c.foreign);
        bike_->set_script([c, others, left](Gd32Peer& p, const Bytes& req) {
            if (frame_dst(req) != c.pack || frame_id(req) != c.id) return;
            if (const int n = left->fetch_sub(1); n > 0) {
                // Alternately the two other packs, each with a value of its own.
                p.send(frame(kBox, others[static_cast<size_t>(n % 2)], c.id, {0x11, 0x22}));
                return;
            }
            p.send(frame(kBox, c.pack, c.id, {0x5A, 0x01}));
        });
        const size_t before = requests_to(c.pack).size();
        std::array<uint8_t, 84> block{};
        block.fill(0xFF);
        ASSERT_EQ(c.member(block.data()), 1);
        EXPECT_EQ(block[c.offset], 0x5A);
        EXPECT_EQ(block[c.offset + 1], 0x01);
        EXPECT_EQ(requests_to(c.pack).size() - before, static_cast<size_t>(c.foreign) + 1) << "asked again after each";
    }
}
