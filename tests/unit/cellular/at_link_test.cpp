// The AT exchange over a real pty with a scripted modem on the other end: echo on and off, a
// modem that says nothing, one that stalls after its echo, one that hangs up, and the commands built
// on the exchange.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "cellular/lte_handle.h"
#include "cellular_world.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "sim/raw_pty.h"

using namespace velora_test;
using namespace std::chrono_literals;
using Chunks = std::vector<AtPeer::Chunk>;

namespace {

constexpr double kScale = 10;  // the 2-second wait takes 200 ms

// A modem that answers every command with `answer`, echoing the command first when `echo`.
AtPeer::Script answering(std::string answer, bool echo) {
    return [answer, echo](const std::string& cmd) {
        Chunks out;
        if (echo) out.push_back({cmd, 0ms});
        out.push_back({answer, echo ? 30ms : 0ms});
        return out;
    };
}

class AtLink : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::reset_for_test(kScale, 1700000000); }
    Sandbox box;  // first: the service's paths lie under it
};

TEST_F(AtLink, EchoThenAnswerInASecondChunk) {
    AtPeer modem(box.path("/dev/smd7"), answering("\r\nOK\r\n", true));
    ASSERT_TRUE(modem.ok());
    std::array<char, 320> reply{};
    int n = exec_at("AT+CFUN=1\r\n", reply.data(), static_cast<int>(reply.size()));
    EXPECT_EQ(n, 6) << "the length of the last chunk";
    EXPECT_STREQ(reply.data(), "AT+CFUN=1\r\n\r\nOK\r\n");
    EXPECT_EQ(modem.commands(), std::vector<std::string>{"AT+CFUN=1\r\n"});
}

TEST_F(AtLink, AnswerWithoutEcho) {
    AtPeer modem(box.path("/dev/smd7"), answering("\r\n+CSQ: 23,99\r\n\r\nOK\r\n", false));
    std::array<char, 128> reply{};
    int n = exec_at("AT+CSQ\r\n", reply.data(), 124);
    EXPECT_EQ(n, static_cast<int>(strlen("\r\n+CSQ: 23,99\r\n\r\nOK\r\n")));
    EXPECT_STREQ(reply.data(), "\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
}

TEST_F(AtLink, SilentModemGivesTheBytesWrittenAndAnEmptyReply) {
    AtPeer modem(box.path("/dev/smd7"), [](const std::string&) { return Chunks{}; });
    std::array<char, 320> reply{};
    reply.fill('x');
    EXPECT_EQ(exec_at("AT+CFUN=0\r\n", reply.data(), static_cast<int>(reply.size())), 11);
    EXPECT_STREQ(reply.data(), "");
    EXPECT_EQ(network_set_airplane_on(), -1);
    EXPECT_EQ(modem.count("AT+CFUN=0\r\n"), 2u);
}

TEST_F(AtLink, StallAfterTheEchoEndsWithTheEchoKept) {
    AtPeer modem(box.path("/dev/smd7"), [](const std::string& cmd) { return Chunks{{cmd, 0ms}}; });
    std::array<char, 320> reply{};
    EXPECT_EQ(exec_at("AT+CPIN?\r\n", reply.data(), static_cast<int>(reply.size())), 10);
    EXPECT_STREQ(reply.data(), "AT+CPIN?\r\n");
    EXPECT_EQ(check_modem(), 0);
}

// The signal query is answered 3 device seconds late, after the box's 2 s wait has ended; when the SIM
// query goes out that answer is still waiting on the port, and it is not the SIM's answer.
TEST_F(AtLink, AnAnswerThatCameAfterItsWaitIsNotTakenForTheNextCommands) {
    AtPeer modem(box.path("/dev/smd7"), [](const std::string& cmd) -> Chunks {
        if (cmd == "AT+CSQ\r\n") return {{cmd, 0ms}, {"\r\n+CSQ: 23,99\r\n\r\nOK\r\n", 300ms}};
        return {{cmd, 0ms}, {"\r\n+CPIN: READY\r\n\r\nOK\r\n", 30ms}};
    });
    std::array<char, 320> reply{};
    exec_at("AT+CSQ\r\n", reply.data(), static_cast<int>(reply.size()));
    ASSERT_STREQ(reply.data(), "AT+CSQ\r\n") << "the answer came within the wait";
    // A look at the box's side of the port, without reading: the late answer has arrived.
    UniqueFd look(open(box.path("/dev/smd7").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_GE(look.get(), 0);
    ASSERT_TRUE(eventually([&] {
        pollfd p{look.get(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }, 10s));
    look.reset();

    exec_at("AT+CPIN?\r\n", reply.data(), static_cast<int>(reply.size()));
    EXPECT_STREQ(reply.data(), "AT+CPIN?\r\n\r\n+CPIN: READY\r\n\r\nOK\r\n");
}

TEST_F(AtLink, ReplyIsCutToTheGivenSize) {
    AtPeer modem(box.path("/dev/smd7"), answering(std::string(200, 'A') + "\r\n", false));
    std::array<char, 128> reply{};
    int n = exec_at("AT+CSQ\r\n", reply.data(), 124);
    EXPECT_EQ(n, 123);
    EXPECT_EQ(strlen(reply.data()), 123u);
}

TEST_F(AtLink, NoDeviceOrNoCommandGivesZero) {
    std::array<char, 320> reply{};
    EXPECT_EQ(exec_at("AT\r\n", reply.data(), static_cast<int>(reply.size())), 0) << "no modem linked";
    AtPeer modem(box.path("/dev/smd7"), answering("\r\nOK\r\n", false));
    EXPECT_EQ(exec_at(nullptr, reply.data(), static_cast<int>(reply.size())), 0);
    EXPECT_EQ(exec_at("AT\r\n", nullptr, 10), 0);
    EXPECT_TRUE(modem.commands().empty());
}

TEST_F(AtLink, TimeoutVariantWaitsTheGivenSeconds) {
    // The answer comes 1 s (device) after the echo: a 2 s wait sees it, a 0 s wait does not.
    auto slow = [](const std::string& cmd) {
        return Chunks{{cmd, 0ms}, {"\r\nOK\r\n", std::chrono::milliseconds(static_cast<int>(1000 / kScale))}};
    };
    AtPeer modem(box.path("/dev/smd7"), slow);
    std::array<char, 320> reply{};
    EXPECT_EQ(exec_at_timeout("AT+RESET\r\n", reply.data(), static_cast<int>(reply.size()), 2), 6);
    EXPECT_STREQ(reply.data(), "AT+RESET\r\n\r\nOK\r\n");
    modem.set_script([](const std::string&) { return Chunks{}; });
    EXPECT_EQ(exec_at_timeout("AT+RESET\r\n", reply.data(), static_cast<int>(reply.size()), 1), 10);
    EXPECT_STREQ(reply.data(), "");
}

TEST_F(AtLink, CommandsReadTheirMarkers) {
    AtPeer modem(box.path("/dev/smd7"), [](const std::string& cmd) -> Chunks {
        if (cmd == "AT+CPIN?\r\n") return {{cmd, 0ms}, {"\r\n+CPIN: READY\r\n\r\nOK\r\n", 10ms}};
        if (cmd == "AT+CSQ\r\n") return {{"\r\n+CSQ: 27,99\r\n\r\nOK\r\n", 0ms}};
        if (cmd == "AT+PSRAT\r\n") return {{"\r\n+PSRAT:FDD LTE\r\n\r\nOK\r\n", 0ms}};
        if (cmd == "AT+LCTSN=0,5\r\n") return {{"\r\n+LCTSN:\"NXM9E10000123456\"\r\n\r\nOK\r\n", 0ms}};
        if (cmd.starts_with("AT+CFUN=")) return {{"\r\nOK\r\n", 0ms}};
        return {{"\r\nERROR\r\n", 0ms}};
    });
    EXPECT_EQ(check_modem(), 1);
    uint8_t csq = 0;
    EXPECT_EQ(get_csq(&csq), 2);
    EXPECT_EQ(csq, 27);
    EXPECT_EQ(get_standard(), NET_LTE);
    std::array<char, 32> sn{};
    EXPECT_EQ(get_sn(sn.data()), 16);
    EXPECT_STREQ(sn.data(), "NXM9E10000123456");
    EXPECT_EQ(network_set_airplane_on(), 0);
    EXPECT_EQ(network_set_airplane_off(), 0);
    EXPECT_EQ(modem.count("AT+LCTSN=0,5\r\n"), 1u);
}

// At start-up the radio is turned on unless the modem says it is on: an instance that ended
// inside an airplane toggle leaves it off.
TEST_F(AtLink, TheRadioIsOnAfterStartUpWhateverTheLastInstanceLeft) {
    struct Case {
        const char* name;
        std::string query_answer;  // to "AT+CFUN?"
        int radio;
        int turned_on;
    };
    const Case cases[] = {
        {"on", "\r\n+CFUN: 1\r\n\r\nOK\r\n", 1, 0},
        {"off", "\r\n+CFUN: 0\r\n\r\nOK\r\n", 0, 1},
        {"flight mode", "\r\n+CFUN: 4\r\n\r\nOK\r\n", 0, 1},
        {"an error", "\r\nERROR\r\n", -1, 1},
        {"silence", "", -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AtPeer modem(box.path("/dev/smd7"), [&](const std::string& cmd) -> Chunks {
            if (cmd == "AT+CFUN?\r\n") return c.query_answer.empty() ? Chunks{} : Chunks{{c.query_answer, 0ms}};
            return {{"\r\nOK\r\n", 0ms}};
        });
        ASSERT_TRUE(modem.ok());
        EXPECT_EQ(network_get_radio(), c.radio);
        EXPECT_EQ(network_radio_on_at_start(), c.turned_on);
        EXPECT_EQ(modem.count("AT+CFUN=1\r\n"), static_cast<size_t>(c.turned_on));
        EXPECT_EQ(modem.count("AT+CFUN=0\r\n"), 0u);
    }
}

TEST_F(AtLink, NetworkStandardKeepsItsValueWithoutAnAnswer) {
    AtPeer modem(box.path("/dev/smd7"), answering("\r\n+PSRAT:WCDMA\r\n\r\nOK\r\n", false));
    EXPECT_EQ(load_network_standard(), NET_3G);
    modem.set_script(answering("\r\nOK\r\n", false));  // no PSRAT in the answer
    EXPECT_EQ(load_network_standard(), NET_3G);
    modem.set_script(answering("\r\n+PSRAT:NONE\r\n\r\nOK\r\n", false));
    EXPECT_EQ(load_network_standard(), NET_NONE);
    EXPECT_EQ(get_network_standard(), NET_NONE);
}

TEST_F(AtLink, SerialNumberWithoutItsClosingQuoteIsAskedThreeTimes) {
    AtPeer modem(box.path("/dev/smd7"), answering("\r\n+LCTSN:\"NXM9E1000012345678901234567890123456\r\n\r\nOK\r\n", false));
    std::array<char, 32> sn{};
    EXPECT_EQ(get_sn(sn.data()), 0);
    EXPECT_EQ(modem.count("AT+LCTSN=0,5\r\n"), 3u);
}

TEST_F(AtLink, AModemThatHangsUpMidExchangeCountsAsSilentAndNeverSpins) {
    // The modem's side of the port closes once the command is in: the box's side then polls
    // readable for ever with nothing to read.
    auto pty = sim::open_raw_pty();
    ASSERT_TRUE(pty);
    std::string error;
    ASSERT_TRUE(sim::link_device(pty->link_target, box.path("/dev/smd7"), error)) << error;
    std::thread modem([&] {
        std::string got;
        for (char c = 0; got.find('\n') == std::string::npos;) {
            pollfd p{pty->master.get(), POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0 || read(pty->master.get(), &c, 1) != 1) break;
            got += c;
        }
        pty->master.reset();
    });
    struct Outcome {
        int result;
        std::string reply;
        std::chrono::nanoseconds took, cpu;
    };
    auto exchange = std::async(std::launch::async, [] {
        timespec cpu0{}, cpu1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        const auto t0 = std::chrono::steady_clock::now();
        std::array<char, 320> reply{};
        const int n = exec_at("AT+CSQ\r\n", reply.data(), static_cast<int>(reply.size()));
        const auto took = std::chrono::steady_clock::now() - t0;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        const auto cpu = std::chrono::seconds(cpu1.tv_sec - cpu0.tv_sec) + std::chrono::nanoseconds(cpu1.tv_nsec - cpu0.tv_nsec);
        return Outcome{n, reply.data(), took, cpu};
    });
    modem.join();
    if (exchange.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange never ended on a hung-up port";
        fflush(stdout);
        _exit(1);  // its thread still spins and holds the AT lock
    }
    const Outcome o = exchange.get();
    EXPECT_EQ(o.result, 8) << "as for a silent modem: the bytes written";
    EXPECT_EQ(o.reply, "");
    EXPECT_GE(o.took, platform::clock::host_duration(2000ms)) << "the wait took its time";
    EXPECT_LT(o.cpu, o.took / 10) << "the wait spun";
}

TEST_F(AtLink, CommandsFromManyThreadsNeverInterleave) {
    // Each answer names its command; a reply that carried another command's answer would show.
    AtPeer modem(box.path("/dev/smd7"), [](const std::string& cmd) {
        return Chunks{{cmd, 0ms}, {"\r\n+ECHO:" + cmd.substr(3, cmd.size() - 5) + "\r\nOK\r\n", 2ms}};
    });
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 5; ++i) {
                const std::string tag = "T" + std::to_string(t) + "N" + std::to_string(i);
                std::array<char, 320> reply{};
                exec_at(("AT+" + tag + "\r\n").c_str(), reply.data(), static_cast<int>(reply.size()));
                if (!strstr(reply.data(), ("+ECHO:" + tag + "\r\n").c_str())) ++mismatches;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(modem.commands().size(), 20u);
}

}  // namespace
