// The box values both routers answer from the modem: the simulated modem in the sandbox serves the
// identity, the SIM, the serving cell and the signal, and the bike bus and the phone app must both
// get exactly those values back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../unit/bikebus/bus_capture.h"
#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "cellular/lte_handle.h"
#include "modem_world.h"

using namespace velora_test;
using bus_test::Bytes;

namespace {

constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kApp = NodeAddress::APP;
constexpr NodeAddress kBleMcu = NodeAddress::BLE_MCU;

const std::string kImei = "356938035643809";
const std::string kIccid = "89860123456789012345";
const std::string kModuleSn = "MN81A2207B0012345";

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The bike bus's answer to a data-less query from the display.
std::vector<Bytes> ask_bike(MsgId id) {
    bus_test::deliver(bus_test::frame(kBox, kDisplay, id));
    return bus_test::take_gd32();
}

// The phone app's answers (inside phone-app packets) and any plain frames on the BLE line.
struct BleOut {
    std::vector<Bytes> app;
    std::vector<Bytes> plain;
};
BleOut ask_phone(NodeAddress from, MsgId id) {
    const Bytes request = bus_test::frame(kBox, from, id);
    local_OpenCPU_frame(reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()));
    BleOut out;
    for (const Bytes& b : bus_test::take_ble()) {
        if (const auto inner = parse_app_packet(b))
            out.app.emplace_back(inner->begin(), inner->end());
        else
            out.plain.push_back(b);
    }
    return out;
}

class BoxAnswersFromTheModem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ready()) << sim.process().output();
        ASSERT_EQ(sim.ctl({"modem-cell", "262", "07", "1234", "77"}).rfind("ok", 0), 0u);
        ASSERT_EQ(sim.ctl({"modem-signal", "17"}).rfind("ok", 0), 0u);
        ASSERT_EQ(load_csq(), 2) << "the signal is read over the AT port";
        load_sn_info();
        dev_opencpu_register(&bus_test::kCaptureTable);
        set_iot_ble_proto_info(1);
    }

    Sandbox box;
    ModemSim sim{box, {{"--imei", kImei, "--iccid", kIccid, "--module-sn", kModuleSn}}};
};

TEST_F(BoxAnswersFromTheModem, BothRoutersAnswerTheSameValues) {
    const struct {
        MsgId id;
        Bytes data;
    } rows[] = {
        {MsgId::IMEI, text(kImei)},
        {MsgId::ICCID, text(kIccid)},
        {MsgId::LTE_SIGNAL, {17}},
        {MsgId::LTE_NETWORK, {0x06, 0x01, 0x07, 0x00}},  // MCC 262, then MNC 7, low byte first
        {MsgId::MODULE_SN, text(kModuleSn)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ask_bike(row.id), std::vector<Bytes>{bus_test::frame(kDisplay, kBox, row.id, row.data)})
            << std::hex << wire(row.id);
        const BleOut phone = ask_phone(kApp, row.id);
        EXPECT_EQ(phone.app, std::vector<Bytes>{bus_test::frame(kApp, kBox, row.id, row.data)}) << std::hex << wire(row.id);
        EXPECT_TRUE(phone.plain.empty());
    }
}

TEST_F(BoxAnswersFromTheModem, TheBleChipGetsTheImeiAsAPlainFrame) {
    const BleOut chip = ask_phone(kBleMcu, MsgId::IMEI);
    EXPECT_TRUE(chip.app.empty());
    EXPECT_EQ(chip.plain, std::vector<Bytes>{bus_test::frame(kBleMcu, kBox, MsgId::IMEI, text(kImei))});
}

TEST_F(BoxAnswersFromTheModem, ASignalChangeIsAnsweredAfterTheNextReading) {
    ASSERT_EQ(sim.ctl({"modem-signal", "18"}).rfind("ok", 0), 0u);
    EXPECT_EQ(ask_bike(MsgId::LTE_SIGNAL), std::vector<Bytes>{bus_test::frame(kDisplay, kBox, MsgId::LTE_SIGNAL, {17})})
        << "the cached reading until the supervision reads again";
    ASSERT_EQ(load_csq(), 2);
    EXPECT_EQ(ask_phone(kApp, MsgId::LTE_SIGNAL).app,
              std::vector<Bytes>{bus_test::frame(kApp, kBox, MsgId::LTE_SIGNAL, {18})});
}

}  // namespace
