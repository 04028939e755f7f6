// A box on a 3-node RabbitMQ cluster behind one balanced address: the node that holds the box's
// session is killed while commands go to the box. The box reconnects through the balancer to a live
// node within its reconnect passes (no cellular re-attach), every command is answered once, and an
// attempt that the cluster acknowledged is lost only while the box had no session anywhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bike_world.h"
#include "cloud_world.h"
#include "ble_world.h"
#include "box_commands.h"
#include "sandbox.h"
#include "world.h"

namespace velora_test {
namespace {

using namespace std::chrono_literals;

constexpr int kCommands = 16;
constexpr int kKillAfter = 4;          // commands answered before the kill
constexpr int kAttemptsPerCommand = 8;  // the cloud side sends a command again when no answer came

// The broker kind for the objects built inside this test; the one asked for outside is restored.
class KindOverride {
public:
    explicit KindOverride(const char* kind) {
        if (const char* was = getenv("VELORA_BROKER_KIND")) was_ = was;
        setenv("VELORA_BROKER_KIND", kind, 1);
    }
    ~KindOverride() {
        if (was_.empty()) unsetenv("VELORA_BROKER_KIND");
        else setenv("VELORA_BROKER_KIND", was_.c_str(), 1);
    }

private:
    std::string was_;
};

bool installed(const char* path) { return std::filesystem::exists(path); }

struct Attempt {
    std::string id;
    bool accepted = false;  // the cluster acknowledged the publish
    bool answered = false;
    std::chrono::steady_clock::time_point sent;
};

// One `velora-cloud cmd echo` to one node's own port, as a cloud back end inside the cluster's network.
Attempt echo(int port, const Broker& broker, const std::string& imei, const std::string& body, const std::string& id) {
    Attempt a;
    a.id = id;
    a.sent = std::chrono::steady_clock::now();
    Completed done = run_program({build_file("velora-cloud"), "cmd", "--device", imei, "--timeout", "4", "--broker",
                                  "127.0.0.1:" + std::to_string(port), "--user", broker.user(), "--pass", broker.pass(),
                                  "--id", id, "echo", body},
                                 {}, 20s);
    a.accepted = done.output.find("publish to") == std::string::npos && done.output.find("cannot") == std::string::npos &&
                 done.output.find("refused") == std::string::npos;
    std::istringstream lines(done.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with('{')) continue;
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("body", "") == body && j.value("id", "") == id) a.answered = true;
    }
    return a;
}

std::string run_tool(BrokerFolder& folder, const std::vector<std::string>& args) {
    std::string out;
    if (!folder.run(args, 60s, &out)) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(BrokerCluster, ABoxMovesToALiveNodeWhenItsNodeIsKilledAndEveryCommandIsAnsweredOnce) {
    // Three Erlang nodes and their boots take about 90 s: run on asking, or with the cluster chosen.
    const char* asked = getenv("VELORA_CLUSTER_TEST");
    if (broker_kind() != BrokerKind::rabbitmq_cluster && !(asked && std::string(asked) == "1"))
        GTEST_SKIP() << "a 90 s test of three RabbitMQ nodes: run it with VELORA_CLUSTER_TEST=1 (or "
                        "VELORA_BROKER_KIND=rabbitmq-cluster)";
    if (!installed("/usr/lib/rabbitmq/bin/rabbitmq-server") || !installed("/usr/sbin/haproxy"))
        GTEST_SKIP() << "needs rabbitmq-server and haproxy: VELORA_BROKER_KIND=rabbitmq-cluster ./velora test installs them";
    const KindOverride kind("rabbitmq-cluster");
    Sandbox box;
    BikeBox world(box, 1.0);
    ASSERT_TRUE(world.broker().ready()) << world.broker().log();
    BrokerFolder& cluster = world.broker().folder();
    ASSERT_EQ(cluster.pids().size(), 4u) << "three nodes and the balancer";
    ASSERT_TRUE(world.sim().ready());
    world.start_service();
    std::string imei;
    ASSERT_TRUE(eventually([&] { return !(imei = box_imei(box)).empty(); }, 30s)) << world.launcher().output().substr(0, 3000);
    ASSERT_TRUE(eventually([&] { return body_of(cloud_cmd(world.broker(), imei, {"echo", "5A"}, 2)) == "5A"; }, 60s))
        << world.launcher().output().substr(0, 4000);

    const std::string node_text = run_tool(cluster, {"world_broker_client_node", cluster.dir(), imei});
    ASSERT_FALSE(node_text.empty()) << "no node holds the box's session";
    const int box_node = std::stoi(node_text);
    const int cloud_node = box_node % 3 + 1;
    const int cloud_port = std::stoi(run_tool(cluster, {"world_broker_node_port", cluster.dir(), std::to_string(cloud_node)}));

    // Every answer the box gives, seen on a node that stays up.
    Process watch({build_file("velora-cloud"), "watch", "--device", imei, "--raw", "--broker",
                   "127.0.0.1:" + std::to_string(cloud_port), "--user", world.broker().user(), "--pass", world.broker().pass()},
                  {{}, {}, box.path("/watch.out")});
    ASSERT_TRUE(watch.wait_for("velora-cloud: watching", 10s)) << watch.output();

    std::vector<Attempt> attempts;
    std::vector<bool> answered(kCommands, false);
    std::chrono::steady_clock::time_point killed_at{};
    size_t connects_before_kill = 0;
    for (int k = 0; k < kCommands; ++k) {
        if (k == kKillAfter) {
            connects_before_kill = world.launcher().count("#service--> ");
            killed_at = std::chrono::steady_clock::now();
            ASSERT_TRUE(cluster.kill_node(box_node)) << cluster.why();
        }
        char body[8];
        snprintf(body, sizeof body, "%04X", 0xC000 + k);
        for (int a = 0; a < kAttemptsPerCommand && !answered[k]; ++a) {
            attempts.push_back(echo(cloud_port, world.broker(), imei, body, "c" + std::to_string(k) + "a" + std::to_string(a)));
            answered[k] = attempts.back().answered;
        }
        ASSERT_TRUE(answered[k]) << "command " << k << " never answered\n" << world.launcher().output().substr(0, 6000);
    }

    // No answer twice: every request id the box answered, once.
    std::map<std::string, int> answers;
    std::istringstream lines(watch.output());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with('{')) continue;
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("id") && j.value("topic", "").find("/cmd/response/") != std::string::npos)
            ++answers[j["id"].get<std::string>()];
    }
    for (const auto& a : attempts) {
        if (a.answered) EXPECT_EQ(answers[a.id], 1) << a.id << " answered " << answers[a.id] << " times";
        else EXPECT_EQ(answers[a.id], 0) << a.id << " was answered after the cloud gave up on it";
    }

    // An acknowledged attempt goes unanswered only before the box had a session again: after the
    // first answer past the kill, none.
    bool back = false;
    int lost_in_gap = 0;
    for (const auto& a : attempts) {
        if (a.sent < killed_at) {
            EXPECT_TRUE(a.answered) << a.id << " before the kill";
            continue;
        }
        if (a.answered) back = true;
        else if (back) ADD_FAILURE() << a.id << " was acknowledged by the cluster and lost with the box online";
        else if (a.accepted) ++lost_in_gap;
    }
    RecordProperty("lost_in_gap", lost_in_gap);

    // The box came back through its reconnect passes, on another node, with no cellular re-attach.
    const std::string after = world.launcher().output();
    EXPECT_EQ(after.find(".release lte"), std::string::npos) << "the cellular link was cycled";
    const size_t reconnects = world.launcher().count("#service--> ") - connects_before_kill;
    EXPECT_GE(reconnects, 1u);
    EXPECT_LE(reconnects, 5u) << "more reconnects than the passes before a re-attach";
    const std::string now_text = run_tool(cluster, {"world_broker_client_node", cluster.dir(), imei});
    ASSERT_FALSE(now_text.empty());
    EXPECT_NE(std::stoi(now_text), box_node);

    // The killed node starts again and rejoins; the box still answers.
    ASSERT_TRUE(cluster.start_node(box_node)) << cluster.why();
    EXPECT_EQ(cluster.pids().size(), 4u);
    EXPECT_EQ(body_of(cloud_cmd(world.broker(), imei, {"echo", "A5"}, 5)), "A5");
}

// The box's account on the chosen broker: its own topics reach a subscriber, another topic never
// does, and a wrong password is refused.
TEST(BrokerAccounts, ReachTheBoxTopicsOnly) {
    Sandbox box;
    CloudBroker broker(box.path("/broker"));
    ASSERT_TRUE(broker.ready()) << broker.log();
    const std::string port = std::to_string(broker.port());
    auto listener = [&](const std::string& topic, const std::string& file) {
        return std::make_unique<Process>(std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-u",
                                                                  broker.user(), "-P", broker.pass(), "-v", "-t", topic},
                                         Process::Options{{}, {}, box.path(file)});
    };
    const std::string mine = "zq/ebike/devices/" + std::string(kTestImei) + "/tidy_data";
    auto inside = listener("zq/ebike/devices/+/tidy_data", "/inside.out");
    auto reply = listener("/iotresp/+", "/reply.out");
    auto outside = listener("elsewhere/+", "/outside.out");
    ASSERT_TRUE(broker.wait_subscribed("zq/ebike/devices/+/tidy_data", 10s));
    ASSERT_TRUE(broker.wait_subscribed("/iotresp/+", 10s));
    EXPECT_TRUE(broker.publish(mine, "0A0B"));
    EXPECT_TRUE(broker.publish("/iotresp/" + std::string(kTestImei), "0C0D"));
    broker.publish("elsewhere/x", "0E0F");  // refused or dropped, as the broker does it
    EXPECT_TRUE(inside->wait_for(mine + " 0A0B", 10s)) << inside->output();
    EXPECT_TRUE(reply->wait_for("/iotresp/" + std::string(kTestImei) + " 0C0D", 10s)) << reply->output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(outside->output().find("0E0F"), std::string::npos) << outside->output();
    EXPECT_EQ(inside->output().find("0E0F"), std::string::npos);

    Completed wrong = run_program({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-u", broker.user(), "-P",
                                   "not-" + broker.pass(), "-q", "1", "-t", mine, "-m", "00"},
                                  {}, 20s);
    EXPECT_NE(wrong.status, 0) << wrong.output;
}

}  // namespace
}  // namespace velora_test
