// NV provisioning over a real pty against a small scripted modem that keeps its NV items, EFS
// files, burst mode and context list: what is read, what is written, and when the box reboots.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "cellular/nv_handle.h"
#include "cellular_world.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"

using namespace velora_test;
using namespace std::chrono_literals;

namespace {

// Waits of device seconds take 50 ms each; a 2 s AT wait still leaves the peer 100 ms to answer.
constexpr double kScale = 20;

// Both paths are keys of the efs map below and are spelled out again in the write commands the
// tests expect, so a change here has to be made there too.
const std::string kUeUsage = "/nv/item_files/modem/mmode/ue_usage_setting";
const std::string kIms = "/nv/item_files/ims/IMS_enable";

// The modem's items as the box needs them, unless a test says otherwise.
struct ModemItems {
    // Guards the other members once the peer's thread runs the script. Tests that set a member
    // directly do so before they create the AtPeer; later changes go through the locking methods.
    std::mutex lock;
    // 850 and 5596 hold four digits, while the 5000x items hold a single flag character that the
    // script pads on the left.
    std::map<std::string, std::string> nv{{"850", "0001"}, {"5596", "0000"}, {"50003", "1"}, {"50004", "1"}, {"50005", "0"}};
    std::map<std::string, std::string> efs{{kUeUsage, "01"}, {kIms, "00"}};
    int nvburs = 0;
    // A list that may hold a number twice, because a context listed twice is what check_cgdcont
    // has to correct.
    std::vector<int> contexts{1, 2, 3};
    // While this is false a write is still answered with OK but the item keeps its value, so the
    // box can notice only by reading the item back.
    bool accept_writes = true;

    // For the test's own thread once the peer's thread answers the box.
    std::string nv_item(const std::string& item) {
        std::lock_guard guard(lock);
        // The copy is made under the lock. An item the modem does not have is created empty by
        // operator[] and reads as an empty string.
        return nv[item];
    }
    void set_nv_item(const std::string& item, const std::string& value) {
        std::lock_guard guard(lock);
        nv[item] = value;
    }
    void refuse_writes() {
        std::lock_guard guard(lock);
        accept_writes = false;
    }
    std::string efs_item(const std::string& item) {
        std::lock_guard guard(lock);
        return efs[item];
    }
};

// The lambda holds its own shared_ptr, so the items live as long as the script does. The forms are
// tried in turn; a branch that does not set the answer leaves the plain OK, and a command that
// fits no form gets ERROR.
AtPeer::Script nv_modem(std::shared_ptr<ModemItems> m) {
    return [m](const std::string& cmd) -> std::vector<AtPeer::Chunk> {
        // regex_match must cover the whole command, so the closing \r\n belongs to the pattern and
        // a command sent without it ends in ERROR. Being static, the patterns are compiled once,
        // at the first command.
        static const std::regex nv_read(R"(at\+nvrw=0,(\d+)\r\n)");
        static const std::regex nv_write(R"re(at\+nvrw=1,(\d+),"(\w+)"\r\n)re");
        static const std::regex efs_read(R"re(at\+efsrw=0,0,"([^"]+)"\r\n)re");
        static const std::regex efs_write(R"re(at\+efsrw=1,0,"([^"]+)","(\w+)"\r\n)re");
        // Digits alone may follow the equals sign, which is the form that deletes a context. A
        // command that defines one, with commas after the number, would get ERROR.
        static const std::regex ctx_delete(R"(at\+cgdcont=(\d+)\r\n)");
        // Held for the whole answer, so a change by the test's thread cannot fall between looking
        // up an item and building its reply.
        std::lock_guard guard(m->lock);
        std::smatch s;
        std::string answer = "\r\nOK\r\n";
        if (std::regex_match(cmd, s, nv_read)) {
            const std::string item = s[1];
            // The raw reply opens with \r\n (2 characters) and +NVRW:" (7); with 17 zeros that
            // makes 26, so the flag lands on character 27. Changing the prefix or the padding
            // would move it away from where the box looks.
            if (item.starts_with("5000"))  // factory items: the flag is the 27th character
                answer = "\r\n+NVRW:\"" + std::string(17, '0') + m->nv[item] + "\"\r\n\r\nOK\r\n";
            else
                answer = "\r\n+NVRW:\"" + m->nv[item] + "\"\r\n\r\nOK\r\n";
        } else if (std::regex_match(cmd, s, nv_write)) {
            if (m->accept_writes) m->nv[s[1]] = s[2];
        } else if (std::regex_match(cmd, s, efs_read)) {
            // Unlike the NV reply, this one carries its value without quotes.
            answer = "\r\n+EFSRW:" + m->efs[s[1]] + "\r\n\r\nOK\r\n";
        } else if (std::regex_match(cmd, s, efs_write)) {
            if (m->accept_writes) m->efs[s[1]] = s[2];
        } else if (cmd == "at+nvburs=2\r\n") {
            answer = "\r\n+nvburs: " + std::to_string(m->nvburs) + "\r\n\r\nOK\r\n";
        } else if (cmd == "at+nvburs=0\r\n") {
            m->nvburs = 0;
        } else if (cmd == "at+cgdcont?\r\n") {
            // With contexts {1, 2} the reply is a blank line, two +CGDCONT lines and OK; with no
            // contexts it is the blank line and OK alone.
            answer = "\r\n";
            for (int c : m->contexts) answer += "+CGDCONT: " + std::to_string(c) + ",\"IP\",\"cmnet\",\"0.0.0.0\",0,0\r\n";
            answer += "\r\nOK\r\n";
        } else if (std::regex_match(cmd, s, ctx_delete)) {
            const int n = std::stoi(s[1]);
            // The search runs from the back, so of a number listed twice the later entry goes: {1,
            // 2, 1} without 1 becomes {1, 2}. next(it).base() turns the reverse iterator into a
            // forward one to the same element. A number that is not listed removes nothing and is
            // still answered with OK.
            auto it = std::find(m->contexts.rbegin(), m->contexts.rend(), n);
            if (it != m->contexts.rend()) m->contexts.erase(std::next(it).base());
        } else {
            answer = "\r\nERROR\r\n";
        }
        return {{answer, 0ms}};
    };
}

// Tells the commands that change the modem from those that ask. The value decides for nvburs: 0
// switches the mode off and counts, 2 is the query and does not.
bool is_write(const std::string& cmd) {
    return cmd.starts_with("at+nvrw=1") || cmd.starts_with("at+efsrw=1") || cmd == "at+nvburs=0\r\n" ||
           (cmd.starts_with("at+cgdcont=") && cmd != "at+cgdcont?\r\n");
}

size_t writes(const AtPeer& modem) {
    // One copy supplies both begin and end, so the iterators belong to the same list even while
    // the peer goes on recording.
    auto cmds = modem.commands();
    return static_cast<size_t>(std::count_if(cmds.begin(), cmds.end(), is_write));
}

class NvLink : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::reset_for_test(kScale, 1700000000); }

    // Runs the check thread in a child for 80 device seconds, more than its longest path with the
    // delayed reboot; the exit status is 75 when it rebooted.
    static ChildResult run_check_thread(AtPeer& modem) {
        // check_default_nv leaves its work to a thread, so the child has to stay alive for it: 4 s
        // of host time at scale 20 are the 80 device seconds. A reboot ends the child earlier.
        return run_in_child_with(modem, [] {
            check_default_nv();
            std::this_thread::sleep_for(4s);
        });
    }

    Sandbox box;
    // Shared with the script, so a test can change or inspect the items while the modem is
    // running.
    std::shared_ptr<ModemItems> items = std::make_shared<ModemItems>();
};

TEST_F(NvLink, ItemsAlreadyRightAreOnlyRead) {
    AtPeer modem(box.path("/dev/smd7"), nv_modem(items));
    // 2 means that the item needs no restart; here it was read once and found right, which the six
    // commands for six checks confirm.
    EXPECT_EQ(check_ps(), 2);
    EXPECT_EQ(check_data_qos(), 2);
    EXPECT_EQ(disable_ims(), 2);
    EXPECT_EQ(check_gps_ldm(), 2);
    EXPECT_EQ(check_nvburs(), 2);
    EXPECT_EQ(check_cgdcont(), 2);
    EXPECT_EQ(writes(modem), 0u);
    EXPECT_EQ(modem.commands().size(), 6u);
}

TEST_F(NvLink, WrongItemIsRewrittenOnce) {
    // The captureless lambdas convert to plain function pointers, so the whole table can be a
    // constant array.
    struct Case {
        const char* what;
        void (*spoil)(ModemItems&);
        int (*check)();
        int result;
        const char* write;
    };
    // A rewrite that calls for a restart gives 1. The GNSS item is written as well but gives 2.
    // The last case leaves the items alone: 850 holds 0001 by default, and enable_ps wants 0002.
    const Case cases[] = {
        {"PS only", [](ModemItems& m) { m.nv["850"] = "0002"; }, check_ps, 1, "at+nvrw=1,850,\"0001\"\r\n"},
        {"usage", [](ModemItems& m) { m.efs[kUeUsage] = "00"; }, check_data_qos, 1,
         "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\"\r\n"},
        {"IMS", [](ModemItems& m) { m.efs[kIms] = "01"; }, disable_ims, 1,
         "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\"\r\n"},
        {"GNSS needs no restart", [](ModemItems& m) { m.nv["5596"] = "0001"; }, check_gps_ldm, 2,
         "at+nvrw=1,5596,\"0000\"\r\n"},
        {"counterpart", [](ModemItems&) {}, enable_ps, 1, "at+nvrw=1,850,\"0002\"\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh items and a fresh modem for each case, so that the write counts start at zero and
        // a spoiled item does not reach the next case.
        auto m = std::make_shared<ModemItems>();
        c.spoil(*m);
        AtPeer modem(box.path("/dev/smd7"), nv_modem(m));
        EXPECT_EQ(c.check(), c.result);
        EXPECT_EQ(modem.count(c.write), 1u);
        // Together with the line above this shows that the expected write was the sole one, so no
        // other item was touched.
        EXPECT_EQ(writes(modem), 1u);
        EXPECT_EQ(c.check(), 2) << "the item now reads right";
    }
}

TEST_F(NvLink, ModemThatIgnoresWritesIsAskedThreeTimes) {
    items->nv["850"] = "0002";
    items->accept_writes = false;
    AtPeer modem(box.path("/dev/smd7"), nv_modem(items));
    // The result is 1 although the value did not take, so 1 does not prove that the item is right
    // now.
    EXPECT_EQ(check_ps(), 1);
    EXPECT_EQ(modem.count("at+nvrw=1,850,\"0001\"\r\n"), 3u);
    // Four reads go with three writes: the first look, and one reading back after each write.
    EXPECT_EQ(modem.count("at+nvrw=0,850\r\n"), 4u);
}

TEST_F(NvLink, UnreadableItemIsSkipped) {
    // The bare OK reply is 6 characters long. That is too short for check_ps, which gives up with
    // 0, but long enough for check_nvburs, which takes the missing marker as a mode to be
    // corrected.
    AtPeer modem(box.path("/dev/smd7"), [](const std::string&) { return std::vector<AtPeer::Chunk>{{"\r\nOK\r\n", 0ms}}; });
    EXPECT_EQ(check_ps(), 0) << "a reply of 15 characters or fewer";
    EXPECT_EQ(check_nvburs(), 1) << "a reply longer than 5 characters without the marker";
    // From here on the modem says nothing, and then check_nvburs gives 0 as well.
    modem.set_script([](const std::string&) { return std::vector<AtPeer::Chunk>{}; });
    EXPECT_EQ(check_data_qos(), 0);
    EXPECT_EQ(check_cgdcont(), 0);
    EXPECT_EQ(check_nvburs(), 0);
    // Only item writes are ruled out here. at+nvburs=0 is left out of the count, because
    // check_nvburs did ask for a correction above.
    const auto cmds = modem.commands();
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string& c) { return c.starts_with("at+nvrw=1") || c.starts_with("at+efsrw=1"); }),
              0);
}

TEST_F(NvLink, BurstModeIsSwitchedOff) {
    items->nvburs = 1;
    AtPeer modem(box.path("/dev/smd7"), nv_modem(items));
    EXPECT_EQ(check_nvburs(), 1);
    EXPECT_EQ(modem.count("at+nvburs=0\r\n"), 1u);
    // The script set its mode to 0 on the command, so the second look finds nothing to do.
    EXPECT_EQ(check_nvburs(), 2);
}

TEST_F(NvLink, ContextNamedTwiceDeletesTheNextContext) {
    // Context 1 is listed twice, yet the command names 2, the number after it. The thread tests
    // expect the same at+cgdcont=2 for {1, 1}, where no context 2 is listed.
    items->contexts = {1, 1, 2};
    AtPeer modem(box.path("/dev/smd7"), nv_modem(items));
    EXPECT_EQ(check_cgdcont(), 1);
    EXPECT_EQ(modem.count("at+cgdcont=2\r\n"), 1u);
}

TEST_F(NvLink, GeneralFormsReadCompareAndWrite) {
    // Neither item is among the defaults; the general forms take the item and the wanted value
    // from the caller.
    items->nv["6828"] = "0000";
    items->efs["/nv/item_files/modem/test"] = "07";
    AtPeer modem(box.path("/dev/smd7"), nv_modem(items));
    EXPECT_EQ(check_nv_common("850", "0001"), 2);
    EXPECT_EQ(check_nv_common("6828", "0003"), 1);
    EXPECT_EQ(modem.count("at+nvrw=1,6828,\"0003\"\r\n"), 1u);
    EXPECT_EQ(check_efs_common("/nv/item_files/modem/test", "09"), 1);
    EXPECT_EQ(modem.count("at+efsrw=1,0,\"/nv/item_files/modem/test\",\"09\"\r\n"), 1u);
    // Refused after three tries, check_nv_common gives 0, where check_ps gives 1 for the same
    // behaviour of the modem. A caller cannot read the two results alike.
    items->refuse_writes();
    EXPECT_EQ(check_nv_common("6828", "0005"), 0);
    EXPECT_EQ(modem.count("at+nvrw=1,6828,\"0005\"\r\n"), 3u);
}

TEST_F(NvLink, FactoryItemsReadTheir27thCharacter) {
    AtPeer modem(box.path("/dev/smd7"), nv_modem(items));
    // A flag of '1' passes and so does 'F' below; '0' and other characters fail. The defaults give
    // one PCBA test a '1' and the other a '0'.
    EXPECT_EQ(check_lte_calibration(), 1);
    EXPECT_EQ(check_PCBA_test1(), 1);
    EXPECT_EQ(check_PCBA_test2(), 0);
    items->set_nv_item("50003", "F");
    EXPECT_EQ(check_lte_calibration(), 1);
    items->set_nv_item("50003", "0");
    EXPECT_EQ(check_lte_calibration(), 0);
    // The values 1, F and 0 took one read each, which makes 3. The 7 below is read three times and
    // brings the count to 6.
    EXPECT_EQ(modem.count("at+nvrw=0,50003\r\n"), 3u) << "a '0' is final";
    items->set_nv_item("50003", "7");
    EXPECT_EQ(check_lte_calibration(), 0);
    EXPECT_EQ(modem.count("at+nvrw=0,50003\r\n"), 6u) << "anything else is tried three times";
}

// ---- the check thread ---------------------------------------------------------------------------

TEST_F(NvLink, ThreadPassesARightBoxWithReadsOnly) {
    AtPeer modem(box.path("/dev/smd7"), nv_modem(items));
    ChildResult r = run_check_thread(modem);
    // WEXITSTATUS has a meaning only for a child that exited by itself, so that is settled first.
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("check  NV success, don't need reboot system."), std::string::npos) << r.output;
    EXPECT_EQ(writes(modem), 0u);
    EXPECT_EQ(modem.count("at+nvrw=0,850\r\n"), 1u);
}

TEST_F(NvLink, ThreadWithCheckNvOffReadsOnlyTheFirstThreeItems) {
    box.write("/iot/conf/iot.ini", "[IotCfg]\nchecknv=0\n");
    // The settings are loaded before the child is started, so its check thread finds the flag
    // already at 0.
    ASSERT_EQ(init_iotconfig(), 1);
    AtPeer modem(box.path("/dev/smd7"), nv_modem(items));
    ChildResult r = run_check_thread(modem);
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("check NV Flag zero, don't need check NV."), std::string::npos) << r.output;
    // Comparing the whole list fixes the order too: burst mode, context list, then 5596, and
    // nothing after that.
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"at+nvburs=2\r\n", "at+cgdcont?\r\n", "at+nvrw=0,5596\r\n"}));
}

TEST_F(NvLink, ThreadRebootsOnceAfterARewrite) {
    items->efs[kIms] = "01";
    items->nv["5596"] = "0001";  // rewritten too, but never a reason to reboot
    AtPeer modem(box.path("/dev/smd7"), nv_modem(items));
    ChildResult r = run_check_thread(modem);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), platform::kExitReboot) << r.output;
    EXPECT_NE(r.output.find("set NV reboot system."), std::string::npos) << r.output;
    // The modem runs in the test's process, so it keeps what the child wrote before its reboot.
    EXPECT_EQ(items->efs_item(kIms), "00");
    EXPECT_EQ(items->nv_item("5596"), "0000");

    // The next start finds everything right.
    const size_t before = modem.commands().size();
    // The same modem serves the second run, so its command list goes on growing; only the part
    // after the first run is searched for writes.
    ChildResult again = run_check_thread(modem);
    EXPECT_EQ(WEXITSTATUS(again.status), 0) << again.output;
    const auto cmds = modem.commands();
    EXPECT_TRUE(std::none_of(cmds.begin() + static_cast<long>(before), cmds.end(), is_write));
}

TEST_F(NvLink, ThreadRebootsRightAfterAContextCorrection) {
    // Two faults at once: the context correction calls for its reboot before 850 is looked at, so
    // the wrong 0002 must still be there afterwards.
    items->contexts = {1, 1};
    items->nv["850"] = "0002";
    AtPeer modem(box.path("/dev/smd7"), nv_modem(items));
    ChildResult r = run_check_thread(modem);
    EXPECT_EQ(WEXITSTATUS(r.status), platform::kExitReboot) << r.output;
    EXPECT_NE(r.output.find("check_cgdcont ----check failed,call [at+cgdcont=2\r\n]---"), std::string::npos) << r.output;
    EXPECT_EQ(modem.count("at+nvrw=0,850\r\n"), 0u) << "the later items wait for the next start";
    EXPECT_EQ(items->nv_item("850"), "0002");
}

// A modem that echoes, and answers the first context-list query only after the box's 2 s wait: the
// echo alone is no list, so the box asks again and still reboots for the correction before it looks
// at any other item.
TEST_F(NvLink, AContextListAnsweredLateIsAskedAgainBeforeTheOtherItems) {
    items->contexts = {1, 1};
    items->nv["850"] = "0002";
    // The script may be copied, and the copies have to share one flag; a bool captured by value
    // would give each copy its own first query.
    auto late = std::make_shared<bool>(true);
    AtPeer::Script items_modem = nv_modem(items);
    AtPeer modem(box.path("/dev/smd7"), [items_modem, late](const std::string& cmd) {
        std::vector<AtPeer::Chunk> chunks = items_modem(cmd);
        // 300 ms of host time are 6 device seconds at this scale.
        if (cmd == "at+cgdcont?\r\n" && std::exchange(*late, false)) chunks.back().delay = 300ms;
        // The echo goes out at once and the delayed answer follows it, so in its first wait the
        // box receives its own command and nothing else.
        chunks.insert(chunks.begin(), {cmd, 0ms});
        return chunks;
    });
    ChildResult r = run_check_thread(modem);
    EXPECT_EQ(WEXITSTATUS(r.status), platform::kExitReboot) << r.output;
    // This text would mean that the echo had been taken for a list in order.
    EXPECT_EQ(r.output.find("check list success"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("check_cgdcont ----check failed,call [at+cgdcont=2\r\n]---"), std::string::npos) << r.output;
    EXPECT_EQ(modem.count("at+nvrw=0,850\r\n"), 0u) << r.output;
    EXPECT_EQ(items->nv_item("850"), "0002");
}

}  // namespace
