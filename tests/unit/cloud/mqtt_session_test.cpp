// The MQTT session against a real mosquitto: connect, subscriptions, publishing only while
// subscribed, and the supervision policy through lost brokers, refused logins and refused
// subscriptions.
#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "serial/bus_frame.h"
#include "cloud/mqtt_handle.h"
#include "cloud/zirko_records.h"
#include "cloud_world.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "service/iot_common.h"

namespace {

using namespace std::chrono_literals;
using velora_test::CloudBroker;
using velora_test::eventually;
using velora_test::kTestImei;

// The rest of the box as the session sees it.
struct World {
    std::atomic<int> mode{0};
    std::atomic<int> data_call{1};
    std::atomic<bool> has_imei{true};
    std::atomic<bool> refuse_subscribe_calls{false};
    std::atomic<int> subscribe_calls{0};
    std::atomic<int> connects{0};
    std::mutex m;
    std::vector<std::string> lte_actions;
    std::vector<std::pair<std::string, std::string>> received;

    void note(const char* action) {
        std::lock_guard lock(m);
        lte_actions.push_back(action);
    }
    std::vector<std::string> actions() {
        std::lock_guard lock(m);
        return lte_actions;
    }
    std::vector<std::pair<std::string, std::string>> messages() {
        std::lock_guard lock(m);
        return received;
    }
};
World world;

int fake_imei(char* out) {
    if (!world.has_imei) return 0;
    strcpy(out, kTestImei);
    return static_cast<int>(strlen(kTestImei));
}

// The client library refuses a subscribe call only when it has lost its connection; the gate
// stands in for that.
int subscribe_gate(const char*) {
    ++world.subscribe_calls;
    return world.refuse_subscribe_calls ? MQTTASYNC_DISCONNECTED : 0;
}
int fake_mode() { return world.mode; }
int fake_data_call() { return world.data_call; }
int fake_wan() { return 1; }
int fake_release() {
    world.note("release_lte");
    return 1;
}
int fake_airplane_on() {
    world.note("airplane_on");
    return 0;
}
int fake_airplane_off() {
    world.note("airplane_off");
    return 0;
}
constexpr mqtt_link_t kLink{fake_imei, fake_mode, fake_data_call, fake_wan, fake_release, fake_airplane_on, fake_airplane_off};

int counting_connect(const mqtt_conf* conf) {
    ++world.connects;
    return opencpu_mqtt_connect(conf);
}
void on_message(const char* topic, const void* payload, int len) {
    std::lock_guard lock(world.m);
    world.received.emplace_back(topic, std::string(static_cast<const char*>(payload), static_cast<size_t>(len)));
}

// Only the session's slots; everything else stays empty.
iot_dev_t session_table() {
    iot_dev_t t{};
    t.mqtt_connect = counting_connect;
    t.mqtt_pub = opencpu_mqtt_pub;
    t.mqtt_post = opencpu_mqtt_post;
    t.mqtt_recv_register = opencpu_mqtt_recv_register;
    return t;
}
const iot_dev_t kTable = session_table();

const std::string kTidyTopic = make_topic(TopicKind::TIDY_DATA, kTestImei);

int post_tidy() { return dev_mqtt_post(kTidyTopic.c_str(), "0406", 4); }

class MqttSession : public ::testing::Test {
protected:
    void start(CloudBroker::Options options = {}, std::optional<std::string> pass = std::nullopt) {
        options.kind = velora_test::BrokerKind::mosquitto;  // the checks read mosquitto's log of the session
        broker_.emplace(sb_.root() + "/broker", std::move(options));
        ASSERT_TRUE(broker_->ready());
        sb_.write("/iot/conf/iot.ini", broker_->settings(pass));
        ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
        platform::clock::reset_for_test(100, time(nullptr));  // the airplane toggle's 7 s pass quickly
        set_mqtt_link(&kLink);
        dev_opencpu_register(&kTable);
        dev_mqtt_recv_register(on_message);
        init_mqtt();
    }

    // One supervision pass; when it started a client, waits for the outcome of that connect.
    int pass() {
        const int before = world.connects;
        const int rc = check_mqtt_connected();
        if (world.connects != before && world.has_imei)
            eventually([] { return get_mqtt_connected() == 1 || get_mqtt_counters().force_redial == 1; }, 8s);
        return rc;
    }

    bool wait_session() {
        return eventually([] { return get_mqtt_connected() == 1; }, 8s);
    }

    velora_test::Sandbox sb_;
    std::optional<CloudBroker> broker_;
};

}  // namespace

TEST_F(MqttSession, ConnectsWithImeiSubscribesFourAndPublishesOnlyWhileSubscribed) {
    start();
    testing::internal::CaptureStdout();
    velora_test::Process watcher({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()), "-u",
                                  broker_->user(), "-P", broker_->pass(), "-v", "-t", "zq/ebike/devices/+/tidy/data/"});
    ASSERT_TRUE(broker_->wait_log("u'velora'", 5s));

    EXPECT_EQ(post_tidy(), 0);  // not subscribed yet: dropped
    EXPECT_EQ(pass(), -1);      // the first pass connects at once
    EXPECT_EQ(world.connects, 1);
    ASSERT_TRUE(wait_session());
    EXPECT_TRUE(broker_->wait_log(std::string("as ") + kTestImei + " (p2, c1, k300, u'velora')", 5s));
    for (auto kind : {TopicKind::EXTRA_DATA_REQUEST, TopicKind::CMD_REQUEST, TopicKind::OTA_REQUEST,
                      TopicKind::BATTERY_REQUEST}) {
        const std::string filter = make_topic(kind, kTestImei, "+");
        EXPECT_TRUE(broker_->wait_log(std::string(kTestImei) + " 0 " + filter, 5s)) << filter;
        std::string topic = make_topic(kind, kTestImei, "req7");
        ASSERT_TRUE(broker_->publish(topic, "00AA"));
        EXPECT_TRUE(eventually(
            [&] {
                for (const auto& [t, p] : world.messages())
                    if (t == topic && p == "00AA") return true;
                return false;
            },
            5s))
            << topic;
    }

    EXPECT_EQ(check_mqtt_connected(), 0);
    EXPECT_EQ(get_mqtt_counters().failed_count, 0);
    EXPECT_EQ(post_tidy(), 1);
    EXPECT_TRUE(watcher.wait_for(kTidyTopic + " 0406", 5s));
    EXPECT_EQ(watcher.count("0406"), 1u);  // the early post never left the device

    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("ClientID_Buf: ") + kTestImei), std::string::npos);
    EXPECT_EQ(out.find(broker_->pass()), std::string::npos) << "the password was printed";
}

TEST_F(MqttSession, LostBrokerIsRedialledAndTheLinkCycledAfterFiveReconnects) {
    start();
    pass();
    ASSERT_TRUE(wait_session());
    EXPECT_EQ(check_mqtt_connected(), 0);  // a healthy pass clears the counters
    EXPECT_EQ(get_mqtt_counters().retry_count, 0);

    broker_->stop();
    ASSERT_TRUE(eventually([] { return get_mqtt_counters().force_redial == 1; }, 5s));
    EXPECT_EQ(get_mqtt_subscribel(), 0);
    EXPECT_EQ(post_tidy(), 0);

    // Each failed connect asks for a redial at the next pass; the fifth reconnect cycles the link.
    const int before = world.connects;
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(pass(), -1);
        EXPECT_EQ(world.connects, before + i);
        EXPECT_EQ(post_tidy(), 0);
        if (i < 5) {
            EXPECT_TRUE(world.actions().empty()) << "after reconnect " << i;
        }
    }
    EXPECT_EQ(world.actions(), (std::vector<std::string>{"release_lte", "airplane_on", "airplane_off"}));
    EXPECT_EQ(get_mqtt_counters().retry_count, 0);

    ASSERT_TRUE(broker_->start());
    EXPECT_EQ(pass(), -1);  // the failure of the last connect asked for this redial
    ASSERT_TRUE(wait_session());
    EXPECT_EQ(check_mqtt_connected(), 0);
    EXPECT_EQ(post_tidy(), 1);
}

TEST_F(MqttSession, RefusedLoginReconnectsEveryPassAndCyclesTheLink) {
    start({}, std::string("wrong-password"));
    std::vector<int> retries;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(pass(), -1);
        retries.push_back(get_mqtt_counters().retry_count);
    }
    EXPECT_EQ(retries, (std::vector<int>{1, 2, 3, 4, 0, 1}));
    EXPECT_EQ(world.connects, 6);
    EXPECT_EQ(world.actions(), (std::vector<std::string>{"release_lte", "airplane_on", "airplane_off"}));
    EXPECT_EQ(get_mqtt_connected(), 0);
    EXPECT_GE(broker_->count("not authorised"), 6u);
}

// Whichever topic the broker refuses, the later grants do not hide it: the session never counts as
// subscribed and the next pass reconnects.
class RefusedSubscription : public MqttSession, public ::testing::WithParamInterface<TopicKind> {};

TEST_P(RefusedSubscription, ReconnectsOnTheNextPass) {
    const TopicKind refused = GetParam();
    CloudBroker::Options options;
    options.refused_subscriptions = {make_topic(refused, kTestImei, "+")};
    start(options);
    pass();
    if (refused != TopicKind::BATTERY_REQUEST) {
        // Every answer has arrived once a message on the last topic does: the broker answered the
        // subscriptions in order, before it took the message.
        const std::string last = make_topic(TopicKind::BATTERY_REQUEST, kTestImei, "+");
        ASSERT_TRUE(broker_->wait_log(std::string(kTestImei) + " 0 " + last, 8s));
        const std::string probe = make_topic(TopicKind::BATTERY_REQUEST, kTestImei, "probe");
        ASSERT_TRUE(broker_->publish(probe, "00"));
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& [t, p] : world.messages())
                    if (t == probe) return true;
                return false;
            },
            8s));
    }
    ASSERT_TRUE(eventually([] { return get_mqtt_counters().force_redial == 1; }, 8s));
    EXPECT_EQ(get_mqtt_subscribel(), 0);
    EXPECT_EQ(get_mqtt_connected(), 0);
    EXPECT_EQ(post_tidy(), 0);
    pass();
    EXPECT_EQ(world.connects, 2);
    EXPECT_EQ(get_mqtt_counters().retry_count, 2);
}

INSTANTIATE_TEST_SUITE_P(EachTopic, RefusedSubscription,
                         ::testing::Values(TopicKind::EXTRA_DATA_REQUEST, TopicKind::CMD_REQUEST,
                                           TopicKind::OTA_REQUEST, TopicKind::BATTERY_REQUEST),
                         [](const auto& info) -> std::string {
                             switch (info.param) {
                                 case TopicKind::EXTRA_DATA_REQUEST: return "ExtraData";
                                 case TopicKind::CMD_REQUEST: return "Cmd";
                                 case TopicKind::OTA_REQUEST: return "Ota";
                                 default: return "Battery";
                             }
                         });

// The connect callback retries a subscribe call that fails, sleeping between calls; the client may
// be destroyed meanwhile, and the callback must then leave it alone (under ASan a late call on the
// destroyed client is a use after free).
TEST_F(MqttSession, AClientFreedWhileItsSubscriptionsAreRetriedIsNotUsedAgain) {
    start();
    platform::clock::reset_for_test(1, time(nullptr));  // one real second between the calls
    set_mqtt_subscribe_gate(subscribe_gate);
    world.refuse_subscribe_calls = true;
    check_mqtt_connected();
    ASSERT_EQ(world.connects, 1);
    ASSERT_TRUE(eventually([] { return world.subscribe_calls >= 1; }, 8s));
    free_mqtt();
    // From here on a call would reach the client library, with the destroyed client.
    const int calls_before_free = world.subscribe_calls;
    world.refuse_subscribe_calls = false;
    EXPECT_TRUE(eventually([] { return get_mqtt_counters().subscribing == 0; }, 5s));
    EXPECT_EQ(world.subscribe_calls, calls_before_free);
    EXPECT_EQ(get_mqtt_subscribel(), 0);
    EXPECT_EQ(get_mqtt_counters().force_redial, 0);  // the callback of a destroyed client changes nothing

    // The supervision connects anew once its counter has run up.
    for (int i = 0; i < 7 && world.connects < 2; ++i) pass();
    EXPECT_EQ(world.connects, 2);
    EXPECT_TRUE(wait_session());
    EXPECT_EQ(world.subscribe_calls, calls_before_free + 4);
    set_mqtt_subscribe_gate(nullptr);
}

// The connect callback runs on the client library's thread with the library's lock held. A thread
// that holds the session lock while it asks the library something (the is-connected test of the
// report loops, a publish) waits for that callback; the callback never takes the session lock, so
// it subscribes on the same connect: no give-up and no second connect.
TEST_F(MqttSession, ACallerAskingTheLibraryUnderTheSessionLockDoesNotStallTheSubscribe) {
    start();
    const velora_test::ChildResult r = velora_test::run_in_child(
        [this] {
            auto end = [](int code) {
                fflush(nullptr);
                _exit(code);
            };
            MQTTAsync other = nullptr;  // any client: the library's lock is one for all of them
            if (MQTTAsync_create(&other, "tcp://127.0.0.1:1", "other", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
                MQTTASYNC_SUCCESS)
                end(2);
            check_mqtt_connected();  // the first pass connects
            mqtt_lock();
            if (!eventually([] { return get_mqtt_counters().subscribing > 0 || get_mqtt_subscribel() == 1; }, 8s))
                end(3);
            MQTTAsync_isConnected(other);
            // The subscriptions are granted while this thread still holds the session lock.
            const bool granted = eventually([] { return get_mqtt_subscribel() == 1; }, 8s);
            mqtt_unlock();
            if (!granted) end(4);
            if (get_mqtt_counters().force_redial != 0) end(5);
            end(world.connects == 1 && wait_session() ? 0 : 6);
        },
        30);
    ASSERT_TRUE(WIFEXITED(r.status)) << "stalled\n" << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
}

// Tearing down a live session sends what the client still had queued: destroying the client at
// once dropped those messages, and the client library never freed them (seen as leaks in the soak).
TEST_F(MqttSession, FreeingALiveSessionSendsItsQueuedMessagesFirst) {
    start();
    velora_test::Process watcher({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()), "-u",
                                  broker_->user(), "-P", broker_->pass(), "-t", "zq/ebike/devices/+/tidy/data/"});
    ASSERT_TRUE(broker_->wait_log("u'velora'", 5s));
    constexpr int kMessages = 300;
    const velora_test::ChildResult r = velora_test::run_in_child(
        [this] {
            auto end = [](int code) {
                fflush(nullptr);
                _exit(code);
            };
            pass();
            if (!wait_session()) end(2);
            for (int i = 0; i < kMessages; ++i)
                if (post_tidy() != 1) end(3);
            free_mqtt();
            end(0);
        },
        30);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_TRUE(eventually([&] { return watcher.count("0406") == kMessages; }, 5s)) << watcher.count("0406");
}

// ---- broker change on trial ---------------------------------------------------------------------

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string setting(const char* key) {
    std::array<char, 128> out{};
    iniGetString(kSettingsSection, key, out.data(), static_cast<int>(out.size()), "<absent>");
    return out.data();
}

}  // namespace

// A change to a broker nobody answers on gets its connects, then the box goes back to the broker it
// had, keeps it, and says so once it is online there.
TEST_F(MqttSession, AChangeToADeadBrokerGoesBackToTheOldOneAfterItsConnects) {
    start();
    const std::string live = std::to_string(broker_->port());
    const int dead = velora_test::free_port();
    ASSERT_EQ(set_broker_trial_connects(3), 1);
    ASSERT_EQ(set_mqtt_broker("127.0.0.1", dead, nullptr, nullptr, BrokerChange::ON_TRIAL), 1);
    testing::internal::CaptureStdout();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(pass(), -1);
        EXPECT_EQ(get_mqtt_connected(), 0) << "connect " << i << " went to the dead broker";
        EXPECT_EQ(setting("MqttPort"), std::to_string(dead));
    }
    EXPECT_EQ(pass(), -1);  // the fourth goes back
    EXPECT_EQ(setting("MqttPort"), live);
    EXPECT_EQ(setting("MqttFallbackHost"), "<absent>");
    ASSERT_TRUE(wait_session());
    EXPECT_EQ(check_mqtt_connected(), 0);
    EXPECT_EQ(check_mqtt_connected(), 0);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string back = "online again on 127.0.0.1:" + live + ": the change to 127.0.0.1:" + std::to_string(dead) +
                             " could not be used";
    EXPECT_EQ(occurrences(out, back), 1u) << out;
    EXPECT_TRUE(world.actions().empty()) << "back online before the link was cycled";
}

// Attempts the box gave up on before the broker ended them say nothing about the broker: a
// broker that takes the connection and has not answered yet is not left for them.
TEST_F(MqttSession, AttemptsCutShortBeforeTheyEndDoNotCount) {
    start();
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(silent, 16), 0);  // the kernel takes connections; nobody ever answers
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    ASSERT_EQ(set_broker_trial_connects(1), 1);
    ASSERT_EQ(set_mqtt_broker("127.0.0.1", port, nullptr, nullptr, BrokerChange::ON_TRIAL), 1);
    // Every seventh pass reconnects, well inside the library's 3-second connect time-out.
    for (int i = 0; i < 4 * 7; ++i) check_mqtt_connected();
    EXPECT_GE(world.connects, 4);
    EXPECT_EQ(setting("MqttPort"), std::to_string(port));
    EXPECT_EQ(setting("MqttFallbackPort"), std::to_string(broker_->port()));
    close(silent);
}

// A change whose broker answers is kept once the box is online there.
TEST_F(MqttSession, AChangeThatReachesItsBrokerIsKept) {
    start();
    CloudBroker second(sb_.root() + "/broker2", CloudBroker::Options{.kind = velora_test::BrokerKind::mosquitto});
    ASSERT_TRUE(second.ready());
    ASSERT_EQ(set_mqtt_broker("127.0.0.1", second.port(), nullptr, nullptr, BrokerChange::ON_TRIAL), 1);
    EXPECT_EQ(setting("MqttFallbackPort"), std::to_string(broker_->port()));
    EXPECT_EQ(pass(), -1);
    ASSERT_TRUE(wait_session());
    EXPECT_TRUE(second.wait_log(std::string("as ") + kTestImei, 5s));
    EXPECT_EQ(check_mqtt_connected(), 0);
    EXPECT_EQ(setting("MqttPort"), std::to_string(second.port()));
    EXPECT_EQ(setting("MqttFallbackHost"), "<absent>");
    EXPECT_EQ(setting("MqttFallbackUserPass"), "<absent>");
}

// What a change keeps to go back to: the broker the box had, whole, and only when there is one and
// the change changes it; a second change while the first is on trial keeps the first fallback.
TEST(BrokerTrial, AChangeKeepsTheBrokerTheBoxHad) {
    const std::string had = "[IotCfg]\nMqttHost=old.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n";
    const std::string fallback = "MqttFallbackHost=old.example\nMqttFallbackPort=1883\nMqttFallbackUserName=u\nMqttFallbackUserPass=p\n";
    struct Case {
        const char* name;
        std::string before;
        std::function<int()> change;
        std::string after;
    };
    const Case cases[] = {
        {"a new broker", had, [] { return set_mqtt_broker("new.example", 8883, nullptr, nullptr, BrokerChange::ON_TRIAL); },
         "[IotCfg]\nMqttHost=new.example\nMqttPort=8883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n" + fallback},
        {"a new account only", had, [] { return set_mqtt_broker("old.example", 1883, "v", "q", BrokerChange::ON_TRIAL); },
         "[IotCfg]\nMqttHost=old.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=v\nMqttUserPass=q\n" + fallback},
        {"the same broker", had, [] { return set_mqtt_broker("old.example", 1883, "u", "p", BrokerChange::ON_TRIAL); }, had},
        {"a plain change", had, [] { return set_mqtt_broker("new.example", 8883, nullptr, nullptr); },
         "[IotCfg]\nMqttHost=new.example\nMqttPort=8883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n"},
        {"no whole record to go back to", "[IotCfg]\nMqttHost=old.example\nMqttPort=1883\n",
         [] { return set_broker_address("new.example", 8883, false, BrokerChange::ON_TRIAL); },
         "[IotCfg]\nMqttHost=new.example\nMqttPort=8883\n"},
        {"the official pair too", had + "MqttOfficialHost=off.example\nMqttOfficialPort=1884\n",
         [] { return set_broker_address("new.example", 8883, true, BrokerChange::ON_TRIAL); },
         "[IotCfg]\nMqttHost=new.example\nMqttPort=8883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n"
         "MqttOfficialHost=new.example\nMqttOfficialPort=8883\n" + fallback +
         "MqttFallbackOfficialHost=off.example\nMqttFallbackOfficialPort=1884\n"},
        {"a second change on trial", "[IotCfg]\nMqttHost=new.example\nMqttPort=8883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n" + fallback,
         [] { return set_mqtt_broker("third.example", 1885, nullptr, nullptr, BrokerChange::ON_TRIAL); },
         "[IotCfg]\nMqttHost=third.example\nMqttPort=1885\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n" + fallback},
    };
    velora_test::Sandbox sb;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sb.write("/iot/conf/iot.ini", c.before);
        ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
        EXPECT_EQ(c.change(), 1);
        EXPECT_EQ(sb.read("/iot/conf/iot.ini"), c.after);
    }
    // Going back restores every kept key and drops the fallback, in one replacement.
    ASSERT_EQ(revert_broker_on_trial(), 1);
    EXPECT_EQ(sb.read("/iot/conf/iot.ini"), had);
    EXPECT_EQ(revert_broker_on_trial(), 0);
    EXPECT_EQ(keep_broker_on_trial(), 0);
}

TEST(BrokerTrial, TheBoundIsASettingOfOneToSixtyConnects) {
    struct Case {
        const char* stored;  // nullptr: absent
        int reads;
    };
    const Case cases[] = {{nullptr, 4}, {"7", 7}, {"0", 1}, {"-3", 1}, {"61", 60}, {"abc", 1}};
    velora_test::Sandbox sb;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        sb.write("/iot/conf/iot.ini", std::string("[IotCfg]\n") + (c.stored ? std::string("BrokerTrialConnects=") + c.stored + "\n" : ""));
        ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
        EXPECT_EQ(get_broker_trial_connects(), c.reads);
    }
    for (const auto& [set, stored] : std::vector<std::pair<int, std::string>>{{5, "5"}, {0, "1"}, {600, "60"}}) {
        EXPECT_EQ(set_broker_trial_connects(set), 1);
        EXPECT_EQ(setting("BrokerTrialConnects"), stored);
    }
}
