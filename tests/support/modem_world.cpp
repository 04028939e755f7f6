/*
 * Runs velora-sim as a child process in a sandbox and reaches its modem in two ways: through
 * one-shot `ctl` runs whose text answer is parsed, and through a serial device opened raw. A start
 * counts as ready once the run's output shows its ready line and the modem socket then accepts a
 * connection. A restart goes through the same start with the same options and sandbox. An exchange
 * on the port ends at the reply's own final result line, so the quiet time is spent only on
 * replies that lack one.
 */
#include "modem_world.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace velora_test {
namespace {

bool socket_answers(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL too, so one exactly as long as sun_path is
    // refused; with 108 bytes, 107 characters still fit.
    if (path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

ModemSim::ModemSim(const Sandbox& box, Options options) : box_(box), options_(std::move(options)) { ready_ = start(); }

bool ModemSim::start() {
    std::vector<std::string> argv{build_file("velora-sim"), "run", "--root", box_.root(), "--broker-port", "1883"};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    Process::Options po;
    po.env = {{"VELORA_TIME_SCALE", std::to_string(options_.time_scale)}};
    // A file per run, so a restart waits for its own "ready".
    po.output_path = box_.path("/sim-" + std::to_string(++runs_) + ".out");
    process_.reset();
    process_.emplace(std::move(argv), std::move(po));
    // The socket is tried once, without a retry, so it must come after the wait for the ready
    // line.
    return process_->wait_for("sim: ready", 10s) && socket_answers(box_.path("/sim/modem.sock"));
}

bool ModemSim::stop() {
    if (!process_ || !process_->running()) return false;
    ctl({"stop"});
    std::optional<int> status = process_->wait_exit(10s);
    // A timeout leaves status empty, and an end by a signal fails WIFEXITED; both count as not
    // clean, as does a non-zero exit code.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool ModemSim::restart() {
    // The result of stop() is not looked at: a run that ended badly is still replaced, and the
    // return value speaks for the new run alone.
    if (process_ && process_->running()) stop();
    ready_ = start();
    return ready_;
}

std::string ModemSim::ctl(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{build_file("velora-sim"), "ctl", "--root", box_.root()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string out = run_program(argv).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

nlohmann::json ModemSim::modem() const {
    std::string answer = ctl({"status"});
    if (!answer.starts_with("ok ")) return nullptr;
    // With exceptions off, malformed JSON comes back as a discarded value, which becomes null
    // below. substr(3) drops the "ok " before it.
    nlohmann::json status = nlohmann::json::parse(answer.substr(3), nullptr, false);
    if (status.is_discarded()) return nullptr;
    // On a non-const object, operator[] adds a null for a missing key, so an absent line or model
    // gives null rather than an exception.
    return status["lines"]["smd7"]["model"];
}

int ModemSim::requests(const std::string& name) const {
    nlohmann::json m = modem();
    if (!m.is_object() || !m["requests"].contains(name)) return 0;
    return m["requests"][name].get<int>();
}

AtPort::AtPort(const std::string& device_path) {
    fd_ = open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    if (tcgetattr(fd_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
}

AtPort::~AtPort() {
    if (fd_ >= 0) close(fd_);
}

// The quiet time starts anew with each arrival, so a slow but steady reply can take longer than
// `quiet` in total. On silence the part received so far is returned; a write that is not taken
// whole gives an empty string.
std::string AtPort::exchange(const std::string& text, std::chrono::milliseconds quiet) {
    if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    std::string out;
    std::array<char, 1024> buf{};
    auto take_pending = [&] {
        for (ssize_t n; (n = read(fd_, buf.data(), buf.size())) > 0;) out.append(buf.data(), static_cast<size_t>(n));
    };
    while (!ends_with_final_result(out)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
        take_pending();
    }
    // Whatever already follows the final line belongs to this reply: a stray line after it shows here.
    take_pending();
    return out;
}

// For "\r\n+CSQ: 20\r\n\r\nOK\r\n" the last line end is cut, then the text after the last
// remaining '\n' is compared: "OK". Without its '\n' the same "OK" is still incomplete and gives
// false.
bool ends_with_final_result(std::string_view reply) {
    if (!reply.ends_with('\n')) return false;
    reply.remove_suffix(1);
    if (reply.ends_with('\r')) reply.remove_suffix(1);
    const size_t start = reply.find_last_of('\n');
    const std::string_view line = start == std::string_view::npos ? reply : reply.substr(start + 1);
    return line == "OK" || line == "ERROR" || line.starts_with("+CME ERROR:") || line.starts_with("+CMS ERROR:");
}

std::string visible(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace velora_test
