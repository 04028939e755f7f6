// The modem layer's refusals that need no modem, and its failures while none answers.
#include <gtest/gtest.h>

#include <cstring>

#include "modem/nx_modem.h"
#include "platform/platform.h"
#include "sandbox.h"

using namespace velora_test;

// Calls the modem layer's entry points with no modem behind them and expects -1 for a refused
// argument, a call made too early or a request that gets no answer. Each test builds its own
// Sandbox, and the tests that call NX_WWAN_Initialize expect 0 from the first call, so they need a
// layer that is not yet initialised. Text buffers hold a marker word beforehand, so a failing call
// that writes into them is noticed.
TEST(NoModem, SecondInitializeIsRefused) {
    Sandbox box;
    EXPECT_EQ(NX_WWAN_Initialize(), 0);
    EXPECT_EQ(NX_WWAN_Initialize(), -1);
    EXPECT_EQ(NX_WWAN_Initialize(), -1);
}

TEST(NoModem, DataOperationsNeedTheLayerAndAValidProfile) {
    Sandbox box;
    platform::clock::reset_for_test(100, 0);  // the client's retry second passes at once
    char apn[20] = "unchanged";
    EXPECT_EQ(NX_WWAN_StartDataCall(1), -1) << "not initialised";
    EXPECT_EQ(NX_WWAN_GetAPN(1, apn, 20, nullptr, 0, nullptr, 0), -1);
    EXPECT_STREQ(apn, "unchanged");
    ASSERT_EQ(NX_WWAN_Initialize(), 0);
    for (int profile : {0, 9, -1}) {
        EXPECT_EQ(NX_WWAN_StartDataCall(profile), -1) << profile;
        EXPECT_EQ(NX_WWAN_StopDataCall(profile), -1) << profile;
        EXPECT_EQ(NX_WWAN_SetAPN(profile, "cmnet", nullptr, nullptr), -1) << profile;
    }
    EXPECT_EQ(NX_WWAN_StartDataCall(1), -1) << "no modem to check the profiles with";
}

TEST(NoModem, AddressesAreClearedAndRefusedWhileNotConnected) {
    Sandbox box;
    ASSERT_EQ(NX_WWAN_Initialize(), 0);
    st_nx_wwan_addr addr;
    // Filled with 0x5A so that both valid flags start non-zero; finding 0 afterwards proves that
    // the failed call cleared them.
    memset(&addr, 0x5A, sizeof addr);
    EXPECT_EQ(NX_WWAN_GetIPAddr(1, &addr), -1);
    EXPECT_EQ(addr.v4_valid, 0);
    EXPECT_EQ(addr.v6_valid, 0);
    EXPECT_EQ(NX_WWAN_GetIPAddr(1, nullptr), -1);
    char name[32] = "unchanged";
    EXPECT_EQ(NX_WWAN_GetDeviceName(1, name, sizeof name), -1);
    EXPECT_STREQ(name, "unchanged");
}

TEST(NoModem, QueriesFail) {
    Sandbox box;
    platform::clock::reset_for_test(100, 0);
    char text[32] = "unchanged";
    EXPECT_EQ(NX_DEV_GetImei(nullptr, 20), -1);
    EXPECT_EQ(NX_DEV_GetImei(text, 20), -1);
    EXPECT_EQ(NX_SIM_GetIMSI(text, 20), -1);
    EXPECT_EQ(NX_SIM_GetICCID(text, 32), -1);
    // One check serves the three calls above, because they share the buffer and text left by any
    // of them would show here.
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(NX_NW_GetNetworkNameMccMnc(nullptr, 32, nullptr, 8, nullptr, 8), -1);
    EXPECT_EQ(NX_NW_GetNetworkNameMccMnc(text, 32, nullptr, 8, nullptr, 8), -1);
    st_nx_cell_info cell{};
    EXPECT_EQ(NX_NW_GetCurrCellInfo(&cell), -1);
    EXPECT_EQ(NX_NW_AddRegStateEventHandler([](int) {}), -1);
}
