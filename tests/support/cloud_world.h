// Cloud-side test helpers: a mosquitto broker that can be stopped and started again on its port,
// with a password file and an ACL, optionally refusing chosen subscriptions; and the broker
// settings of a sandbox.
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

    bool start();  // on the same port as before; true once it accepts connections
    void stop();   // killed at once, as a broker lost to the network
    std::string log() const;
    size_t count(std::string_view text) const;
    bool wait_log(std::string_view text, std::chrono::milliseconds timeout, size_t times = 1) const;

    // One message through mosquitto_pub with the broker's user; true when it was sent.
    bool publish(const std::string& topic, const std::string& payload) const;

    // "[IotCfg]" settings text naming this broker, with `pass` in place of the real password when given.
    std::string settings(std::optional<std::string> pass = std::nullopt, int ping = 300) const;

private:
    bool write_dynsec(const std::string& file) const;

    std::string dir_;
    Options options_;
    int port_ = 0;
    bool ready_ = false;
    std::string conf_;
    std::string log_path_;
    std::optional<Process> process_;
};

// A second mosquitto with a box's account, on a port of at most four digits: the phone app's
// address text carries no longer port.
class ShortPortBroker {
public:
    ShortPortBroker(const std::string& dir, const std::string& user, const std::string& pass);
    int port() const { return port_; }
    bool ready() const { return ready_; }
    std::string log() const;

private:
    int port_ = 0;
    bool ready_ = false;
    std::string log_path_;
    std::optional<Process> process_;
};

}  // namespace velora_test
