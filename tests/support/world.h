// System-test helpers: the programs of the build, child processes with their output in a file, free
// loopback ports and a real broker of the chosen kind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velora_test {

using namespace std::chrono_literals;

// A program or library of this build ("velora-sim", "libVelora.so").
std::string build_file(const std::string& name);

// A child process in a process group of its own, stdout and stderr going to one file. The
// destructor kills the whole group (the launcher's service with it) and reaps the child.
//
// Sanitizer reports of the child and of everything it starts go to files beside the output file
// (ASAN_OPTIONS / UBSAN_OPTIONS log_path, LeakSanitizer with the suppressions of tests/lsan.supp).
// The destructor fails the running test when such a report exists, or when the child died (a
// signal or a non-zero status) without the test having asked how it ended (wait_exit, running)
// or having signalled it itself.
class Process {
public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> env;  // set for the child
        std::vector<std::string> unset_env;                    // removed for the child
        std::string output_path;                               // default: a temporary file
    };

    Process(std::vector<std::string> argv, Options options);
    explicit Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& output_path() const { return output_path_; }
    std::string output() const;
    size_t count(std::string_view text) const;

    // Waits until `text` has appeared `times` times in the output; false on time-out, or once the
    // process has ended without it.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout, size_t times = 1);

    void signal(int sig);        // to the process only
    void signal_group(int sig);  // to its whole group, as a terminal's Ctrl-C does
    bool group_alive() const;    // any process left in its group

    // The raw wait status once the process has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();

    // The log_path given to the child for `tool` ("asan", "ubsan"); the runtime adds ".<pid>".
    std::string sanitizer_log(std::string_view tool) const { return output_path_ + "." + std::string(tool); }
    // The sanitizer log files of this child and of the processes it started, oldest pid first.
    std::vector<std::string> sanitizer_reports() const;

private:
    bool ended();  // reaps without marking the end as seen by the test
    void check_children(std::optional<int> unasked_end) const;

    std::string name_;  // file name of the program, for failure messages
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool end_seen_ = false;    // the test asked how it ended
    bool signalled_ = false;   // the test signalled it: any end is expected
    std::string output_path_;
    bool owns_output_ = false;
};

// The first `lines` lines of a report, for a failure message.
std::string report_head(const std::string& path, size_t lines = 25);

// Runs a program to its end (killed after `timeout`): the raw wait status and its output.
struct Completed {
    int status = -1;
    std::string output;
};
Completed run_program(std::vector<std::string> argv, Process::Options options = {}, std::chrono::milliseconds timeout = 20s);

// A loopback TCP port nothing listened on a moment ago.
int free_port();
// True once something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

// Polls `done` every 20 ms until it is true or `timeout` has passed.
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout);

// The broker the tests run against: VELORA_BROKER_KIND=mosquitto|rabbitmq|rabbitmq-cluster, default
// mosquitto (the embedded choice). An unknown name is taken as mosquitto and reported by broker_kind_error.
enum class BrokerKind { mosquitto, rabbitmq, rabbitmq_cluster };
BrokerKind broker_kind();
std::string broker_kind_name(BrokerKind kind);
std::string broker_kind_error();  // empty when VELORA_BROKER_KIND names a kind

// An account of a broker: it may publish and subscribe on `filters` only (MQTT topic filters).
struct BrokerAccount {
    std::string user;
    std::string pass;
    std::vector<std::string> filters;
};

// One broker in `dir`, started and stopped by tools/brokers.sh, the same code as the demo's and the
// benches': mosquitto, one RabbitMQ node or a 3-node RabbitMQ cluster behind HAProxy, on `port`.
// The broker is ended with this object, and by its own guard once this test process is gone.
class BrokerFolder {
public:
    BrokerFolder(BrokerKind kind, std::string dir, int port, std::vector<BrokerAccount> accounts);
    ~BrokerFolder() { stop(); }
    BrokerFolder(const BrokerFolder&) = delete;
    BrokerFolder& operator=(const BrokerFolder&) = delete;

    bool start();  // true once the first account can connect; why() says what failed
    void stop();   // every process of the folder, waited for
    bool kill_node(int node);   // cluster: SIGKILL node 1..3
    bool start_node(int node);  // cluster: node 1..3 again, rejoined
    std::vector<pid_t> pids() const;  // every broker process
    BrokerKind kind() const { return kind_; }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    const std::string& why() const { return why_; }
    std::string log() const;  // the broker's own log files, for a failure message
    // Extra environment for tools/brokers.sh (WORLD_BROKER_VERBOSE).
    std::vector<std::pair<std::string, std::string>> env;
    // One function of tools/brokers.sh with `args`; true on status 0, its output in `output`.
    bool run(const std::vector<std::string>& args, std::chrono::milliseconds timeout, std::string* output = nullptr);

private:
    BrokerKind kind_;
    std::string dir_;
    int port_;
    bool started_ = false;
    std::string why_;
};

// The chosen broker kind on a free loopback port, with one user who may use every topic.
class Broker {
public:
    Broker(const std::string& dir, std::string user, std::string pass);
    int port() const { return folder_.port(); }
    const std::string& user() const { return user_; }
    const std::string& pass() const { return pass_; }
    bool ready() const { return ready_; }
    BrokerFolder& folder() { return folder_; }
    std::string log() const { return folder_.why() + folder_.log(); }

private:
    std::string user_;
    std::string pass_;
    BrokerFolder folder_;
    bool ready_ = false;
};

// ThreadSanitizer runs every program several times slower: a wait for something to happen stretches
// with it, so a slow run is not taken for a failure. No check becomes weaker.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowRunStretch = 3;
#else
inline constexpr int kSlowRunStretch = 1;
#endif

template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout * kSlowRunStretch;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace velora_test
