// Time synchronisation against a real NTP server (chronyd on loopback, serving its own clock) and
// against a fake one that can send spoofed, stale, split or malformed replies.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "cellular/lte_handle.h"
#include "cellular_world.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"

using namespace velora_test;
using namespace std::chrono_literals;
using Datagrams = std::vector<FakeTimeServer::Datagram>;

namespace {

// The two times lie 900 million seconds apart, so even the 60 s tolerance used below cannot
// confuse an untouched clock with one that was set.
constexpr time_t kFarPast = 1000000000;  // 2001: the service clock before it is set
constexpr int64_t kServerTime = 1900000000;  // 2030: what the fake server claims

// Uses the numeric address, so that no test against a local server depends on a resolver.
std::string local_server(int port) { return "127.0.0.1:" + std::to_string(port); }

class Sntp : public ::testing::Test {
protected:
    // At scale 1 device seconds are host seconds. Tests that would sit through whole waits reset
    // the clock again with a larger scale.
    void SetUp() override { platform::clock::reset_for_test(1, kFarPast); }
    Sandbox box;
};

TEST_F(Sntp, RealServerSetsTheServiceClockAndLeavesTheHostClockAlone) {
    ChronyServer chrony(box.path("/chrony"));
    ASSERT_TRUE(chrony.ready()) << chrony.log();

    // The steady clock does not follow changes of the system time, so it can tell later how far
    // the host clock should have moved.
    const time_t host_before = time(nullptr);
    const auto steady_before = std::chrono::steady_clock::now();
    // Without this the check after the synchronisation could pass on a service clock that had been
    // right from the start.
    ASSERT_LT(std::llabs(platform::clock::now() - kFarPast), 5);

    EXPECT_EQ(sntp_start(local_server(chrony.port()).c_str(), 0), 1);

    // chronyd serves the host's clock: the service clock is there now, within a second or two.
    EXPECT_LE(std::llabs(platform::clock::now() - time(nullptr)), 2);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - steady_before);
    // If sntp_start set the host clock, time() would have moved by more or less than the steady
    // clock did. One second is allowed because time() is cut to whole seconds.
    EXPECT_LE(std::llabs(time(nullptr) - host_before - elapsed.count()), 1) << "the host clock jumped";
}

TEST_F(Sntp, TimeZoneHoursAreAddedToTheServerTime) {
    FakeTimeServer server([](const std::vector<uint8_t>& req) { return Datagrams{{ntp_reply(req, kServerTime)}}; });
    EXPECT_EQ(sntp_start(local_server(server.port()).c_str(), 8), 1);
    // Eight hours are 28800 s, so the clock has to stand at 1900028800.
    EXPECT_LE(std::llabs(platform::clock::now() - (kServerTime + 8 * 3600)), 1);
}

TEST_F(Sntp, RepliesThatMustNotSetTheClock) {
    // Each answer breaks one rule for a reply and keeps the server's time in it where it sends
    // one, so a clock that moves shows which rule was missed.
    struct Case {
        const char* what;
        FakeTimeServer::Answer answer;
    };
    const Case cases[] = {
        {"spoofed source", [](const std::vector<uint8_t>& req) { return Datagrams{{ntp_reply(req, kServerTime), true}}; }},
        {"wrong originate stamp",
         [](const std::vector<uint8_t>& req) {
             std::vector<uint8_t> r = ntp_reply(req, kServerTime);
             // The originate stamp fills bytes 24 to 31 of an NTP packet. Byte 27 is the last one
             // of its seconds, and flipping one bit there is enough for a mismatch with the
             // request.
             r[27] ^= 0x01;
             return Datagrams{{r}};
         }},
        {"no originate stamp",
         [](const std::vector<uint8_t>&) { return Datagrams{{ntp_reply(std::vector<uint8_t>(48, 0), kServerTime)}}; }},
        {"client echo (mode 3)", [](const std::vector<uint8_t>& req) { return Datagrams{{ntp_reply(req, kServerTime, 3)}}; }},
        {"only 40 bytes",
         [](const std::vector<uint8_t>& req) {
             std::vector<uint8_t> r = ntp_reply(req, kServerTime);
             // The transmit stamp fills bytes 40 to 47, so a packet cut to 40 bytes has lost it.
             r.resize(40);
             return Datagrams{{r}};
         }},
        {"silent", [](const std::vector<uint8_t>&) { return Datagrams{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::clock::reset_for_test(10, kFarPast);  // the three 1 s waits take 0.3 s
        FakeTimeServer server(c.answer);
        EXPECT_EQ(sntp_start(local_server(server.port()).c_str(), 0), 0);
        EXPECT_LT(std::llabs(platform::clock::now() - kFarPast), 60) << "the clock moved";
        // One request was sent for the whole call; the waits that follow do not send it again.
        EXPECT_EQ(server.requests(), 1);
    }
}

TEST_F(Sntp, GenuineReplyAfterASpoofedOneStillWins) {
    FakeTimeServer server([](const std::vector<uint8_t>& req) {
        // The three replies name three different times, so the clock tells which one was taken.
        // This one has the right stamp and the wrong source.
        std::vector<uint8_t> forged = ntp_reply(req, 1500000000);
        std::vector<uint8_t> stale = ntp_reply(req, 1600000000);
        // Changes the last byte of the originate stamp, so this reply comes from the right address
        // but does not fit the request.
        stale[31] = 0x55;
        // The delays put the genuine reply last. Giving up after the first bad packet, or taking
        // it, would both fail the test.
        return Datagrams{{forged, true}, {stale, false, 20ms}, {ntp_reply(req, kServerTime), false, 20ms}};
    });
    EXPECT_EQ(sntp_start(local_server(server.port()).c_str(), 0), 1);
    EXPECT_LE(std::llabs(platform::clock::now() - kServerTime), 1);
}

TEST_F(Sntp, ReplySplitIntoFortyAndEightBytesIsOneReply) {
    FakeTimeServer server([](const std::vector<uint8_t>& req) {
        std::vector<uint8_t> r = ntp_reply(req, kServerTime);
        // The missing 8 bytes come 100 ms later and complete the 48. The 40 byte case above sends
        // the same first part, but nothing follows it.
        return Datagrams{{{r.begin(), r.begin() + 40}}, {{r.begin() + 40, r.end()}, false, 100ms}};
    });
    EXPECT_EQ(sntp_start(local_server(server.port()).c_str(), 0), 1);
    EXPECT_LE(std::llabs(platform::clock::now() - kServerTime), 1);
}

TEST_F(Sntp, UnresolvableOrMalformedServerFailsAtOnce) {
    // The .invalid domain is reserved and does not resolve. This case and the two after it fail
    // before a server is asked.
    EXPECT_EQ(sntp_start("no-such-host.invalid", 0), 0);
    EXPECT_EQ(sntp_start("127.0.0.1:notaport", 0), 0);
    EXPECT_EQ(sntp_start(nullptr, 0), 0);
    EXPECT_LT(std::llabs(platform::clock::now() - kFarPast), 60);
}

TEST_F(Sntp, TimeThreadWorksThroughTheConfiguredServersInOrder) {
    // Only the third server can set the clock. Had it been asked earlier, the thread would have
    // ended without a request to the others, so the counts of one below also prove the order.
    FakeTimeServer silent([](const std::vector<uint8_t>&) { return Datagrams{}; });
    FakeTimeServer liar([](const std::vector<uint8_t>& req) { return Datagrams{{ntp_reply(req, 1500000000), true}}; });
    FakeTimeServer good([](const std::vector<uint8_t>& req) { return Datagrams{{ntp_reply(req, kServerTime)}}; });
    box.write("/iot/conf/iot.ini", "[IotCfg]\nNtpServer1=" + local_server(silent.port()) +
                                       "\nNtpServer2=" + local_server(liar.port()) +
                                       "\nNtpServer3=" + local_server(good.port()) + "\n");
    ASSERT_EQ(init_iotconfig(), 1);
    // Follows init_iotconfig and comes before the thread starts, so the waits for the first two
    // servers run ten times faster.
    platform::clock::reset_for_test(10, kFarPast);

    load_sntp();
    EXPECT_TRUE(eventually([] { return std::llabs(platform::clock::now() - kServerTime) < 60; }, 10s));
    EXPECT_EQ(silent.requests(), 1);
    EXPECT_EQ(liar.requests(), 1);
    EXPECT_EQ(good.requests(), 1);
    // 300 ms of host time are 3 device seconds here, time for a further request to show up if the
    // thread were still running.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(good.requests(), 1) << "the thread ends after its first success";
}

TEST_F(Sntp, TimeThreadStartsAnotherPassWhenNoServerAnswered) {
    // Written by the test while the server reads it from its callback. It is declared before the
    // server, so it outlives it.
    std::atomic<bool> answering{false};
    FakeTimeServer flaky([&answering](const std::vector<uint8_t>& req) {
        return answering ? Datagrams{{ntp_reply(req, kServerTime)}} : Datagrams{};
    });
    std::string ini = "[IotCfg]\n";
    // Each entry names the same server, so a full pass is kNtpServerCount requests and one more
    // can come only from a second pass.
    for (int i = 1; i <= kNtpServerCount; ++i) ini += "NtpServer" + std::to_string(i) + "=" + local_server(flaky.port()) + "\n";
    box.write("/iot/conf/iot.ini", ini);
    ASSERT_EQ(init_iotconfig(), 1);
    platform::clock::reset_for_test(100, kFarPast);

    load_sntp();
    EXPECT_TRUE(eventually([&] { return flaky.requests() >= kNtpServerCount + 1; }, 10s)) << flaky.requests();
    // A wide limit, because at scale 100 a single host second already counts as 100 s on this
    // clock.
    EXPECT_LT(std::llabs(platform::clock::now() - kFarPast), 3600);
    answering = true;
    EXPECT_TRUE(eventually([] { return std::llabs(platform::clock::now() - kServerTime) < 60; }, 10s));
}

TEST(CellularSettings, TimeServersDefaultToPublicOnesAndCanBeReplaced) {
    Sandbox box;
    // The keys count from 1 and get_ntp_server counts from 0, so NtpServer3 is index 2 and
    // NtpServer10 is index 9. The quotes around a value are not part of it.
    box.write("/iot/conf/iot.ini", "[IotCfg]\nNtpServer3=127.0.0.1:10123\nNtpServer10=\"time.example\"\n");
    ASSERT_EQ(init_iotconfig(), 1);
    std::array<char, 64> out{};
    std::vector<std::string> servers;
    for (int i = 0; i < kNtpServerCount; ++i) {
        ASSERT_EQ(get_ntp_server(i, out.data(), static_cast<int>(out.size())), 1);
        servers.emplace_back(out.data());
        // The defaults have to pass the same parser as configured servers, or the time thread
        // could not use them.
        EXPECT_TRUE(parse_ntp_server(out.data()).has_value()) << out.data();
    }
    EXPECT_EQ(servers[2], "127.0.0.1:10123");
    EXPECT_EQ(servers[9], "time.example");
    EXPECT_EQ(servers[0], "pool.ntp.org");
    EXPECT_EQ(servers[4], "162.159.200.1");
    // One past the end and one before the start: both indexes are refused with 0.
    EXPECT_EQ(get_ntp_server(kNtpServerCount, out.data(), static_cast<int>(out.size())), 0);
    EXPECT_EQ(get_ntp_server(-1, out.data(), static_cast<int>(out.size())), 0);
}

TEST(CellularSettings, CdmaAccountIsEmptyUntilProvisioned) {
    Sandbox box;
    box.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\n");
    ASSERT_EQ(init_iotconfig(), 1);
    std::array<char, 64> user{}, pass{};
    // Filled with a character first, so the empty string below proves that the getter wrote a
    // terminator although it found no account.
    user.fill('x');
    EXPECT_EQ(get_cdma_apn_user(user.data(), static_cast<int>(user.size())), 0);
    EXPECT_STREQ(user.data(), "");
    EXPECT_EQ(get_cdma_apn_pass(pass.data(), static_cast<int>(pass.size())), 0);

    // The getters see the new values without another init_iotconfig.
    ASSERT_EQ(iniSetString(kSettingsSection, "CdmaApnUser", "box@operator.example"), 1);
    ASSERT_EQ(iniSetString(kSettingsSection, "CdmaApnPass", "s3cret"), 1);
    EXPECT_EQ(get_cdma_apn_user(user.data(), static_cast<int>(user.size())), 1);
    EXPECT_STREQ(user.data(), "box@operator.example");
    EXPECT_EQ(get_cdma_apn_pass(pass.data(), static_cast<int>(pass.size())), 1);
    EXPECT_STREQ(pass.data(), "s3cret");
}

}  // namespace
