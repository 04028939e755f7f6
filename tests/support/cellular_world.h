// Test helpers of the cellular subsystem: a scripted modem on a real pty standing in for the AT
// port, a real NTP server (chronyd serving its local clock on loopback) and a fake UDP time server
// that can lie about its answers.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pty_peer.h"
#include "sandbox.h"
#include "world.h"

namespace velora_test {

// The modem's side of the AT port: the shared pty peer linked as <root>/dev/smd7, cutting what the box
// writes into commands (text up to and including its line end). Every command goes to the script,
// whose chunks are written back one by one, each after its delay (host time).
class AtPeer {
public:
    struct Chunk {
        std::string bytes;
        std::chrono::milliseconds delay{0};
    };
    using Script = std::function<std::vector<Chunk>(const std::string& command)>;

    AtPeer(const std::string& link_path, Script script);

    bool ok() const { return pty_.linked(); }
    std::vector<std::string> commands() const;  // in arrival order
    size_t count(const std::string& command) const;
    void set_script(Script script);

    // The serving thread; stopped around a fork, so that the child never inherits a lock it holds.
    void pause() { pty_.pause(); }
    void resume() { pty_.resume(); }

private:
    PtyPeer pty_;
};

// Runs fn in a forked child with stdout and stderr captured while `modem` serves it; the modem's
// thread is stopped while the process forks.
ChildResult run_in_child_with(AtPeer& modem, const std::function<void()>& fn, int timeout_s = 30);

// A free loopback UDP port.
int free_udp_port();

// chronyd on 127.0.0.1:port (a free one when 0), serving its own clock at stratum 8 and never
// touching the host's clock (-x); its files live in `dir`.
class ChronyServer {
public:
    explicit ChronyServer(const std::string& dir, int port = 0);
    int port() const { return port_; }
    bool ready() const { return ready_; }
    std::string log() const;

private:
    int port_ = 0;
    bool ready_ = false;
    std::string dir_;
    std::optional<Process> process_;
};

// A UDP time server of the test's own: every request goes to `answer`, which returns the datagrams
// to send back and from which socket (the server's own, or a stranger on another port).
class FakeTimeServer {
public:
    struct Datagram {
        std::vector<uint8_t> bytes;
        bool from_stranger = false;
        std::chrono::milliseconds delay{0};
    };
    using Answer = std::function<std::vector<Datagram>(const std::vector<uint8_t>& request)>;

    explicit FakeTimeServer(Answer answer);
    ~FakeTimeServer();
    FakeTimeServer(const FakeTimeServer&) = delete;
    FakeTimeServer& operator=(const FakeTimeServer&) = delete;

    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve();

    int sock_ = -1;
    int stranger_ = -1;
    int port_ = 0;
    Answer answer_;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A server reply of mode 4 answering `request` (its transmit stamp as the originate stamp), with
// `unix_seconds` as the transmit time.
std::vector<uint8_t> ntp_reply(const std::vector<uint8_t>& request, int64_t unix_seconds, uint8_t mode = 4);

// The whole box for the online tests: a broker, velora-sim with its modem and velora-launcher with
// the real service, all on one time scale. Settings can be added before the service starts.
class OnlineBox {
public:
    explicit OnlineBox(const Sandbox& box, double time_scale = 50);

    bool ready() const { return ready_; }
    Process& sim() { return *sim_; }
    Process& service() { return *service_; }
    // The answer line of one control command ("ok ..." / "error ...").
    std::string ctl(const std::vector<std::string>& words);
    // The JSON after "ok " of a control answer; null when it failed.
    nlohmann::json ctl_json(const std::vector<std::string>& words);
    void add_settings(const std::string& lines);  // appended to iot.ini
    void start_service();
    // Every line the service logged to its files so far, in file order.
    std::string service_log() const;

private:
    const Sandbox& box_;
    double scale_;
    std::optional<Broker> broker_;
    std::optional<Process> sim_;
    std::optional<Process> service_;
    bool ready_ = false;
};

// The AT commands the simulated modem took, in order, from its console lines.
std::vector<std::string> at_commands(const std::string& sim_output);

}  // namespace velora_test
