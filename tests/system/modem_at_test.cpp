// The simulated modem's AT port over its real pty, as the service's AT channel uses it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "modem/nx_modem.h"
#include "modem_world.h"

using namespace velora_test;

namespace {

// Sends AT commands to the simulated modem through the sandbox's /dev/smd7 and compares the
// replies as exact text, line ends included. A test creates the sandbox and the simulator, waits
// until it is ready and then opens the port; control verbs change the modem from behind, and its
// reported state shows what a command did. Registration and call events arrive through handlers
// that append to two vectors under one mutex, and tests poll copies of them. Nothing here empties
// these vectors, so expected lists such as {0, 1} hold only if the process has no events from an
// earlier test.
bool ok(const std::string& answer) { return answer.rfind("ok", 0) == 0; }

// Frames an information reply: line end, text, line end, then the same bytes as kOk. A reply of
// several rows can't use it directly, so the context list test joins rows that carry their own
// line ends and adds kOk.
std::string body(const std::string& text) { return "\r\n" + text + "\r\n\r\nOK\r\n"; }
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

// An AT port with echo switched off, so each exchange is the reply alone.
struct QuietPort {
    AtPort port;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and can't be
    // used in a constructor. A port that failed to open is therefore reported, and the exchange
    // below is still tried.
    explicit QuietPort(const Sandbox& box) : port(box.path("/dev/smd7")) {
        EXPECT_TRUE(port.ok());
        // ATE0 is itself still echoed, so this expects the modem to have echo on. A second
        // QuietPort on the same running modem would fail here; after a restart or reset the echo
        // is on again.
        EXPECT_EQ(port.exchange("ATE0\r\n"), "ATE0\r\n" + kOk);
    }
    std::string operator()(const std::string& command) { return port.exchange(command + "\r\n"); }
    // For a modem expected to say nothing: how long the line must stay quiet.
    std::string operator()(const std::string& command, std::chrono::milliseconds quiet) {
        return port.exchange(command + "\r\n", quiet);
    }
};

// Guards both vectors, which the event handlers fill while the test is polling them.
std::mutex events_mutex;
std::vector<int> reg_states;
std::vector<int> call_states;

void on_reg(int state) {
    std::lock_guard lock(events_mutex);
    reg_states.push_back(state);
}

// Profile and user pointer are dropped, since these tests use one profile and look just at the
// order of states.
void on_call(int, int state, void*) {
    std::lock_guard lock(events_mutex);
    call_states.push_back(state);
}

// Returns a copy made under the lock, so the caller can compare it while further events are being
// added.
std::vector<int> regs() {
    std::lock_guard lock(events_mutex);
    return reg_states;
}

std::vector<int> calls() {
    std::lock_guard lock(events_mutex);
    return call_states;
}

}  // namespace

TEST(ModemAt, EchoIsOnAsShippedAndSwitchable) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    AtPort at(box.path("/dev/smd7"));
    ASSERT_TRUE(at.ok());

    EXPECT_EQ(visible(at.exchange("AT+CSQ\r\n")), visible("AT+CSQ\r\n" + body("+CSQ: 24,99")));
    // The echo repeats the command as typed, in lower case, while the reply keeps its own
    // upper-case name.
    EXPECT_EQ(visible(at.exchange("at+csq\r\n")), visible("at+csq\r\n" + body("+CSQ: 24,99"))) << "any case";
    EXPECT_EQ(visible(at.exchange("ATE0\r\n")), visible("ATE0\r\n" + kOk)) << "its own echo still comes";
    EXPECT_EQ(visible(at.exchange("AT+CSQ\r\n")), visible(body("+CSQ: 24,99")));
    // The echo setting in force when a command arrives decides whether it is echoed: ATE1 comes
    // back as a bare OK, and the next command is the first to be echoed.
    EXPECT_EQ(visible(at.exchange("ATE1\r\n")), visible(kOk));
    EXPECT_EQ(visible(at.exchange("AT\r\n")), visible("AT\r\n" + kOk));
    EXPECT_EQ(sim.modem()["echo"], true);

    // The setting is the modem's: a new opening of the port keeps it.
    EXPECT_EQ(visible(at.exchange("ATE0\r\n")), visible("ATE0\r\n" + kOk));
    // ATE1 had switched echo on in between, so the missing echo on this second opening comes from
    // the ATE0 just sent through the first.
    AtPort again(box.path("/dev/smd7"));
    EXPECT_EQ(visible(again.exchange("AT\r\n")), visible(kOk));
}

TEST(ModemAt, Replies) {
    Sandbox box;
    // The serial number is given here so that the AT+LCTSN row below can expect it literally.
    ModemSim sim(box, {{"--module-sn", "MN81A2207B0099999"}});
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    QuietPort at(box);

    struct Case {
        const char* command;
        std::string reply;
    };
    const Case cases[] = {
        {"AT+PSRAT", body("+PSRAT:FDD LTE")},
        {"AT+CPIN?", body("+CPIN: READY")},
        {"AT+CFUN?", body("+CFUN: 1")},
        {"AT+LCTSN=0,5", body("+LCTSN:\"MN81A2207B0099999\"")},
        {"AT+CGDCONT?", body("+CGDCONT: 1,\"IP\",\"\",\"0.0.0.0\",0,0,0,0")},
        {"AT+NOSUCH", kError},
        {"at+nvrw=0,12345", kError},  // an item the modem does not have
        {"at+nvrw=7,850", kError},
        {"AT+CFUN=4", kError},
    };
    // One modem answers the whole table in order, and a wrong reply names its command without
    // stopping the rest.
    for (const Case& c : cases) EXPECT_EQ(visible(at(c.command)), visible(c.reply)) << c.command;

    ASSERT_TRUE(ok(sim.ctl({"modem-signal", "17"})));
    EXPECT_EQ(visible(at("AT+CSQ")), visible(body("+CSQ: 17,99")));
    ASSERT_TRUE(ok(sim.ctl({"modem-register", "off"})));
    // The signal was set to 17 just above, yet without registration AT+CSQ reports 99, so the
    // reply depends on both settings.
    EXPECT_EQ(visible(at("AT+PSRAT")), visible(body("+PSRAT:NONE")));
    EXPECT_EQ(visible(at("AT+CSQ")), visible(body("+CSQ: 99,99"))) << "no network, no signal figure";
    EXPECT_EQ(sim.ctl({"modem-signal", "40"}).rfind("error", 0), 0u);
}

TEST(ModemAt, AirplaneModeDropsRegistrationAndTheCall) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    // Handlers go in before anything changes. The modem's present registration isn't reported on
    // installation, which is why the first entry expected below is 0 and not 1.
    ASSERT_EQ(NX_NW_AddRegStateEventHandler(on_reg), 0);
    ASSERT_EQ(NX_WWAN_Initialize(), 0);
    ASSERT_EQ(NX_WWAN_AddConnStateEventHandler(on_call, nullptr), 0);
    ASSERT_EQ(NX_WWAN_StartDataCall(1), 0);
    // The call must be up before the radio goes off; otherwise the second event could not be read
    // as the loss of a connected call.
    ASSERT_TRUE(eventually([] { return calls() == std::vector<int>{NX_WWAN_CONNECTED}; }, 10s));
    QuietPort at(box);

    EXPECT_EQ(at("AT+CFUN=0"), kOk);
    ASSERT_TRUE(eventually([] { return calls().size() == 2; }, 10s));
    EXPECT_EQ(calls().back(), NX_WWAN_IDLE);
    ASSERT_TRUE(eventually([] { return regs() == std::vector<int>{0}; }, 10s));
    EXPECT_EQ(visible(at("AT+PSRAT")), visible(body("+PSRAT:NONE")));
    EXPECT_EQ(visible(at("AT+CFUN?")), visible(body("+CFUN: 0")));
    // Starting is accepted even with the radio off. The refusal comes later as a third event, so
    // the return value alone doesn't tell whether a call came up.
    ASSERT_EQ(NX_WWAN_StartDataCall(1), 0);
    ASSERT_TRUE(eventually([] { return calls().size() == 3; }, 10s));
    EXPECT_EQ(calls().back(), NX_WWAN_IDLE) << "no call in airplane mode";

    EXPECT_EQ(at("AT+CFUN=1"), kOk);
    ASSERT_TRUE(eventually([] { return regs() == std::vector<int>{0, 1}; }, 10s)) << "registered after a search";
    EXPECT_EQ(visible(at("AT+PSRAT")), visible(body("+PSRAT:FDD LTE")));
    // Registration comes back by itself after AT+CFUN=1 but the call does not: it takes this new
    // start to produce the fourth event.
    ASSERT_EQ(NX_WWAN_StartDataCall(1), 0);
    ASSERT_TRUE(eventually([] { return calls().size() == 4; }, 10s));
    EXPECT_EQ(calls().back(), NX_WWAN_CONNECTED);
}

TEST(ModemAt, NvAndEfsItemsAreReadAndWritten) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    struct Item {
        const char* read;
        std::string product;
        std::string wrong;
        const char* write;  // the product value back
    };
    // For nvrw and efsrw the first argument selects the direction, 0 to read and 1 to write:
    // at+nvrw=0,850 reads what at+nvrw=1,850,"0001" wrote. at+nvburs differs, with 2 to read and 0
    // to put the product value back.
    const Item items[] = {
        {"at+nvrw=0,850", "+NVRW:\"0001\"", "+NVRW:\"0002\"", "at+nvrw=1,850,\"0001\""},
        {"at+nvrw=0,5596", "+NVRW:\"0000\"", "+NVRW:\"0001\"", "at+nvrw=1,5596,\"0000\""},
        {"at+efsrw=0,0,\"/nv/item_files/modem/mmode/ue_usage_setting\"", "+EFSRW:01", "+EFSRW:00",
         "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\""},
        {"at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable\"", "+EFSRW:00", "+EFSRW:01",
         "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\""},
        {"at+nvburs=2", "+nvburs: 0", "+nvburs: 1", "at+nvburs=0"},
    };
    {
        // The inner scope ends this port before the restart, and the port opened afterwards meets
        // a modem with its echo on again.
        QuietPort at(box);
        for (const Item& i : items) EXPECT_EQ(visible(at(i.read)), visible(body(i.product))) << i.read;
        ASSERT_TRUE(ok(sim.ctl({"modem-nv", "wrong"})));
        for (const Item& i : items) EXPECT_EQ(visible(at(i.read)), visible(body(i.wrong))) << i.read;
        // Each item is written and read back before the next, so a write that has no effect is
        // reported against its own item.
        for (const Item& i : items) {
            EXPECT_EQ(at(i.write), kOk) << i.write;
            EXPECT_EQ(visible(at(i.read)), visible(body(i.product))) << i.read;
        }
        // The loop left item 850 at the product value 0001. Writing 0002 last makes the check
        // after the restart meaningful: a modem that fell back to its shipped values would answer
        // 0001.
        EXPECT_EQ(at("at+nvrw=1,850,\"0002\""), kOk);
    }

    // Non-volatile: a simulator started again on the sandbox still has the last write.
    ASSERT_TRUE(sim.restart()) << sim.process().output();
    QuietPort at(box);
    EXPECT_EQ(visible(at("at+nvrw=0,850")), visible(body("+NVRW:\"0002\"")));
    EXPECT_EQ(sim.modem()["nv"]["850"], "0002");
}

TEST(ModemAt, TheItemValueSitsAtThe27thCharacterAfterTheEcho) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    // A plain port with echo on, because the position counts from the start of the received text.
    // The echo of at+nvrw=0,50003 takes 15 characters and its line end 2, the reply's leading line
    // end 2 and +NVRW:" 7, together 26, so index 26 is the first character of the value. Without
    // echo, or with an item number of another length, it would move.
    AtPort at(box.path("/dev/smd7"));
    for (const char* item : {"50003", "50004", "50005"}) {
        std::string reply = at.exchange(std::string("at+nvrw=0,") + item + "\r\n");
        // Fatal on purpose: a shorter reply has no index 26 to read.
        ASSERT_GE(reply.size(), 27u) << visible(reply);
        EXPECT_EQ(reply[26], '1') << visible(reply);
    }
}

TEST(ModemAt, ContextListFollowsTheProfiles) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    QuietPort at(box);
    const std::string row1 = "+CGDCONT: 1,\"IP\",\"\",\"0.0.0.0\",0,0,0,0\r\n";

    // The wrong settings include an extra profile 9, whose context number is 8.
    ASSERT_TRUE(ok(sim.ctl({"modem-nv", "wrong"})));
    EXPECT_EQ(visible(at("at+cgdcont?")), visible("\r\n" + row1 + "+CGDCONT: 8,\"IP\",\"\",\"0.0.0.0\",0,0,0,0\r\n" + kOk))
        << "profile 9 is listed under its context 8";
    // Deletion goes by profile number while the list prints the context number: the row shown as 8
    // disappears on cgdcont=9.
    EXPECT_EQ(at("at+cgdcont=9"), kOk);
    EXPECT_EQ(visible(at("at+cgdcont?")), visible("\r\n" + row1 + kOk));
    EXPECT_EQ(at("at+cgdcont=9"), kOk) << "deleting what is not there is no error";

    EXPECT_EQ(at("at+cgdcont=2,\"IP\",\"cmiot\""), kOk);
    EXPECT_EQ(visible(at("at+cgdcont?")),
              visible("\r\n" + row1 + "+CGDCONT: 2,\"IP\",\"cmiot\",\"0.0.0.0\",0,0,0,0\r\n" + kOk));
    EXPECT_EQ(sim.modem()["profiles"]["2"]["apn"], "cmiot");
    // C3 opens a two-byte UTF-8 sequence and 28 can't continue it, so the name isn't valid UTF-8.
    // The command is refused as a whole, and the APN set before stays.
    EXPECT_EQ(at("at+cgdcont=2,\"IP\",\"\xC3\x28net\""), kError) << "an APN the state file cannot hold";
    EXPECT_EQ(sim.modem()["profiles"]["2"]["apn"], "cmiot");

    // Item 850 has been wrong since the start of the test, so 0001 shows that the verb restored
    // it. Profile 9 was deleted above and must not come back with the product settings.
    ASSERT_TRUE(ok(sim.ctl({"modem-nv", "product"})));
    EXPECT_EQ(visible(at("at+nvrw=0,850")), visible(body("+NVRW:\"0001\"")));
    EXPECT_FALSE(sim.modem()["profiles"].contains("9"));
}

TEST(ModemAt, ResetDropsRegistrationForAMoment) {
    Sandbox box;
    ModemSim sim(box, {{}, 2});  // the reset's seconds pass twice as fast
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    ASSERT_EQ(NX_NW_AddRegStateEventHandler(on_reg), 0);
    // Opening this port switches echo off, which gives the echo check at the end something to
    // detect.
    QuietPort at(box);
    EXPECT_EQ(at("at+RESET"), kOk);
    ASSERT_TRUE(eventually([] { return regs() == std::vector<int>{0}; }, 10s));
    // Has to be read between the two registration events, while the reset is still running.
    EXPECT_EQ(sim.modem()["resetting"], true);
    ASSERT_TRUE(eventually([] { return regs() == std::vector<int>{0, 1}; }, 10s)) << "back after a moment";
    EXPECT_EQ(sim.modem()["echo"], true) << "a restart brings the shipped echo back";
}

TEST(ModemAt, PowerOffLastsUntilTheBoxStartsAgain) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    // The box: its own process, which ends after the power-off as the service does.
    ChildResult off = run_in_child([&] {
        if (NX_NW_AddRegStateEventHandler(on_reg) != 0) _exit(2);
        QuietPort at(box);
        if (at("at+Poweroff") != kOk) _exit(3);
        if (!eventually([] { return regs() == std::vector<int>{0}; }, 10s)) _exit(4);
        if (at("AT", std::chrono::milliseconds(400)) != "") _exit(5);  // a modem that is off says nothing
        char imei[20];
        if (NX_DEV_GetImei(imei, sizeof imei) != -1) _exit(6);  // nor serves
    });
    ASSERT_TRUE(WIFEXITED(off.status) && WEXITSTATUS(off.status) == 0) << off.status << off.output;
    // The control channel still answers while the modem is off, so the state can be read from the
    // parent process.
    EXPECT_EQ(sim.modem()["power"], "off");

    // A new process stands for the box starting again: its first request is served, and the modem
    // is then on.
    ChildResult on = run_in_child([] {
        char imei[20];
        _exit(NX_DEV_GetImei(imei, sizeof imei) == 0 ? 0 : 2);
    });
    EXPECT_TRUE(WIFEXITED(on.status) && WEXITSTATUS(on.status) == 0) << on.status << on.output;
    EXPECT_EQ(sim.modem()["power"], "on");
    // Registration follows power-on with a delay, hence the polling.
    EXPECT_TRUE(eventually([&] { return sim.modem()["registered"] == true; }, 10s));
}

TEST(ModemAt, StalledPortAnswersNothing) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    AtPort at(box.path("/dev/smd7"));
    ASSERT_TRUE(ok(sim.ctl({"modem-stall-at", "on"})));
    // AT+CFUN=0 is used as the probe because it would leave a trace: had the stalled port acted on
    // it, the radio would be off in the next check.
    EXPECT_EQ(visible(at.exchange("AT+CFUN=0\r\n", std::chrono::milliseconds(2100))), "");
    EXPECT_EQ(sim.modem()["radio"], "on") << "a stalled port acts on nothing";
    ASSERT_TRUE(ok(sim.ctl({"modem-stall-at", "off"})));
    EXPECT_EQ(visible(at.exchange("AT\r\n")), visible("AT\r\n" + kOk));
}

TEST(ModemControl, VerbsRejectWhatTheyCannotDo) {
    Sandbox box;
    ModemSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    const std::vector<std::vector<std::string>> bad = {
        {"modem-register"},
        {"modem-register", "maybe"},
        {"modem-register", "256"},
        {"modem-drop-call", "now"},
        {"modem-refuse-call", "1"},
        {"modem-cell", "46", "01", "1", "1"},           // MCC of two digits
        {"modem-cell", "460", "1", "1", "1"},           // MNC of one
        {"modem-cell", "460", "01", "0x10000000", "1"}, // cell id beyond 28 bits
        {"modem-cell", "460", "01", "1", "65536"},      // TAC beyond 16 bits
        {"modem-signal"},
        {"modem-signal", "32"},
        {"modem-signal", "20", "-30"},
        {"modem-imsi", "46001abc"},
        {"modem-imsi", "12345"},
        {"modem-stall-at"},
        {"modem-wake", "x"},
        {"modem-nv", "fix"},
        {"modem-profile", "17", "1"},
        {"modem-profile", "2", "0"},
        {"modem-profile", "2"},
        {"modem-profile", "2", "1", "\x8e\xa0net"},  // an APN the state file cannot hold
    };
    // Taken before the refused verbs, so that one comparison afterwards covers the whole reported
    // state.
    const nlohmann::json before = sim.modem();
    // Several rows share a verb, so the number of words is printed with it to tell them apart.
    for (const auto& words : bad) EXPECT_EQ(sim.ctl(words).rfind("error", 0), 0u) << words[0] << " " << words.size();
    nlohmann::json after = sim.modem();
    // The request counters may move without the modem's settings changing, so they are taken out
    // of the comparison.
    after["requests"] = before["requests"];
    EXPECT_EQ(after, before) << "nothing changed";

    EXPECT_NE(sim.ctl({"help"}).find("modem-register on|off|STATE"), std::string::npos);
}
