// The modem services layer of the service against the simulated modem: velora-sim runs in the
// sandbox and the layer's operations are called in this process, as the service calls them.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "modem/nx_modem.h"
#include "modem_world.h"
#include "platform/platform.h"

using namespace velora_test;

namespace {

// Calls the modem layer's functions in the test process and checks their results against what the
// separate simulator process reports about its calls, profiles and request counts. Control verbs
// play the network's part; the outcome returns through two handlers that append to vectors under
// one mutex, and the tests poll these until the expected count is reached. Starting a data call
// only says that it was accepted, so connected or idle is read from the events. The vectors are
// not emptied here and the layer keeps state for the life of a process, so the counts assume a
// process without earlier modem tests; some cases fork a child for that or to watch a process end.
constexpr int kUser = 0x5EED;

std::mutex calls_mutex;
std::vector<int> reg_states;
// Profile, state and user pointer, in the order the handler receives them; the tests compare whole
// tuples or take the state with get<1>.
std::vector<std::tuple<int, int, void*>> conn_events;

void on_reg_state(int state) {
    std::lock_guard lock(calls_mutex);
    reg_states.push_back(state);
}

void on_conn_state(int profile, int state, void* user) {
    std::lock_guard lock(calls_mutex);
    conn_events.emplace_back(profile, state, user);
}

std::vector<int> reg_calls() {
    std::lock_guard lock(calls_mutex);
    return reg_states;
}

// Events are counted rather than matched by state, because idle can follow idle, as with two
// refused calls in a row.
size_t conn_count() {
    std::lock_guard lock(calls_mutex);
    return conn_events.size();
}

// Needs at least one event, since back() on an empty vector is undefined. Callers first wait on
// conn_count.
std::tuple<int, int, void*> last_conn() {
    std::lock_guard lock(calls_mutex);
    return conn_events.back();
}

// An integer carried in a pointer and never dereferenced; the tests check that the handler gets
// the same value back.
void* user_value() { return reinterpret_cast<void*>(static_cast<intptr_t>(kUser)); }

bool ok(const std::string& answer) { return answer.rfind("ok", 0) == 0; }

// Reads four address bytes from offset 8 of the block, not from offset 4 where a sockaddr_in keeps
// them, so the block must be at least 12 bytes long.
std::string ipv4_at(const uint8_t* block) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, block + 8, text, sizeof text);
    return text;
}

// Copies the first two bytes instead of casting, as a byte array needn't be aligned for a 16-bit
// read. The value is in host order and compares directly with AF_INET.
uint16_t family_of(const uint8_t* block) {
    uint16_t f = 0;
    memcpy(&f, block, sizeof f);
    return f;
}

// Initialised layer, handler installed, profile 1 connected.
void connect_profile_1() {
    // The order matters: initialise, then install the handler, then start, so that the connected
    // event can't come before there is a handler for it. A failed ASSERT leaves this helper and
    // not the test that called it.
    ASSERT_EQ(NX_WWAN_Initialize(), 0);
    ASSERT_EQ(NX_WWAN_AddConnStateEventHandler(on_conn_state, user_value()), 0);
    ASSERT_EQ(NX_WWAN_StartDataCall(1), 0);
    ASSERT_TRUE(eventually([] { return conn_count() >= 1; }, 10s));
    ASSERT_EQ(last_conn(), std::make_tuple(1, int(NX_WWAN_CONNECTED), user_value()));
}

}  // namespace

TEST(ModemLink, IdentityAndSimFiles) {
    Sandbox box;
    ModemSim sim(box, {{"--imei", "356938035643809", "--imsi", "310260123456789", "--iccid", "8901260123456789012"}});
    ASSERT_TRUE(sim.ready()) << sim.process().output();

    char imei[20] = {};
    ASSERT_EQ(NX_DEV_GetImei(imei, sizeof imei), 0);
    EXPECT_STREQ(imei, "356938035643809");
    char imsi[20] = {};
    ASSERT_EQ(NX_SIM_GetIMSI(imsi, sizeof imsi), 0);
    EXPECT_STREQ(imsi, "310260123456789");
    char iccid[32] = {};
    ASSERT_EQ(NX_SIM_GetICCID(iccid, sizeof iccid), 0);
    // The ICCID given above has 19 digits. Stored two to a byte, the last byte has a free half
    // filled with F, so 20 characters come back.
    EXPECT_STREQ(iccid, "8901260123456789012F") << "an odd ICCID shows its filler";

    // Eight bytes hold seven digits and the terminator. The number is cut and the call still
    // returns 0, so a caller can't detect a short buffer from the result.
    char short_buf[8] = {};
    ASSERT_EQ(NX_DEV_GetImei(short_buf, sizeof short_buf), 0);
    EXPECT_STREQ(short_buf, "3569380");

    ASSERT_TRUE(ok(sim.ctl({"modem-imsi", "none"})));
    // Filled beforehand to show that a failed read leaves the caller's buffer alone.
    char kept[20] = "kept";
    EXPECT_EQ(NX_SIM_GetIMSI(kept, sizeof kept), -1);
    EXPECT_STREQ(kept, "kept");
    // This IMSI has 14 digits and goes into the buffer that still holds 15. The exact match shows
    // that the terminator is written too, or the old last digit would remain.
    ASSERT_TRUE(ok(sim.ctl({"modem-imsi", "46009123456789"})));
    ASSERT_EQ(NX_SIM_GetIMSI(imsi, sizeof imsi), 0);
    EXPECT_STREQ(imsi, "46009123456789");
}

TEST(ModemLink, SerialNumbersAreCachedOnlyWhenAllThreeAreKnown) {
    struct Case {
        std::vector<std::string> args;
        int requests_for_three_reads;
    };
    // With one of the three numbers missing nothing is cached, so three reads cost three requests.
    // With all of them known, the first read fills the cache and the other two cost none.
    const Case cases[] = {
        {{}, 3},                                                      // LTE only: no MEID, no ESN
        {{"--meid", "A0000049D5E1F2", "--esn", "80D5E1F2"}, 1},
    };
    for (const Case& c : cases) {
        // A process of its own for each, so each starts without a cache.
        ChildResult r = run_in_child([&] {
            // The inner function exists for its scope: _exit runs no destructors, so simulator and
            // sandbox have to be gone before it is called. Codes 2, 3 and 4 tell a simulator that
            // didn't start from a wrong IMEI and a wrong request count.
            int code = [&] {
                Sandbox box;
                ModemSim sim(box, {c.args});
                if (!sim.ready()) return 2;
                char imei[20];
                for (int i = 0; i < 3; ++i)
                    if (NX_DEV_GetImei(imei, sizeof imei) != 0 || strcmp(imei, "864100040012345") != 0) return 3;
                return sim.requests("dms-serial") == c.requests_for_three_reads ? 0 : 4;
            }();  // the simulator and the sandbox go before the child ends
            _exit(code);
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << " " << r.output;
    }
}

TEST(ModemLink, NetworkNameAndServingCell) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();

    char name[32] = {}, mcc[8] = {}, mnc[8] = {};
    ASSERT_EQ(NX_NW_GetNetworkNameMccMnc(name, 32, mcc, 8, mnc, 8), 0);
    EXPECT_STREQ(name, "CHN-UNICOM");
    EXPECT_STREQ(mcc, "460");
    EXPECT_STREQ(mnc, "01");
    char only_mcc[8] = {};
    // Each output is optional: a null pointer with size 0 skips that field, and the others are
    // still filled.
    EXPECT_EQ(NX_NW_GetNetworkNameMccMnc(nullptr, 0, only_mcc, 8, nullptr, 0), 0);
    EXPECT_STREQ(only_mcc, "460");

    st_nx_cell_info cell{};
    ASSERT_EQ(NX_NW_GetCurrCellInfo(&cell), 0);
    EXPECT_STREQ(cell.mcc, "460");
    EXPECT_STREQ(cell.mnc, "01");
    EXPECT_EQ(cell.cell_id, 0x0A1B2C3u);
    EXPECT_EQ(cell.tac, 0x5A1Fu);
    EXPECT_EQ(cell.signal, -85);

    ASSERT_TRUE(ok(sim.ctl({"modem-cell", "310", "026", "0x1234567", "4660"})));
    // The verb takes two figures. The second, -101, is the one that appears in the cell record;
    // the first is the AT+CSQ figure.
    ASSERT_TRUE(ok(sim.ctl({"modem-signal", "17", "-101"})));
    ASSERT_EQ(NX_NW_GetNetworkNameMccMnc(name, 32, mcc, 8, mnc, 8), 0);
    EXPECT_STREQ(mcc, "310");
    EXPECT_STREQ(mnc, "026") << "a three-digit MNC keeps its leading zero";
    cell = {};
    ASSERT_EQ(NX_NW_GetCurrCellInfo(&cell), 0);
    EXPECT_STREQ(cell.mnc, "026");
    EXPECT_EQ(cell.cell_id, 0x1234567u);
    EXPECT_EQ(cell.tac, 4660u);
    EXPECT_EQ(cell.signal, -101);

    // Not registered: no LTE serving cell, so the record stays as the caller zeroed it.
    ASSERT_TRUE(ok(sim.ctl({"modem-register", "off"})));
    cell = {};
    // Having no serving cell is not an error here: the result is 0 and the record is untouched, so
    // a caller must zero it first and look at its contents. The network name query below does
    // return -1 in the same state.
    EXPECT_EQ(NX_NW_GetCurrCellInfo(&cell), 0);
    const st_nx_cell_info zero{};
    EXPECT_EQ(memcmp(&cell, &zero, sizeof cell), 0);
    EXPECT_EQ(NX_NW_GetNetworkNameMccMnc(name, 32, mcc, 8, mnc, 8), -1) << "no network to name";
}

TEST(ModemLink, RegistrationHandlerOnlySeesChanges) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    ASSERT_EQ(NX_NW_AddRegStateEventHandler(on_reg_state), 0);

    // Every step sends an indication; the repeated states must not reach the handler. Indications
    // come in order, so once the last change is seen the repeats before it were passed over.
    for (const char* step : {"on", "on", "off", "off", "5", "on"})
        ASSERT_TRUE(ok(sim.ctl({"modem-register", step}))) << step;
    // Sends one more indication with the registration state still 1, which must be passed over
    // like a plain repeat.
    ASSERT_TRUE(ok(sim.ctl({"modem-cell", "460", "01", "1234", "99"}))) << "same state, new cell";
    ASSERT_TRUE(ok(sim.ctl({"modem-register", "off"})));
    ASSERT_TRUE(eventually([] { return reg_calls().size() >= 5; }, 10s)) << reg_calls().size();
    // Five calls have arrived by now; the pause gives a surplus sixth one time to show up.
    std::this_thread::sleep_for(200ms);
    // The first "on" counts as a change because the handler has seen no state yet. Then on, off,
    // off, 5, on, the new cell and off add 0, 5, 1 and 0, with the second on, the second off and
    // the cell change left out.
    EXPECT_EQ(reg_calls(), (std::vector<int>{1, 0, 5, 1, 0}));
}

TEST(ModemLink, DataCallConnectsAndReportsItsAddresses) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    ASSERT_EQ(NX_WWAN_Initialize(), 0);
    ASSERT_EQ(NX_WWAN_AddConnStateEventHandler(on_conn_state, user_value()), 0);

    st_nx_wwan_addr addr;
    // Filled with a non-zero pattern, so the zero flags below prove that a failed query clears
    // them itself.
    memset(&addr, 0x77, sizeof addr);
    char dev[32] = "none";
    EXPECT_EQ(NX_WWAN_GetIPAddr(1, &addr), -1) << "not connected yet";
    EXPECT_EQ(addr.v4_valid, 0);
    EXPECT_EQ(addr.v6_valid, 0);
    EXPECT_EQ(NX_WWAN_GetDeviceName(1, dev, sizeof dev), -1);
    EXPECT_STREQ(dev, "none");

    ASSERT_EQ(NX_WWAN_StartDataCall(1), 0);
    // Asked right after the start, while the call is still being set up: an accepted start gives
    // no address yet.
    EXPECT_EQ(NX_WWAN_GetIPAddr(1, &addr), -1) << "connecting is not connected";
    ASSERT_TRUE(eventually([] { return conn_count() == 1; }, 10s));
    EXPECT_EQ(last_conn(), std::make_tuple(1, int(NX_WWAN_CONNECTED), user_value()));

    ASSERT_EQ(NX_WWAN_GetDeviceName(1, dev, sizeof dev), 0);
    EXPECT_STREQ(dev, "rmnet_data0");
    memset(&addr, 0, sizeof addr);
    ASSERT_EQ(NX_WWAN_GetIPAddr(1, &addr), 0);
    EXPECT_EQ(addr.v4_valid, 1);
    EXPECT_EQ(addr.v6_valid, 0);
    EXPECT_EQ(family_of(addr.v4_iface), AF_INET);
    EXPECT_EQ(ipv4_at(addr.v4_iface), "10.72.0.2");
    EXPECT_EQ(ipv4_at(addr.v4_gateway), "10.72.0.1");
    EXPECT_EQ(ipv4_at(addr.v4_dns1), "10.72.0.53");
    EXPECT_EQ(ipv4_at(addr.v4_dns2), "10.72.0.54");
    // The blocks sit where the record says: the IPv4 ones from byte 4, 128 bytes apart.
    const auto* raw = reinterpret_cast<const uint8_t*>(&addr);
    // Interface, gateway and the two DNS blocks start at bytes 4, 132, 260 and 388. The fourth is
    // read through the raw record, so a changed layout fails here even if the named fields still
    // agree with each other.
    EXPECT_EQ(ipv4_at(raw + 4 + 3 * 128), "10.72.0.54");

    ASSERT_EQ(NX_WWAN_StopDataCall(1), 0);
    ASSERT_TRUE(eventually([] { return conn_count() == 2; }, 10s));
    EXPECT_EQ(last_conn(), std::make_tuple(1, int(NX_WWAN_IDLE), user_value()));
    // addr still holds the connected call's data with v4_valid at 1, so the 0 below comes from
    // this failed query.
    EXPECT_EQ(NX_WWAN_GetIPAddr(1, &addr), -1);
    EXPECT_EQ(addr.v4_valid, 0);
    EXPECT_TRUE(sim.modem()["calls"].empty());
}

TEST(ModemLink, StartOnAConnectedProfileIsRefusedAndLeavesTheCall) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    connect_profile_1();
    // Taken once the call is up, so any further start request sent to the modem would raise the
    // count.
    const int starts = sim.requests("dsi-start");

    EXPECT_EQ(NX_WWAN_StartDataCall(1), -1);
    std::this_thread::sleep_for(700ms);  // longer than a call takes to come up or fail
    EXPECT_EQ(conn_count(), 1u) << "no new event";
    EXPECT_EQ(sim.requests("dsi-start"), starts) << "the modem was not asked";
    EXPECT_EQ(sim.modem()["calls"]["1"]["state"], "connected");
    st_nx_wwan_addr addr{};
    EXPECT_EQ(NX_WWAN_GetIPAddr(1, &addr), 0);
    EXPECT_EQ(addr.v4_valid, 1);
}

TEST(ModemLink, SecondInitializeKeepsTheSlots) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    connect_profile_1();
    // A second initialisation is refused instead of starting over; had it reset the profile's
    // state, the address query would fail and the new start would be accepted.
    EXPECT_EQ(NX_WWAN_Initialize(), -1);
    st_nx_wwan_addr addr{};
    EXPECT_EQ(NX_WWAN_GetIPAddr(1, &addr), 0) << "profile 1 is still connected";
    EXPECT_EQ(NX_WWAN_StartDataCall(1), -1);
}

TEST(ModemLink, TheNetworkEndsOrRefusesCalls) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    connect_profile_1();

    // From here each step adds one event: idle by the drop (2), idle by refusal (3), idle without
    // registration (4), connected (5) and idle when registration is lost (6).
    ASSERT_TRUE(ok(sim.ctl({"modem-drop-call"})));
    ASSERT_TRUE(eventually([] { return conn_count() == 2; }, 10s));
    EXPECT_EQ(last_conn(), std::make_tuple(1, int(NX_WWAN_IDLE), user_value()));

    ASSERT_TRUE(ok(sim.ctl({"modem-refuse-call", "on"})));
    ASSERT_EQ(NX_WWAN_StartDataCall(1), 0) << "accepted; the outcome follows";
    ASSERT_TRUE(eventually([] { return conn_count() == 3; }, 10s));
    EXPECT_EQ(last_conn(), std::make_tuple(1, int(NX_WWAN_IDLE), user_value()));

    // Refusal is lifted before registration is taken away, so that the fourth event has a single
    // possible cause.
    ASSERT_TRUE(ok(sim.ctl({"modem-refuse-call", "off"})));
    ASSERT_TRUE(ok(sim.ctl({"modem-register", "off"})));
    ASSERT_EQ(NX_WWAN_StartDataCall(1), 0);
    ASSERT_TRUE(eventually([] { return conn_count() == 4; }, 10s));
    EXPECT_EQ(std::get<1>(last_conn()), NX_WWAN_IDLE) << "no registration, no call";

    ASSERT_TRUE(ok(sim.ctl({"modem-register", "on"})));
    ASSERT_EQ(NX_WWAN_StartDataCall(1), 0);
    ASSERT_TRUE(eventually([] { return conn_count() == 5; }, 10s));
    EXPECT_EQ(std::get<1>(last_conn()), NX_WWAN_CONNECTED);
    // The call is up at this point, so this idle event reports the end of a running call and not a
    // failed start.
    ASSERT_TRUE(ok(sim.ctl({"modem-register", "off"})));
    ASSERT_TRUE(eventually([] { return conn_count() == 6; }, 10s));
    EXPECT_EQ(std::get<1>(last_conn()), NX_WWAN_IDLE) << "losing registration ends the call";
}

TEST(ModemLink, ProfilePreparationMakesProfilesOneToEightRight) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    // Profile 1 as shipped; 3 carries a wrong context; 9 lies beyond the box's eight.
    ASSERT_TRUE(ok(sim.ctl({"modem-profile", "3", "5", "old.apn"})));
    ASSERT_TRUE(ok(sim.ctl({"modem-profile", "9", "8"})));
    ASSERT_EQ(NX_WWAN_Initialize(), 0);

    // Pre-filled so that the empty APN expected below must have been written by the call.
    char apn[20] = "x", user[20] = "x", pass[20] = "x";
    ASSERT_EQ(NX_WWAN_GetAPN(1, apn, 20, user, 20, pass, 20), 0);
    EXPECT_STREQ(apn, "");
    nlohmann::json profiles = sim.modem()["profiles"];
    for (int p = 1; p <= 8; ++p) EXPECT_EQ(profiles[std::to_string(p)]["pdp_context"], p) << p;
    EXPECT_EQ(profiles["3"]["apn"], "") << "made anew";
    EXPECT_EQ(profiles["9"]["pdp_context"], 8) << "not the box's";
    EXPECT_EQ(sim.requests("wds-delete"), 1);
    // Profile 1 is right and stays. Profiles 2 and 4 to 8 are missing, which makes six creations,
    // and profile 3 is deleted and created again, which makes the seventh.
    EXPECT_EQ(sim.requests("wds-create"), 7);

    // Once per process: later operations only query.
    ASSERT_EQ(NX_WWAN_GetAPN(2, apn, 20, user, 20, pass, 20), 0);
    // Eight queries come from preparing profiles 1 to 8 once, and one from each of the two GetAPN
    // calls.
    EXPECT_EQ(sim.requests("wds-query"), 8 + 2);
}

TEST(ModemLink, ApnAndAccountGoIntoTheProfile) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    ASSERT_EQ(NX_WWAN_Initialize(), 0);

    // The 18-character user name fits the 20-byte buffers below, and the space in the password
    // must survive the way into the profile and back.
    ASSERT_EQ(NX_WWAN_SetAPN(1, "ctnet", "card@ctnet.example", "s3cret word"), 0);
    char apn[20] = {}, user[20] = {}, pass[20] = {};
    ASSERT_EQ(NX_WWAN_GetAPN(1, apn, 20, user, 20, pass, 20), 0);
    EXPECT_STREQ(apn, "ctnet");
    EXPECT_STREQ(user, "card@ctnet.example");
    EXPECT_STREQ(pass, "s3cret word");

    // Without a user pointer only the APN changes.
    ASSERT_EQ(NX_WWAN_SetAPN(1, "cmnet", nullptr, nullptr), 0);
    // Six bytes take "card@" and the terminator. The cut affects this copy alone, as the full name
    // read from the modem below shows.
    char small[6] = {};
    ASSERT_EQ(NX_WWAN_GetAPN(1, apn, 20, small, sizeof small, pass, 20), 0);
    EXPECT_STREQ(apn, "cmnet");
    EXPECT_STREQ(small, "card@") << "cut to the buffer";
    EXPECT_STREQ(pass, "s3cret word");
    EXPECT_EQ(sim.modem()["profiles"]["1"]["user"], "card@ctnet.example");

    // The call goes out with the APN set last.
    ASSERT_EQ(NX_WWAN_StartDataCall(1), 0);
    // The APN is recorded with the call as soon as the start returns, so there is no need to wait
    // for the connection.
    EXPECT_EQ(sim.modem()["calls"]["1"]["apn"], "cmnet");
}

TEST(ModemLink, AClientReconnectsAfterTheModemWentAway) {
    Sandbox box;
    platform::clock::reset_for_test(10, 0);  // the client's one-second retries pass quickly
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    char imei[20] = {};
    // Makes the client connect first; the test is about an existing connection that breaks.
    ASSERT_EQ(NX_DEV_GetImei(imei, sizeof imei), 0);
    ASSERT_TRUE(sim.stop());
    // With the simulator stopped the request fails with -1, and the same process must recover
    // later without being initialised again.
    EXPECT_EQ(NX_DEV_GetImei(imei, sizeof imei), -1);
    ASSERT_TRUE(sim.restart()) << sim.process().output();
    // Cleared so that the number compared below can't be left over from the first read.
    memset(imei, 0, sizeof imei);
    ASSERT_EQ(NX_DEV_GetImei(imei, sizeof imei), 0);
    EXPECT_STREQ(imei, "864100040012345");

    // Indications come again on the new connection.
    ASSERT_EQ(NX_NW_AddRegStateEventHandler(on_reg_state), 0);
    ASSERT_TRUE(ok(sim.ctl({"modem-register", "off"})));
    EXPECT_TRUE(eventually([] { return reg_calls() == std::vector<int>{0}; }, 10s));
}

TEST(ModemLink, ACallEndsWithTheProcessThatMadeIt) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    ChildResult r = run_in_child([] {
        if (NX_WWAN_Initialize() != 0 || NX_WWAN_AddConnStateEventHandler(on_conn_state, nullptr) != 0 ||
            NX_WWAN_StartDataCall(1) != 0)
            _exit(2);
        // Exits without stopping the call, but only after it has connected. Otherwise the empty
        // call list checked below would prove nothing.
        _exit(eventually([] { return conn_count() == 1; }, 10s) ? 0 : 3);
    });
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    // The modem notices the end of its client after the process has gone, so the list is polled.
    EXPECT_TRUE(eventually([&] { return sim.modem()["calls"].empty(); }, 5s)) << sim.modem().dump();
}

TEST(ModemLink, WakeEventsFromThePowerManager) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    EXPECT_EQ(sim.ctl({"modem-wake", "4"}).rfind("error no wake FIFO", 0), 0u) << "the service makes it";

    ChildResult r = run_in_child([&] {
        if (NX_Lpm_Init(on_reg_state) != 0) _exit(2);  // any int handler will do
        // Event 9 goes first: it is logged as unknown and not passed to the handler. Since 4 comes
        // after it, a list of exactly {4} shows that 9 was skipped and not merely late.
        if (!ok(sim.ctl({"modem-wake", "9"})) || !ok(sim.ctl({"modem-wake", "4"}))) _exit(3);
        if (!eventually([] { return reg_calls() == std::vector<int>{4}; }, 10s)) _exit(4);
        std::this_thread::sleep_for(100ms);
    });
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.output;
    EXPECT_NE(r.output.find("read id is default."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("read id is 4, event NX_MDM_MCU_GPIO_SUSPEND.\n"), std::string::npos) << r.output;

    // The FIFO outlives the child, so the error differs from the one at the start: it exists, but
    // opening it fails because the process that read from it has ended.
    EXPECT_EQ(sim.ctl({"modem-wake", "4"}).rfind("error cannot open the wake FIFO", 0), 0u) << "no reader left";
    // Answered with a usage error although the FIFO has no reader, so the number is checked before
    // the FIFO is opened.
    EXPECT_EQ(sim.ctl({"modem-wake", "12345"}).rfind("error usage", 0), 0u);
}
