/*
 * Runs programs as child processes for the tests and drives a broker through shell functions,
 * judging each run by its wait status and output file. A Process forks, the child rewires its
 * streams and environment before exec, and the parent polls the output file and reaps through
 * ended(), which stores the status once. Two flags record whether the test asked about the end or
 * sent a signal, and the destructor uses them to decide if an early death fails the test.
 * BrokerFolder builds on run_program: each action is one short bash run, and a failed one leaves
 * its text in why_. Broker then ties one folder to a free port and the kind chosen by the
 * environment.
 */
#include "world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace fs = std::filesystem;

namespace velora_test {
namespace {

// Closes its descriptor on every way out of a scope, exceptions included; a negative value from a
// failed socket() is left alone.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

constexpr const char* kLeakSuppressions = VELORA_SOURCE_DIR "/tests/lsan.supp";
constexpr const char* kRaceSuppressions = VELORA_SOURCE_DIR "/tests/tsan.supp";

// Appends options to a sanitizer variable as the child would otherwise get it; later options win.
void add_sanitizer_options(const char* name, const std::string& extra) {
    // An empty variable counts as unset, so the value never starts with a colon. With verbosity=1
    // given, the child gets verbosity=1:log_path=...
    const char* given = getenv(name);
    std::string value = given && *given ? std::string(given) + ":" + extra : extra;
    setenv(name, value.c_str(), 1);
}

// Runs in the forked child and never returns. Each failure leaves through _exit, so the exit
// handlers inherited from the test process do not run a second time here.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const Process::Options& options, const std::string& out) {
    setpgid(0, 0);
    // Both output streams share this one open file, and O_APPEND without O_TRUNC keeps what a
    // caller's own output file already held.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    close(null);
    // A blocked signal mask and ignored signals survive exec, so both are reset; otherwise a child
    // of a test that ignores SIGTERM would ignore it too.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    // Removal comes first, so a name in both lists ends up set. The sanitizer options follow, so
    // they extend values from the test and their log_path wins.
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    // Into files the parent looks at, not into an output nobody reads to the end.
    add_sanitizer_options("ASAN_OPTIONS", "log_path=" + out + ".asan");
    add_sanitizer_options("UBSAN_OPTIONS", "log_path=" + out + ".ubsan:print_stacktrace=1");
    add_sanitizer_options("LSAN_OPTIONS", std::string("suppressions=") + kLeakSuppressions);
    add_sanitizer_options("TSAN_OPTIONS", "log_path=" + out + ".tsan:suppressions=" + kRaceSuppressions);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // stderr already points at the output file, so this message shows up in output() and the
    // parent sees exit status 127.
    fprintf(stderr, "exec %s failed: %s\n", args[0], strerror(errno));
    _exit(127);
}

// mkstemp creates the file and writes the chosen name into the template in place. The descriptor
// is not needed, as the child opens the file by path.
std::string temp_output() {
    std::string tmpl = (fs::temp_directory_path() / "velora-proc-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return tmpl;
}

std::string describe_end(int status) {
    if (WIFSIGNALED(status)) {
        // sigabbrev_np gives the name without its prefix, such as KILL, and null for a signal it
        // does not know; then the number is used.
        const char* abbrev = sigabbrev_np(WTERMSIG(status));
        return "was killed by SIG" + std::string(abbrev ? abbrev : std::to_string(WTERMSIG(status)));
    }
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

// A runtime asked to be verbose writes its chatter to the same file; only a finding counts.
bool is_sanitizer_report(const std::string& text) {
    return text.find("ERROR: ") != std::string::npos || text.find(": runtime error: ") != std::string::npos ||
           text.find("WARNING: ThreadSanitizer: ") != std::string::npos;
}

std::string tail_of(const std::string& text, size_t bytes) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// Counts matches that do not overlap, as the search resumes behind each hit: "aa" occurs twice in
// "aaaa".
size_t occurrences(const std::string& haystack, std::string_view needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace

std::string build_file(const std::string& name) { return std::string(VELORA_BINARY_DIR) + "/" + name; }

Process::Process(std::vector<std::string> argv, Options options) {
    if (argv.empty()) throw std::invalid_argument("no program");
    name_ = fs::path(argv.front()).filename().string();
    // Decides what the destructor deletes: a temporary output goes along with its sanitizer
    // reports, a path given by the caller stays with them.
    owns_output_ = options.output_path.empty();
    output_path_ = owns_output_ ? temp_output() : options.output_path;
    // Empties the stdio buffers before the fork, so the child does not start with a copy of text
    // still waiting to be written.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) exec_child(argv, options, output_path_);
    setpgid(pid_, pid_);  // also here, so signals to the group work at once
}

// The order matters: the end is looked at before the kill, or the SIGKILL sent here would pass for
// a death of the child's own. The checks read the output and the reports, so the files are deleted
// last.
Process::~Process() {
    std::optional<int> unasked_end;
    if (pid_ > 0) {
        if (ended() && !end_seen_ && !signalled_) unasked_end = status_;
        // The group outlives its leader while any member is left; its id cannot be reused until then.
        kill(-pid_, SIGKILL);
        // A set status means the child was reaped already, and a process can be waited for only
        // once.
        if (!status_) {
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    check_children(unasked_end);
    if (owns_output_) {
        for (const std::string& report : sanitizer_reports()) unlink(report.c_str());
        unlink(output_path_.c_str());
    }
}

// Finds files named like out.asan.1234 and sorts by the number at the end, so pid 99 comes before
// 1000, which a sort by name would reverse. A folder that cannot be opened gives an empty list.
std::vector<std::string> Process::sanitizer_reports() const {
    std::vector<std::pair<long, std::string>> found;
    const fs::path out(output_path_);
    std::error_code ec;
    for (const char* tool : {"asan", "ubsan", "tsan"}) {
        const std::string prefix = out.filename().string() + "." + tool + ".";
        for (const auto& entry : fs::directory_iterator(out.parent_path(), ec)) {
            const std::string file = entry.path().filename().string();
            if (!file.starts_with(prefix)) continue;
            found.emplace_back(std::strtol(file.c_str() + prefix.size(), nullptr, 10), entry.path().string());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [pid, path] : found) paths.push_back(std::move(path));
    return paths;
}

// ADD_FAILURE records a failure and carries on, so a bad exit and every report are all shown. A
// missing value or a zero exit status passes the first check.
void Process::check_children(std::optional<int> unasked_end) const {
    if (unasked_end && (WIFSIGNALED(*unasked_end) || WEXITSTATUS(*unasked_end) != 0))
        ADD_FAILURE() << name_ << " (pid " << pid_ << ") " << describe_end(*unasked_end)
                      << " while the test still ran; its output ends:\n"
                      << tail_of(output(), 3000);
    for (const std::string& report : sanitizer_reports()) {
        if (!is_sanitizer_report(read_file(report))) continue;
        // The text after the last dot is the pid of the process that wrote the report; if it
        // differs from pid_, a descendant of the child wrote it.
        const std::string pid = report.substr(report.rfind('.') + 1);
        ADD_FAILURE() << name_ << (pid == std::to_string(pid_) ? "" : " started a process that")
                      << " (pid " << pid << ") left a sanitizer report, " << report << ":\n"
                      << report_head(report);
    }
}

std::string report_head(const std::string& path, size_t lines) {
    std::istringstream in(read_file(path));
    std::string head, line;
    for (size_t n = 0; n < lines && std::getline(in, line); ++n) head += line + "\n";
    return head;
}

std::string Process::output() const { return read_file(output_path_); }

size_t Process::count(std::string_view text) const { return occurrences(output(), text); }

// Polling also stops when the process ends, so the count is taken again: text written between the
// first count and the end is still found.
bool Process::wait_for(std::string_view text, std::chrono::milliseconds timeout, size_t times) {
    return eventually(
               [&] {
                   if (count(text) >= times) return true;
                   if (ended()) return true;  // ended: one last look below
                   return false;
               },
               timeout) &&
           count(text) >= times;
}

void Process::signal(int sig) {
    signalled_ = true;
    // Once the child is reaped its pid may belong to another process, so nothing is sent then.
    // signal_group needs no such test, because the group can outlive its leader.
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

void Process::signal_group(int sig) {
    signalled_ = true;
    if (pid_ > 0) kill(-pid_, sig);
}

// Signal 0 only tests for existence. An ended leader that is not yet reaped still counts as a
// member, and this call does not reap it.
bool Process::group_alive() const { return pid_ > 0 && kill(-pid_, 0) == 0; }

bool Process::ended() {
    if (status_) return true;
    int st = 0;
    // WNOHANG returns 0 while the child runs. The status is kept because a later waitpid could not
    // deliver it again.
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
}

bool Process::running() {
    if (!ended()) return true;
    end_seen_ = true;
    return false;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    eventually([&] { return ended(); }, timeout);
    // A time-out returns nullopt and leaves the flag as it was, so a bad end after it can still
    // fail the test.
    end_seen_ = end_seen_ || status_.has_value();
    return status_;
}

Completed run_program(std::vector<std::string> argv, Process::Options options, std::chrono::milliseconds timeout) {
    Process p(std::move(argv), std::move(options));
    Completed done;
    std::optional<int> st = p.wait_exit(timeout);
    // This is the raw wait status, so exit code 1 arrives as 256, and -1 is free to mean a
    // time-out. After a time-out the destructor of p kills the group.
    done.status = st ? *st : -1;
    done.output = p.output();
    return done;
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. The
// socket closes on return, so another process could take the port before the caller binds it.
int free_port() {
    Fd s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    return ntohs(addr.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    return eventually(
        [port] {
            // Each attempt takes a new socket, since one whose connect failed cannot be relied on
            // for another try. A successful connection is closed at once.
            Fd s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return s.fd >= 0 && connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        },
        timeout);
}

namespace {

struct KindName {
    BrokerKind kind;
    std::string_view name;
};
constexpr KindName kBrokerKinds[] = {
    {BrokerKind::mosquitto, "mosquitto"},
    {BrokerKind::rabbitmq, "rabbitmq"},
    {BrokerKind::rabbitmq_cluster, "rabbitmq-cluster"},
};

std::string_view kind_setting() {
    const char* given = getenv("VELORA_BROKER_KIND");
    return given && *given ? given : "mosquitto";
}

// How long a start may take: a cold RabbitMQ node needs seconds, three of them more on a loaded machine.
std::chrono::milliseconds start_budget(BrokerKind kind) {
    // wait_exit applies these through eventually, so under ThreadSanitizer they triple: 20 s
    // becomes 60 s.
    switch (kind) {
        case BrokerKind::mosquitto: return 20s;
        case BrokerKind::rabbitmq: return 150s;
        case BrokerKind::rabbitmq_cluster: return 240s;
    }
    return 20s;
}

}  // namespace

BrokerKind broker_kind() {
    for (const auto& k : kBrokerKinds)
        if (k.name == kind_setting()) return k.kind;
    return BrokerKind::mosquitto;
}

std::string broker_kind_name(BrokerKind kind) {
    for (const auto& k : kBrokerKinds)
        if (k.kind == kind) return std::string(k.name);
    return "mosquitto";
}

std::string broker_kind_error() {
    for (const auto& k : kBrokerKinds)
        if (k.name == kind_setting()) return "";
    return "VELORA_BROKER_KIND=" + std::string(kind_setting()) + " is none of mosquitto, rabbitmq, rabbitmq-cluster";
}

// Writes one line per account: user, password, then its filters, separated by blanks. The file
// holds passwords, so its mode is replaced by read and write for the owner alone.
BrokerFolder::BrokerFolder(BrokerKind kind, std::string dir, int port, std::vector<BrokerAccount> accounts)
    : kind_(kind), dir_(std::move(dir)), port_(port) {
    fs::create_directories(dir_);
    std::string text;
    for (const auto& a : accounts) {
        text += a.user + " " + a.pass;
        for (const auto& f : a.filters) text += " " + f;
        text += "\n";
    }
    const std::string file = dir_ + "/accounts";
    write_file(file, text);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

bool BrokerFolder::run(const std::vector<std::string>& args, std::chrono::milliseconds timeout, std::string* output) {
    const std::string tools = std::string(VELORA_SOURCE_DIR) + "/tools";
    // The tools folder becomes $0 and the arguments become "$@", so bash does not split or expand
    // them again. The && chain keeps the function from running when a script fails to load.
    std::vector<std::string> argv{"bash", "-c", ". \"$0/world.sh\" && . \"$0/brokers.sh\" && \"$@\"", tools};
    argv.insert(argv.end(), args.begin(), args.end());
    Process::Options options;
    options.env = env;
    // Appended last, so it overrides an entry of the same name in env, as the child sets the
    // variables in order.
    options.env.emplace_back("WORLD_BROKER_OWNER", std::to_string(getpid()));
    Completed done = run_program(argv, options, timeout);
    if (output) *output = done.output;
    if (done.status == 0) return true;
    // Uses the first two arguments, so callers pass the function name and at least one argument.
    why_ = args.front() + " " + args.at(1) + " failed (" + (done.status < 0 ? "timed out" : "status " + std::to_string(done.status)) +
           "): " + done.output + "\n";
    return false;
}

bool BrokerFolder::start() {
    // Set before the attempt, so stop() also cleans up after a start that failed halfway.
    started_ = true;
    why_.clear();
    return run({"world_broker_start", broker_kind_name(kind_), dir_, std::to_string(port_), dir_ + "/accounts"},
               start_budget(kind_));
}

void BrokerFolder::stop() {
    if (!started_) return;
    // Cleared first, so a second stop(), such as the destructor's after an explicit one, does
    // nothing.
    started_ = false;
    run({"world_broker_stop", dir_}, 60s);
}

bool BrokerFolder::kill_node(int node) { return run({"world_broker_kill_node", dir_, std::to_string(node)}, 30s); }

bool BrokerFolder::start_node(int node) {
    return run({"world_broker_start_node", dir_, std::to_string(node)}, start_budget(kind_));
}

std::vector<pid_t> BrokerFolder::pids() const {
    std::vector<pid_t> out;
    const std::string file = dir_ + "/broker.pids";
    // No pid file means no processes, not an error. Reading ends at the first word that is not a
    // number.
    if (!fs::exists(file)) return out;
    std::istringstream in(read_file(file));
    for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
}

// Searches subfolders as well and keeps the last 4000 bytes of each log, so a failure message
// stays readable.
std::string BrokerFolder::log() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && (name.ends_with(".log") || name == "console.log"))
            text += "--- " + entry.path().string() + "\n" + tail_of(read_file(entry.path().string()), 4000) + "\n";
    }
    return text;
}

// The folder's account is built from the members, not from the moved-from parameters, so user_ and
// pass_ must stay declared before folder_. The filter # matches every ordinary topic.
Broker::Broker(const std::string& dir, std::string user, std::string pass)
    : user_(std::move(user)), pass_(std::move(pass)), folder_(broker_kind(), dir, free_port(), {{user_, pass_, {"#"}}}) {
    // An unknown kind name is checked first, so no mosquitto is started in its place and ready()
    // stays false.
    ready_ = broker_kind_error().empty() && folder_.start();
}

}  // namespace velora_test
