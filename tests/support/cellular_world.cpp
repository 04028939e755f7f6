/*
 * Provides the network around the box for tests: a scripted modem on a pseudo-terminal, a real and
 * a fake time server, and a complete online box. AtPeer and FakeTimeServer take a function from
 * the test that maps each request to timed replies, so delays and split answers can be played.
 * run_in_child_with runs code against the modem in a forked process and captures its output.
 * OnlineBox starts the broker and then the simulator in its constructor and leaves the launcher to
 * start_service, so settings can be added in between.
 */
#include "cellular_world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sandbox.h"

namespace fs = std::filesystem;

namespace velora_test {
namespace {

// Bounds how long serve() takes to notice stop_, and with it how long an idle FakeTimeServer needs
// to shut down.
constexpr int kPollMs = 20;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Port 0 lets the kernel choose a free port, which port_of then reads back. The caller owns the
// socket; on failure it is closed here before the throw.
int bound_udp(int port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0) close(s);
        throw std::runtime_error("cannot bind a UDP socket");
    }
    return s;
}

int port_of(int sock) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// One 48-byte client request; true when a server answered within the timeout.
bool ntp_answers(int port, std::chrono::milliseconds timeout) {
    int s = bound_udp(0);
    std::array<uint8_t, 48> req{};
    req[0] = 0x1B;
    sockaddr_in to = loopback(port);
    sendto(s, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{s, POLLIN, 0};
    // Only the arrival of a datagram is tested; its content is not read.
    bool answered = poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    close(s);
    return answered;
}

}  // namespace

// ---- AtPeer -------------------------------------------------------------------------------------

AtPeer::AtPeer(const std::string& link_path, Script script) : pty_(link_path, text_lines()) {
    set_script(std::move(script));
}

std::vector<std::string> AtPeer::commands() const {
    std::vector<std::string> out;
    for (const auto& line : pty_.log()) out.emplace_back(line.begin(), line.end());
    return out;
}

// Compares whole commands, so "AT" does not count "AT+CSQ".
size_t AtPeer::count(const std::string& command) const {
    size_t n = 0;
    for (const auto& c : commands()) n += c == command;
    return n;
}

// The script moves into the responder and so outlives this call. Each delay is slept before its
// chunk, so they add up: chunks with 10 and 20 ms go out about 10 and 30 ms after the command.
void AtPeer::set_script(Script script) {
    pty_.set_responder([script = std::move(script)](PtyPeer& pty, const PtyPeer::Bytes& line) {
        for (const Chunk& chunk : script(std::string(line.begin(), line.end()))) {
            std::this_thread::sleep_for(chunk.delay);
            pty.send(chunk.bytes);
        }
    });
}

ChildResult run_in_child_with(AtPeer& modem, const std::function<void()>& fn, int timeout_s) {
    // fork copies just the calling thread, so the peer is paused across it to keep its thread from
    // being caught in the middle of something.
    modem.pause();
    int pipefd[2];
    if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    // Empties the stdio buffers first; otherwise the child would inherit pending text and write it
    // a second time, into the captured output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        dup2(pipefd[1], STDERR_FILENO);
        close(pipefd[0]);
        close(pipefd[1]);
        // If fn hangs, SIGALRM ends the child by default and the parent finds the signal in the
        // status.
        alarm(static_cast<unsigned>(timeout_s));
        fn();
        // _exit does not flush stdio, so this must come first. _exit itself keeps the child from
        // running the exit handlers it inherited from the test program.
        fflush(nullptr);
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read loop would wait for an end of file
    // that cannot come.
    close(pipefd[1]);
    // The child talks to the modem while it runs, so the peer has to be answering again before the
    // parent starts reading.
    modem.resume();
    ChildResult r;
    std::array<char, 4096> buf{};
    // Reads to the end before waiting: a child with more output than the pipe holds would
    // otherwise block in write while the parent blocks in waitpid.
    ssize_t n;
    while ((n = read(pipefd[0], buf.data(), buf.size())) > 0) r.output.append(buf.data(), static_cast<size_t>(n));
    close(pipefd[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

// ---- time servers -------------------------------------------------------------------------------

int free_udp_port() {
    int s = bound_udp(0);
    int port = port_of(s);
    // Closed so that the server can bind the port itself; nothing reserves it in between.
    close(s);
    return port;
}

ChronyServer::ChronyServer(const std::string& dir, int port) : port_(port ? port : free_udp_port()), dir_(dir) {
    fs::create_directories(dir_);
    chmod(dir_.c_str(), 0700);
    const std::string conf = dir_ + "/chrony.conf";
    // "local stratum 8" lets the daemon answer without a time source of its own, and "cmdport 0"
    // turns off its command port, so several can run side by side.
    write_file(conf, "port " + std::to_string(port_) + "\n" +
                         "bindaddress 127.0.0.1\n"
                         "allow 127.0.0.1\n"
                         "local stratum 8\n"
                         "cmdport 0\n"
                         "pidfile " + dir_ + "/chronyd.pid\n" +
                         "driftfile " + dir_ + "/chrony.drift\n");
    // Run as root, chronyd would switch to its own user; keep the one running the tests.
    std::string user = "root";
    if (const passwd* me = getpwuid(geteuid())) user = me->pw_name;
    const std::string program = fs::exists("/usr/sbin/chronyd") ? "/usr/sbin/chronyd" : "chronyd";
    // -d keeps chronyd in the foreground, where Process can hold it, and -x keeps it from
    // adjusting the system clock.
    process_.emplace(std::vector<std::string>{program, "-d", "-x", "-u", user, "-f", conf},
                     Process::Options{{}, {}, dir_ + "/chronyd.log"});
    // Ready means that a real request was answered. Each try waits up to 100 ms, all of them
    // together about 5 s.
    ready_ = eventually([this] { return ntp_answers(port_, std::chrono::milliseconds(100)); }, std::chrono::seconds(5));
}

std::string ChronyServer::log() const { return process_ ? process_->output() : std::string(); }

FakeTimeServer::FakeTimeServer(Answer answer) : answer_(std::move(answer)) {
    sock_ = bound_udp(0);
    stranger_ = bound_udp(0);
    port_ = port_of(sock_);
    // Started last, because serve() uses both sockets at once.
    thread_ = std::thread([this] { serve(); });
}

FakeTimeServer::~FakeTimeServer() {
    stop_ = true;
    // Joined before the sockets are closed, so the thread cannot poll a descriptor that is closed
    // or already reused.
    if (thread_.joinable()) thread_.join();
    close(sock_);
    close(stranger_);
}

void FakeTimeServer::serve() {
    while (!stop_) {
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        std::array<uint8_t, 512> buf{};
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(sock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        ++requests_;
        // The function sees exactly the bytes received and may return no datagram, which plays a
        // silent server, or several.
        for (const Datagram& d : answer_(std::vector<uint8_t>(buf.begin(), buf.begin() + n))) {
            std::this_thread::sleep_for(d.delay);
            // The stranger socket has another port, so the client gets a reply from a source it
            // did not ask.
            sendto(d.from_stranger ? stranger_ : sock_, d.bytes.data(), d.bytes.size(), 0,
                   reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

std::vector<uint8_t> ntp_reply(const std::vector<uint8_t>& request, int64_t unix_seconds, uint8_t mode) {
    std::vector<uint8_t> r(48, 0);
    r[0] = static_cast<uint8_t>((1 << 3) | mode);
    r[1] = 2;
    // Copies the client's transmit stamp into the originate field, by which a client matches the
    // reply to its request. A shorter request leaves the field zero.
    if (request.size() >= 48) std::copy(request.begin() + 40, request.begin() + 48, r.begin() + 24);
    // NTP counts from 1900, Unix from 1970, so Unix time 0 becomes 2208988800. The cast keeps 32
    // bits: 2085978496 wraps to 0.
    const auto ntp = static_cast<uint32_t>(unix_seconds + 2208988800LL);
    for (int i = 0; i < 4; ++i) {
        // Most significant byte first, with shifts of 24, 16, 8 and 0. The fraction bytes stay
        // zero, so stamps are whole seconds.
        r[32 + i] = static_cast<uint8_t>(ntp >> (24 - 8 * i));  // receive stamp
        r[40 + i] = static_cast<uint8_t>(ntp >> (24 - 8 * i));  // transmit stamp
    }
    return r;
}

// ---- the whole box -------------------------------------------------------------------------------

OnlineBox::OnlineBox(const Sandbox& box, double time_scale) : box_(box), scale_(time_scale) {
    broker_.emplace(box_.path("/broker"), "velora", "online-test-pass");
    // Without a broker no simulator is started, and sim_ stays empty.
    if (!broker_->ready()) return;
    const std::string scale = std::to_string(scale_);
    sim_.emplace(std::vector<std::string>{build_file("velora-sim"), "run", "--root", box_.root(), "--broker-port",
                                          std::to_string(broker_->port()), "--user", broker_->user(), "--pass",
                                          broker_->pass(), "--lib", build_file("libVelora.so")},
                 Process::Options{{{"VELORA_TIME_SCALE", scale}}, {}, box_.path("/sim.out")});
    ready_ = sim_->wait_for("sim: ready", std::chrono::seconds(10));
}

std::string OnlineBox::ctl(const std::vector<std::string>& words) {
    std::vector<std::string> argv{build_file("velora-sim"), "ctl", "--root", box_.root()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string out = run_program(argv).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

nlohmann::json OnlineBox::ctl_json(const std::vector<std::string>& words) {
    std::string answer = ctl(words);
    if (!answer.starts_with("ok ")) return nullptr;
    // Malformed JSON comes back as a discarded value, not as null, so callers have to tell the two
    // apart.
    return nlohmann::json::parse(answer.substr(3), nullptr, false);
}

// Adds the lines to the settings; a key already provisioned is replaced (the first line of a key wins).
void OnlineBox::add_settings(const std::string& lines) {
    const std::string ini = box_.path("/iot/conf/iot.ini");
    // Adding "a=1" to a file with "a=0" and "b=2" leaves "b=2" followed by "a=1": the old line is
    // dropped so that the new one counts.
    std::set<std::string> keys;
    std::istringstream added(lines);
    for (std::string line; std::getline(added, line);)
        if (size_t eq = line.find('='); eq != std::string::npos) keys.insert(line.substr(0, eq));
    std::string kept;
    std::istringstream old(read_file(ini));
    for (std::string line; std::getline(old, line);) {
        size_t eq = line.find('=');
        // Lines without "=" are kept as they are.
        if (eq == std::string::npos || !keys.count(line.substr(0, eq))) kept += line + "\n";
    }
    write_file(ini, kept + lines);
}

void OnlineBox::start_service() {
    service_.emplace(std::vector<std::string>{build_file("velora-launcher"), "--root", box_.root()},
                     Process::Options{{{"VELORA_TIME_SCALE", std::to_string(scale_)}},
                                      {},
                                      box_.path("/launcher.out")});
}

std::string OnlineBox::service_log() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error code makes a missing log directory give an empty result instead of an exception.
    for (const auto& entry : fs::recursive_directory_iterator(box_.path("/iot/log"), ec))
        if (entry.is_regular_file() && entry.path().extension() == ".log") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) all += read_file(f);
    return all;
}

std::vector<std::string> at_commands(const std::string& sim_output) {
    static constexpr std::string_view kMark = "sim: smd7 <- ";
    std::vector<std::string> out;
    // From "sim: smd7 <- AT+CSQ -> OK" this takes "AT+CSQ".
    for (size_t at = sim_output.find(kMark); at != std::string::npos; at = sim_output.find(kMark, at + 1)) {
        size_t begin = at + kMark.size();
        size_t end = sim_output.find(" -> ", begin);
        // Output that ends before the arrow holds an unfinished line; the scan stops there and
        // keeps the commands found so far.
        if (end == std::string::npos) break;
        out.push_back(sim_output.substr(begin, end - begin));
    }
    return out;
}

}  // namespace velora_test
