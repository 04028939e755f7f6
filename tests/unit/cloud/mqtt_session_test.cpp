// The MQTT session against a real mosquitto: connect, subscriptions, publishing only while
// subscribed, and the supervision policy through lost brokers, refused logins and refused
// subscriptions.
#include <gtest/gtest.h>

#include <atomic>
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

TEST_F(MqttSession, RefusedSubscriptionReconnectsOnTheNextPass) {
    CloudBroker::Options options;
    options.refused_subscriptions = {make_topic(TopicKind::BATTERY_REQUEST, kTestImei, "+")};
    start(options);
    pass();
    ASSERT_TRUE(eventually([] { return get_mqtt_counters().force_redial == 1; }, 8s));
    EXPECT_EQ(get_mqtt_connected(), 0);
    EXPECT_EQ(post_tidy(), 0);
    pass();
    EXPECT_EQ(world.connects, 2);
    EXPECT_EQ(get_mqtt_counters().retry_count, 2);
}

TEST_F(MqttSession, WithoutAClientADownSessionRetriesEverySeventhPass) {
    start();
    world.has_imei = false;  // every connect gives up before creating a client
    std::vector<int> reconnect_passes;
    for (int p = 1; p <= 15; ++p) {
        const int before = world.connects;
        EXPECT_EQ(pass(), -1);
        if (world.connects != before) reconnect_passes.push_back(p);
    }
    EXPECT_EQ(reconnect_passes, (std::vector<int>{1, 8, 15}));
    EXPECT_EQ(broker_->count("New client connected"), 0u);
}

TEST_F(MqttSession, FactoryModeAndNoDataCallLeaveTheSessionAlone) {
    start();
    world.mode = static_cast<int>(CommunicationMode::FACTORY);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pass(), -1);
    world.mode = 0;
    world.data_call = 0;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pass(), -1);
    EXPECT_EQ(world.connects, 0);
    EXPECT_EQ(get_mqtt_counters().failed_count, 11);
    world.data_call = 1;
    pass();  // the first pass with a data call connects at once
    EXPECT_EQ(world.connects, 1);
    EXPECT_TRUE(wait_session());
}
