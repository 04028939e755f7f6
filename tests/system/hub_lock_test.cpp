// The wheel-hub lock's key agreement and encrypted lock command end to end: velora-sim plays the
// bike with its hub lock behind the GD32, and this process is the box: its bike-bus link with the
// real handler table, aes_key_init and ctrl_wheel_hub_lock as the host calls them.
#include <gtest/gtest.h>

#include <string>

#include "bike_world.h"
#include "bikebus/usart_lock_handle.h"
#include "ble/bt_security.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "serial/message_ids.h"

using namespace velora_test;

namespace {

// Each exchange waits two device seconds: half a second of host time, room for a loaded host.
constexpr double kScale = 4;
constexpr NodeAddress kHubLock = NodeAddress::HUB_LOCK;

class HubLockWorld : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.ready()) << sim_.process().output();
        platform::clock::reset_for_test(kScale, time(nullptr));
        ASSERT_EQ(iniFileLoad(kSettingsPath), 1) << "the simulator lays out the settings file";
        opencpu_GD32_recv_register(dev_GD32_recv_handler);  // the handler table, as the start-up installs it
        ASSERT_EQ(init_lock_usart(), 1);
        set_communication_mode(CommunicationMode::SLAVE);  // no polling: only our exchanges on the line
    }
    nlohmann::json lock() { return sim_.bike()["hub_lock"]; }
    int asked(MsgId id) {
        const auto polls = sim_.bike()["polls"];
        const std::string key = poll_key(kHubLock, id);
        return polls.contains(key) ? polls[key]["asked"].get<int>() : 0;
    }

    Sandbox box_;
    BikeSim sim_{box_, {.time_scale = kScale}};
};

}  // namespace

TEST_F(HubLockWorld, TheAgreedKeyCarriesLockAndUnlockCommands) {
    ASSERT_EQ(aes_key_init(), 1);
    EXPECT_EQ(lock()["agreements"], 1);
    EXPECT_EQ(lock()["key_agreed"], true);

    EXPECT_EQ(ctrl_wheel_hub_lock(1), 1);
    EXPECT_EQ(lock()["locked"], true);
    EXPECT_EQ(ctrl_wheel_hub_lock(0), 1);
    EXPECT_EQ(lock()["locked"], false);
    EXPECT_EQ(lock()["obeyed"], 2);
    EXPECT_EQ(lock()["refused"], 0);
    EXPECT_EQ(asked(kIdHubLockRequest), 3) << "one agreement and two commands, each answered at once";

    // A second agreement gives both sides a new key; commands still go through.
    ASSERT_EQ(aes_key_init(), 1);
    EXPECT_EQ(ctrl_wheel_hub_lock(1), 1);
    EXPECT_EQ(lock()["locked"], true);
}

TEST_F(HubLockWorld, AnAnswerWithoutDataDoesNotCountAndTheAgreementIsAskedAgain) {
    ASSERT_EQ(sim_.ctl({"hub-lock-empty", "2"}).rfind("ok", 0), 0u);
    ASSERT_EQ(aes_key_init(), 1);
    EXPECT_EQ(lock()["empty_answers"], 2);
    EXPECT_EQ(lock()["agreements"], 1);
    EXPECT_EQ(asked(kIdHubLockRequest), 3);
    EXPECT_EQ(ctrl_wheel_hub_lock(1), 1) << "the key of the third exchange is the one both hold";
}

TEST_F(HubLockWorld, ARefusedCommandIsTriedTenTimesAndReportsFailure) {
    // No key agreed yet: the hub lock cannot read the command and refuses it.
    EXPECT_EQ(ctrl_wheel_hub_lock(1), 0);
    EXPECT_EQ(lock()["refused"], 10);
    EXPECT_EQ(lock()["locked"], false);

    // With a key, a jammed lock refuses too; freed, the same command goes through.
    ASSERT_EQ(aes_key_init(), 1);
    ASSERT_EQ(sim_.ctl({"hub-lock-jam", "on"}).rfind("ok", 0), 0u);
    EXPECT_EQ(ctrl_wheel_hub_lock(1), 0);
    EXPECT_EQ(lock()["refused"], 20);
    ASSERT_EQ(sim_.ctl({"hub-lock-jam", "off"}).rfind("ok", 0), 0u);
    EXPECT_EQ(ctrl_wheel_hub_lock(1), 1);
    EXPECT_EQ(lock()["locked"], true);
}

TEST_F(HubLockWorld, BothSidesReadTheSharedSettings) {
    // Another generator, modulus and command words in the settings file: the box reads them from
    // its store, the hub lock from the same file.
    const IniChange changes[] = {{kHubLockGeneratorKey, "3"},
                                 {kHubLockModulusKey, "65519"},
                                 {kHubLockWordLockKey, "0x01020304"},
                                 {kHubLockWordUnlockKey, "0x0A0B0C0D"}};
    ASSERT_EQ(iniSetStrings(kSettingsSection, changes), 1);
    ASSERT_EQ(get_hub_lock_settings().modulus, 65519u);
    ASSERT_EQ(aes_key_init(), 1);
    EXPECT_EQ(ctrl_wheel_hub_lock(1), 1);
    EXPECT_EQ(lock()["locked"], true);
}

TEST_F(HubLockWorld, ASilentBusLeavesTheKeyAsItWas) {
    ASSERT_EQ(aes_key_init(), 1);
    const AesRoundKeys before = aes_round_keys();
    ASSERT_EQ(sim_.ctl({"bike-silent", "on"}).rfind("ok", 0), 0u);
    EXPECT_EQ(aes_key_init(), 0);  // ten exchanges of two device seconds
    EXPECT_EQ(aes_round_keys(), before);
    EXPECT_EQ(asked(kIdHubLockRequest), 11);
}
