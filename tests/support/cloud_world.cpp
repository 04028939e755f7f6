/*
 * Runs message brokers for tests, either through a BrokerFolder or, for mosquitto with refused
 * subscriptions, as a process configured here. The constructor picks one of the two and starts it,
 * and afterwards folder_ being set tells start and stop which one to act on. Port and folder are
 * fixed at construction, so a broker can be stopped and brought back at the same address. The
 * waits poll the broker's log or query the broker itself, depending on its kind.
 */
#include "cloud_world.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <nlohmann/json.hpp>

#include "sandbox.h"

namespace fs = std::filesystem;

namespace velora_test {
namespace {

constexpr const char* kDynsecPlugin = "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so";

// Counts matches that do not overlap: "aa" in "aaaa" gives 2, since each search resumes after the
// previous match. The needle must not be empty, or the search would never advance.
size_t occurrences(const std::string& haystack, std::string_view needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace

// Without a usable broker kind or a written plugin file, ready_ stays false and nothing is
// started.
CloudBroker::CloudBroker(const std::string& dir, Options options)
    : dir_(dir), options_(std::move(options)), kind_(broker_kind()), port_(free_port()) {
    fs::create_directories(dir_);
    log_path_ = dir_ + "/mosquitto.log";
    if (!broker_kind_error().empty()) return;
    if (kind_ != BrokerKind::mosquitto || options_.refused_subscriptions.empty()) {
        // The box's topics only, as a deployment gives a device account.
        std::vector<std::string> filters{"zq/ebike/devices/#", "/iotresp/#"};
        // The ! marks a denied filter. Only brokers other than mosquitto get such entries, as
        // mosquitto with refusals takes the path further down.
        for (const auto& refused : options_.refused_subscriptions) filters.push_back("!" + refused);
        folder_.emplace(kind_, dir_, port_, std::vector<BrokerAccount>{{options_.user, options_.pass, filters}});
        folder_->env = {{"WORLD_BROKER_VERBOSE", "1"}};
        ready_ = start();
        return;
    }
    // mosquitto's ACL file cannot refuse a subscription; its dynamic-security plugin can.
    conf_ = dir_ + "/mosquitto.conf";
    // log_type all is needed because wait_subscribed finds subscriptions in the log. Without
    // persistence a restarted broker has forgotten its sessions and retained messages.
    std::string text = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                       "allow_anonymous false\n"
                       "persistence false\n"
                       "set_tcp_nodelay true\n"
                       "log_type all\n";
    text += "log_dest file " + log_path_ + "\n";  // written line by line, unlike a redirected stdout
    const std::string dynsec = dir_ + "/dynsec.json";
    if (!write_dynsec(dynsec)) return;
    text += std::string("plugin ") + kDynsecPlugin + "\nplugin_opt_config_file " + dynsec + "\n";
    // Run as root, mosquitto would switch to its own user, who cannot read a private test folder.
    if (const passwd* me = getpwuid(geteuid())) text += std::string("user ") + me->pw_name + "\n";
    write_file(conf_, text);
    // The publisher's account file, as tools/brokers.sh writes it.
    write_file(dir_ + "/accounts", options_.user + " " + options_.pass + "\n");
    ready_ = start();
}

CloudBroker::~CloudBroker() { stop(); }

// Lets mosquitto_ctrl create the account with its password, then edits the JSON it wrote. With
// "a/#" refused, subscribing to exactly "a/#" fails, while "a/b" falls through to the defaults and
// is allowed.
bool CloudBroker::write_dynsec(const std::string& file) const {
    if (run_program({"mosquitto_ctrl", "dynsec", "init", file, options_.user, options_.pass}).status != 0) return false;
    nlohmann::json j = nlohmann::json::parse(read_file(file), nullptr, false);
    if (j.is_discarded() || !j.contains("clients") || j["clients"].empty()) return false;
    nlohmann::json acls = nlohmann::json::array();
    for (const auto& topic : options_.refused_subscriptions)
        acls.push_back({{"acltype", "subscribeLiteral"}, {"topic", topic}, {"allow", false}, {"priority", 10}});
    j["roles"].push_back({{"rolename", "device"}, {"acls", acls}});
    // Assigning instead of appending drops the roles init gave the account, leaving it only the
    // one that holds the refusals.
    j["clients"][0]["roles"] = nlohmann::json::array({{{"rolename", "device"}}});
    j["defaultACLAccess"] = {
        {"publishClientSend", true}, {"publishClientReceive", true}, {"subscribe", true}, {"unsubscribe", true}};
    write_file(file, j.dump(1, '\t'));
    return true;
}

bool CloudBroker::start() {
    if (folder_) {
        if (!folder_->pids().empty()) return true;
        return folder_->start();
    }
    if (process_ && process_->running()) return true;
    process_.reset();
    // sbin is often not on an ordinary user's PATH, so the full path is tried first.
    const std::string program = fs::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
    process_.emplace(std::vector<std::string>{program, "-c", conf_}, Process::Options{{}, {}, dir_ + "/mosquitto.out"});
    return wait_for_port(port_, 5s);
}

void CloudBroker::stop() {
    if (folder_) {
        if (!folder_->pids().empty()) folder_->run({"world_broker_stop", dir_, "KILL"}, 60s);
        return;
    }
    process_.reset();
}

std::string CloudBroker::log() const {
    if (kind_ != BrokerKind::mosquitto) return folder_ ? folder_->why() + folder_->log() : std::string();
    return fs::exists(log_path_) ? read_file(log_path_) : std::string();
}

size_t CloudBroker::count(std::string_view text) const { return occurrences(log(), text); }

// The whole log counts, including lines from before the call, so waiting for a second occurrence
// takes times = 2.
bool CloudBroker::wait_log(std::string_view text, std::chrono::milliseconds timeout, size_t times) const {
    return eventually([&] { return count(text) >= times; }, timeout);
}

// For mosquitto this looks for the log text of a QoS 0 subscription: client "box" and filter "a/b"
// give "box 0 a/b", and without a client " 0 a/b" fits any. The log keeps past subscriptions, so
// one made again after a reconnect raises the count.
bool CloudBroker::wait_subscribed(const std::string& filter, std::chrono::milliseconds timeout, size_t times,
                                  const std::string& client) const {
    if (kind_ == BrokerKind::mosquitto)
        return wait_log((client.empty() ? " " : client + " ") + "0 " + filter, timeout, times);
    // A RabbitMQ query takes a second or two of its own.
    return eventually(
        [&] {
            std::string out;
            if (!folder_ || !const_cast<BrokerFolder&>(*folder_).run({"world_broker_subscriptions", dir_}, 30s, &out))
                return false;
            std::istringstream lines(out);
            size_t n = 0;
            for (std::string who, what; lines >> who >> what;)
                if (what == filter && (client.empty() || who == client)) ++n;
            return n >= times;
        },
        timeout + 10s);
}

bool CloudBroker::publish(const std::string& topic, const std::string& payload) const {
    const std::string tools = std::string(VELORA_SOURCE_DIR) + "/tools";
    return run_program({"python3", tools + "/mqtt_probe.py", "publish", std::to_string(port_), dir_ + "/accounts", topic, payload})
               .status == 0;
}

std::string CloudBroker::settings(std::optional<std::string> pass, int ping) const {
    return "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(port_) + "\nMqttPing=" + std::to_string(ping) +
           "\nMqttUserName=" + options_.user + "\nMqttUserPass=" + pass.value_or(options_.pass) + "\n";
}

}  // namespace velora_test

namespace velora_test {
namespace {

// Starts at 7000 to 8999 depending on the process id, so tests running side by side rarely try the
// same port first: pid 12345 starts at 7345. The loop ends at 9998, which keeps the port at four
// digits, and 0 means none was free.
int free_short_port() {
    for (int port = 7000 + getpid() % 2000; port < 9999; ++port) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(s);
        if (free) return port;
    }
    return 0;
}

}  // namespace

ShortPortBroker::ShortPortBroker(const std::string& dir, const std::string& user, const std::string& pass) {
    port_ = free_short_port();
    if (port_ == 0 || !broker_kind_error().empty()) return;
    folder_.emplace(broker_kind(), dir, port_, std::vector<BrokerAccount>{{user, pass, {"#"}}});
    folder_->env = {{"WORLD_BROKER_VERBOSE", "1"}};
    ready_ = folder_->start();
}

std::string ShortPortBroker::log() const {
    if (!folder_) return "";
    const std::string file = folder_->dir() + "/mosquitto.log";
    return folder_->kind() == BrokerKind::mosquitto && fs::exists(file) ? read_file(file) : folder_->why() + folder_->log();
}

// mosquitto prints the user as u'name' in its connection line, and the closing quote keeps "box"
// from matching "box1". For other brokers the listed names are compared whole.
bool ShortPortBroker::wait_login(const std::string& user, std::chrono::milliseconds timeout) const {
    if (!folder_) return false;
    if (folder_->kind() == BrokerKind::mosquitto)
        return eventually([&] { return log().find("u'" + user + "'") != std::string::npos; }, timeout);
    return eventually(
        [&] {
            std::string out;
            if (!const_cast<BrokerFolder&>(*folder_).run({"world_broker_logins", folder_->dir()}, 30s, &out)) return false;
            std::istringstream lines(out);
            for (std::string who; lines >> who;)
                if (who == user) return true;
            return false;
        },
        timeout);
}

}  // namespace velora_test
