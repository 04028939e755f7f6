// Cloud-side test helpers: a broker of the chosen kind that can be stopped and started again on its
// port, with one account on the box's topics, optionally refusing chosen subscriptions; and the
// broker settings of a sandbox.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "world.h"

namespace velora_test {

inline constexpr const char* kTestImei = "861234567890123";

class CloudBroker {
public:
    struct Options {
        std::string user = "velora";
        std::string pass = "velora-pw-7";
        // Subscription filters the broker refuses (SUBACK failure), matched literally.
        std::vector<std::string> refused_subscriptions;
    };

    CloudBroker(const std::string& dir, Options options);
    explicit CloudBroker(const std::string& dir) : CloudBroker(dir, Options{}) {}
    ~CloudBroker();
    CloudBroker(const CloudBroker&) = delete;
    CloudBroker& operator=(const CloudBroker&) = delete;

    int port() const { return port_; }
    const std::string& user() const { return options_.user; }
    const std::string& pass() const { return options_.pass; }
    bool ready() const { return ready_; }

    BrokerKind kind() const { return kind_; }
    bool start();  // on the same port as before; true once it accepts connections
    void stop();   // killed at once, as a broker lost to the network
    std::string log() const;
    // mosquitto's own log lines (every packet is logged); the texts are mosquitto's, so these are
    // for a test that names that broker.
    size_t count(std::string_view text) const;
    bool wait_log(std::string_view text, std::chrono::milliseconds timeout, size_t times = 1) const;

    // Until `times` subscriptions to `filter` exist (of `client` only, when given), asked of the
    // broker itself: its packet log for mosquitto, its bindings for RabbitMQ.
    bool wait_subscribed(const std::string& filter, std::chrono::milliseconds timeout, size_t times = 1,
                         const std::string& client = "") const;

    // One QoS 1 message from the broker's user, acknowledged by the broker; true when it was.
    bool publish(const std::string& topic, const std::string& payload) const;

    // "[IotCfg]" settings text naming this broker, with `pass` in place of the real password when given.
    std::string settings(std::optional<std::string> pass = std::nullopt, int ping = 300) const;

private:
    bool write_dynsec(const std::string& file) const;

    std::string dir_;
    Options options_;
    BrokerKind kind_;
    int port_ = 0;
    bool ready_ = false;
    std::string conf_;
    std::string log_path_;
    std::optional<Process> process_;        // mosquitto with refused subscriptions (dynamic security)
    std::optional<BrokerFolder> folder_;    // every other broker
};

// A second broker of the chosen kind with a box's account, on a port of at most four digits: the
// phone app's address text carries no longer port.
class ShortPortBroker {
public:
    ShortPortBroker(const std::string& dir, const std::string& user, const std::string& pass);
    int port() const { return port_; }
    bool ready() const { return ready_; }
    std::string log() const;
    // Until the account has logged in (mosquitto: its log; RabbitMQ: its connection list).
    bool wait_login(const std::string& user, std::chrono::milliseconds timeout) const;

private:
    int port_ = 0;
    bool ready_ = false;
    std::optional<BrokerFolder> folder_;
};

}  // namespace velora_test
