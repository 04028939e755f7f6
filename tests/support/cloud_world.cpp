#include "cloud_world.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "sandbox.h"

namespace fs = std::filesystem;

namespace velora_test {
namespace {

constexpr const char* kDynsecPlugin = "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so";

size_t occurrences(const std::string& haystack, std::string_view needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace

CloudBroker::CloudBroker(const std::string& dir, Options options)
    : dir_(dir), options_(std::move(options)), port_(free_port()) {
    fs::create_directories(dir_);
    conf_ = dir_ + "/mosquitto.conf";
    log_path_ = dir_ + "/mosquitto.log";
    std::string text = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                       "allow_anonymous false\n"
                       "persistence false\n"
                       "set_tcp_nodelay true\n"
                       "log_type all\n";
    text += "log_dest file " + log_path_ + "\n";  // written line by line, unlike a redirected stdout
    if (options_.refused_subscriptions.empty()) {
        const std::string passwd = dir_ + "/mosquitto.passwd";
        const std::string acl = dir_ + "/mosquitto.acl";
        if (run_program({"mosquitto_passwd", "-c", "-b", passwd, options_.user, options_.pass}).status != 0) return;
        write_file(acl, "user " + options_.user + "\ntopic readwrite zq/ebike/devices/#\ntopic readwrite /iotresp/#\n");
        text += "password_file " + passwd + "\nacl_file " + acl + "\n";
    } else {
        // The ACL file cannot refuse a subscription; the dynamic-security plugin can.
        const std::string dynsec = dir_ + "/dynsec.json";
        if (!write_dynsec(dynsec)) return;
        text += std::string("plugin ") + kDynsecPlugin + "\nplugin_opt_config_file " + dynsec + "\n";
    }
    // Run as root, mosquitto would switch to its own user, who cannot read a private test folder.
    if (const passwd* me = getpwuid(geteuid())) text += std::string("user ") + me->pw_name + "\n";
    write_file(conf_, text);
    ready_ = start();
}

CloudBroker::~CloudBroker() { stop(); }

bool CloudBroker::write_dynsec(const std::string& file) const {
    if (run_program({"mosquitto_ctrl", "dynsec", "init", file, options_.user, options_.pass}).status != 0) return false;
    nlohmann::json j = nlohmann::json::parse(read_file(file), nullptr, false);
    if (j.is_discarded() || !j.contains("clients") || j["clients"].empty()) return false;
    nlohmann::json acls = nlohmann::json::array();
    for (const auto& topic : options_.refused_subscriptions)
        acls.push_back({{"acltype", "subscribeLiteral"}, {"topic", topic}, {"allow", false}, {"priority", 10}});
    j["roles"].push_back({{"rolename", "device"}, {"acls", acls}});
    j["clients"][0]["roles"] = nlohmann::json::array({{{"rolename", "device"}}});
    j["defaultACLAccess"] = {
        {"publishClientSend", true}, {"publishClientReceive", true}, {"subscribe", true}, {"unsubscribe", true}};
    write_file(file, j.dump(1, '\t'));
    return true;
}

bool CloudBroker::start() {
    if (process_ && process_->running()) return true;
    process_.reset();
    const std::string program = fs::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
    process_.emplace(std::vector<std::string>{program, "-c", conf_}, Process::Options{{}, {}, dir_ + "/mosquitto.out"});
    return wait_for_port(port_, 5s);
}

void CloudBroker::stop() { process_.reset(); }

std::string CloudBroker::log() const { return fs::exists(log_path_) ? read_file(log_path_) : std::string(); }

size_t CloudBroker::count(std::string_view text) const { return occurrences(log(), text); }

bool CloudBroker::wait_log(std::string_view text, std::chrono::milliseconds timeout, size_t times) const {
    return eventually([&] { return count(text) >= times; }, timeout);
}

bool CloudBroker::publish(const std::string& topic, const std::string& payload) const {
    return run_program({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-u", options_.user, "-P",
                        options_.pass, "-t", topic, "-m", payload})
               .status == 0;
}

std::string CloudBroker::settings(std::optional<std::string> pass, int ping) const {
    return "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(port_) + "\nMqttPing=" + std::to_string(ping) +
           "\nMqttUserName=" + options_.user + "\nMqttUserPass=" + pass.value_or(options_.pass) + "\n";
}

}  // namespace velora_test

namespace velora_test {
namespace {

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
    fs::create_directories(dir);
    port_ = free_short_port();
    if (port_ == 0) return;
    const std::string passwd_file = dir + "/mosquitto.passwd";
    if (run_program({"mosquitto_passwd", "-c", "-b", passwd_file, user, pass}).status != 0) return;
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous false\npassword_file " +
                       passwd_file + "\npersistence false\nset_tcp_nodelay true\nlog_type all\n";
    log_path_ = dir + "/mosquitto.log";
    conf += "log_dest file " + log_path_ + "\n";  // written line by line, unlike a redirected stdout
    if (const passwd* me = getpwuid(geteuid())) conf += std::string("user ") + me->pw_name + "\n";
    write_file(dir + "/mosquitto.conf", conf);
    const std::string program = fs::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
    process_.emplace(std::vector<std::string>{program, "-c", dir + "/mosquitto.conf"},
                     Process::Options{{}, {}, dir + "/mosquitto.out"});
    ready_ = wait_for_port(port_, std::chrono::seconds(5));
}

std::string ShortPortBroker::log() const { return fs::exists(log_path_) ? read_file(log_path_) : ""; }

}  // namespace velora_test
