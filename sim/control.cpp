/*
 * Serves text commands to the simulator over a Unix stream socket and also holds the client that
 * sends them. A request is one line of words; the answer's first line normally starts with "ok" or
 * "error". ControlServer collects a client's bytes up to a newline, has the line dispatched, sends
 * the answer and closes. A verb that has more to say calls continue_answer() while it runs and
 * keeps the returned stream, which holds the connection open until end(). control_client() prints
 * the lines as they arrive and takes its exit status from the last one.
 */
#include "control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "bike_control.h"
#include "boot_control.h"
#include "ble_control.h"
#include "dfu_control.h"
#include "gnss_source.h"
#include "factory_station.h"
#include "hub_lock.h"
#include "modem_control.h"
#include "motion_model.h"
#include "power_model.h"
#include "simulator.h"

namespace sim {
namespace {

// Bounds what is gathered from a client that sends no newline.
constexpr size_t kMaxLine = 4096;
// How long the client waits in one receive for the first line of an answer.
constexpr timeval kClientTimeout{5, 0};
// Between the lines of an answer that goes on: a factory command waits at most a minute of device time.
constexpr timeval kStreamTimeout{300, 0};

// ---- verbs ----------------------------------------------------------------------------------

using Words = std::span<const std::string>;
using VerbHandler = std::string (*)(Simulator&, Words args);

// One entry serves both the dispatcher, which compares `name`, and the two help texts, which print
// `usage`.
struct Verb {
    std::string_view name;
    VerbHandler handler;
    std::string_view usage;
};

// Declared ahead because the table points to it, while its body walks the table.
std::string verb_help(Simulator&, Words);

std::string verb_ping(Simulator&, Words) { return "ok pong"; }

std::string verb_status(Simulator& sim, Words) { return "ok " + sim.status().dump(); }

std::string verb_stop(Simulator& sim, Words) {
    sim.request_stop("stop requested over the control socket");
    return "ok stopping";
}

// The order here is the order of the help texts. A new verb needs its entry and nothing else in
// this file, as dispatch and help both run over the table.
constexpr std::array kVerbs = {
    Verb{"ping", verb_ping, "ping: is the simulator there"},
    Verb{"status", verb_status, "status: JSON of the lines, their byte counts, the uptime and the motion model"},
    Verb{"stop", verb_stop, "stop: end the simulator, removing its socket and links"},
    Verb{"bike-power", verb_bike_power, "bike-power on|off: the bike's power (as its key line would switch it)"},
    Verb{"bike-ride", verb_bike_ride, "bike-ride on|off: ride (odometer, powers and charge change) or stand"},
    Verb{"bike-lock", verb_bike_lock, "bike-lock on|off: lock or unlock the motor from the bike side"},
    Verb{"bike-light", verb_bike_light, "bike-light on|off: the light, from the bike side"},
    Verb{"bike-battery", verb_bike_battery, "bike-battery 1|2|3 add|remove [soc]: insert or take out a pack"},
    Verb{"bike-error", verb_bike_error, "bike-error motor CODE | battery CODE [1|2|3]: error code to report (0 clears)"},
    Verb{"bike-silent", verb_bike_silent, "bike-silent on|off: the bike bus sends nothing"},
    Verb{"bike-corrupt", verb_bike_corrupt, "bike-corrupt N: flip a byte of every Nth bike transmission (0: off)"},
    Verb{"bike-wrong-id", verb_bike_wrong_id, "bike-wrong-id on|off: the bike answers with a wrong message id"},
    Verb{"bike-slow", verb_bike_slow, "bike-slow MS: the bike answers MS device milliseconds late (0: off)"},
    Verb{"bike-part-silent", verb_bike_part_silent, "bike-part-silent PART on|off: one part (motor, display, battery1-3, gd32) answers nothing"},
    Verb{"phone-connect", verb_phone_connect, "phone-connect: a phone connects to the BLE chip"},
    Verb{"phone-disconnect", verb_phone_disconnect, "phone-disconnect: the phone goes away"},
    Verb{"phone-send", verb_phone_send, "phone-send FRAME_HEX | phone-send DST ID [DATA_HEX]: a frame of the app, through the BLE chip"},
    Verb{"phone-last", verb_phone_last, "phone-last [N]: JSON of the last N things the phone received"},
    Verb{"ble-frames", verb_ble_frames, "ble-frames [N]: JSON of the last N control frames the BLE chip took"},
    Verb{"ble-key", verb_ble_key, "ble-key [on|off]: the key line the BLE chip drives (setting it presses the bike's power key)"},
    Verb{"ble-battery", verb_ble_battery, "ble-battery [voltage MV] [charging on|off] [main N]: what the BLE chip reports"},
    Verb{"ble-silent", verb_ble_silent, "ble-silent on|off: the BLE chip sends nothing"},
    Verb{"modem-register", verb_modem_register, "modem-register on|off|STATE [SECONDS]: the network registers the modem or not (STATE: the registration state it reports, e.g. 5 roaming); with SECONDS the modem registers again after that many device seconds"},
    Verb{"modem-drop-call", verb_modem_drop_call, "modem-drop-call: the network ends the data calls"},
    Verb{"modem-refuse-call", verb_modem_refuse_call, "modem-refuse-call on|off: data calls fail with no network instead of connecting"},
    Verb{"modem-cell", verb_modem_cell, "modem-cell MCC MNC CELLID TAC: the serving cell (a serving-system update)"},
    Verb{"modem-signal", verb_modem_signal, "modem-signal CSQ [RSRP]: the signal quality of AT+CSQ and the LTE RSRP in dBm"},
    Verb{"modem-imsi", verb_modem_imsi, "modem-imsi IMSI|none: the SIM's IMSI, or an IMSI file that cannot be read"},
    Verb{"modem-stall-at", verb_modem_stall_at, "modem-stall-at on|off: the AT port takes commands and answers nothing"},
    Verb{"modem-wake", verb_modem_wake, "modem-wake ID: the power manager writes a wake event id into the wake FIFO"},
    Verb{"modem-nv", verb_modem_nv, "modem-nv show|wrong|product: JSON of the NV/EFS items and profiles; set them wrong or as the product needs"},
    Verb{"modem-profile", verb_modem_profile, "modem-profile P PDP [APN] | P none: make data profile P with that PDP context, or delete it"},
    Verb{"dfu-fault", verb_dfu_fault, "dfu-fault none|silent|crc|slow|long-response|early-restart: how the BLE chip's DFU bootloader misbehaves"},
    Verb{"dfu-mtu", verb_dfu_mtu, "dfu-mtu N: the MTU the DFU bootloader reports"},
    Verb{"dfu-state", verb_dfu_state, "dfu-state [exit]: JSON of the DFU bootloader; exit: it starts the application"},
    Verb{"gnss-replay", verb_gnss_replay, "gnss-replay FILE [loop]: the GNSS receiver replays an NMEA log, one epoch (sentences up to a GGA) per device second"},
    Verb{"gnss-route", verb_gnss_route, "gnss-route LAT LON HEADING KMH: the receiver has a fix moving from LAT LON (degrees, negative S/W) at HEADING degrees and KMH"},
    Verb{"gnss-off", verb_gnss_off, "gnss-off: the receiver loses its fix (sentences without position)"},
    Verb{"motion-park", verb_motion_park, "motion-park: the bike stands still on its stand (a fallen bike is lifted up over 5 s)"},
    Verb{"motion-ride", verb_motion_ride, "motion-ride: the inertial sensor feels a ride: road grade and vibration"},
    Verb{"motion-push", verb_motion_push, "motion-push [SECONDS]: someone rocks and pushes the parked bike for SECONDS (default 15), then it stands again"},
    Verb{"motion-fall", verb_motion_fall, "motion-fall: the bike falls over (pitch to 88 degrees within 0.4 s) and stays down"},
    Verb{"boot-fault", verb_boot_fault, "boot-fault motor|display|gd32 none|silent|wrong-state|crc|slow [TIMES]: how that part's bootloader fails (crc TIMES: the next TIMES checks only)"},
    Verb{"boot-model", verb_boot_model, "boot-model motor RM18|RM72 | display HX52|HX61|HX65: the model fitted (a fresh flash)"},
    Verb{"factory-run", verb_factory_run, "factory-run [WAIT_MS]: the factory station sends every factory command in turn, waiting WAIT_MS device ms (default 1000) for each answer; one line per command as it goes (answer, forwarded, no answer), then the counts; exit 0 when none went unanswered"},
    Verb{"factory-send", verb_factory_send, "factory-send ID [HEX] [wait=MS]: the factory station sends one command, waiting MS device ms (default 1000) for its answer; its result and the counts as factory-run gives them"},
    Verb{"factory-results", verb_factory_results, "factory-results: JSON of the factory station's latest results"},
    Verb{"hub-lock-empty", verb_hub_lock_empty, "hub-lock-empty N: the wheel-hub lock answers the next N key agreements without data"},
    Verb{"hub-lock-jam", verb_hub_lock_jam, "hub-lock-jam on|off: the wheel-hub lock refuses every lock command"},
    Verb{"power-backup", verb_power_backup, "power-backup on|off [MV] [charging]: the main battery gone (the box on its backup battery at MV) or back (with the MCU resume wake event)"},
    Verb{"power-wake", verb_power_wake, "power-wake rtc|mcu-suspend|mcu-resume|sms|call|call-end|ID: the power manager writes that wake event into the wake FIFO"},
    Verb{"help", verb_help, "help: this list"},
};

// Compares each pair of names once, at compile time. The dispatcher stops at the first match, so a
// second verb of the same name could not be reached.
template <size_t N>
consteval bool verbs_unique(const std::array<Verb, N>& verbs) {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (verbs[i].name == verbs[j].name) return false;
    return true;
}
static_assert(verbs_unique(kVerbs), "two control verbs share a name");

std::string verb_help(Simulator&, Words) {
    std::string out = "ok";
    for (const Verb& v : kVerbs) {
        // While `out` is still the bare "ok" a space follows, later a semicolon. The list stays on
        // one line because a newline would end the answer for the reader.
        out += out.size() > 2 ? "; " : " ";
        out += v.usage;
    }
    return out;
}

}  // namespace

// The same list with one verb per line, for printing rather than for an answer over the socket.
std::string control_verbs_help() {
    std::string out;
    for (const Verb& v : kVerbs) {
        out += "  ";
        out += v.usage;
        out += '\n';
    }
    return out;
}

namespace {

// Runs of blanks count as one separator and there is no quoting, so a word cannot contain a blank.
// A carriage return counts as blank too: "bike-battery  1 add\r" gives three words.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        // After trailing blanks nothing is left to take, and no empty word is added.
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// ---- socket helpers -------------------------------------------------------------------------

bool socket_address(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than the field, so that one of the bytes zeroed above remains as
    // its terminator.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::copy(path.begin(), path.end(), addr.sun_path);
    return true;
}

// Gives an empty descriptor on any failure. The socket is a blocking one, so the receive timeouts
// that control_client() sets govern its waits.
UniqueFd connect_to(const std::string& path) {
    sockaddr_un addr{};
    if (!socket_address(path, addr)) return {};
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// Client sockets are non-blocking: a full socket buffer waits (bounded) rather than cutting the answer.
bool send_all(int fd, std::string_view data) {
    // Limits each wait for room in the buffer, not the whole transfer: a slow reader that keeps
    // taking bytes is served to the end. The caller is blocked meanwhile.
    constexpr int kWritableWaitMs = 5000;
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would end the
        // process by default.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, kWritableWaitMs) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        // send() may take just part of the data; the rest goes out in the next round.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// Server and client both derive the path from the root, which is how they meet; a different root
// is a separate simulator.
std::string control_socket_path(const std::string& root) { return root + "/sim/ctl.sock"; }

// Gives exactly one answer text for any input, also for an empty line, an unknown verb or a
// handler that throws a standard exception.
std::string dispatch_control(Simulator& sim, std::string_view line) {
    std::vector<std::string> words = split_words(line);
    if (words.empty()) return "error empty command (try: help)";
    for (const Verb& v : kVerbs) {
        if (v.name != words.front()) continue;
        // A verb that trips over its words answers so, and the simulator goes on serving.
        try {
            // The handler sees its arguments without the verb. They point into `words`, so a
            // handler that goes on working later must copy what it needs.
            return v.handler(sim, Words(words).subspan(1));
        } catch (const std::exception& e) {
            return "error " + words.front() + ": " + e.what();
        }
    }
    return "error unknown verb '" + words.front() + "' (try: help)";
}

// ---- server ---------------------------------------------------------------------------------

namespace {

// Lines to no one: a verb dispatched without a client.
class NoStream final : public AnswerStream {
public:
    void line(std::string_view) override {}
    void end(std::string_view) override {}
};

// The client whose request is being dispatched, for continue_answer().
std::function<std::shared_ptr<AnswerStream>()> current_request;

}  // namespace

// Has to be called while the verb is being dispatched: on_client() sets current_request just for
// that time. Called later, it gives a stream that drops its lines.
std::shared_ptr<AnswerStream> continue_answer() {
    if (current_request) return current_request();
    return std::make_shared<NoStream>();
}

// The handle a verb keeps after it has returned. It names its client by descriptor and id instead
// of a pointer, because the client may be gone by the next line. The shared flag lets it outlive
// the server: server_ is touched only after alive_ has been read as true.
class ControlServer::Stream final : public AnswerStream {
public:
    Stream(ControlServer& server, int fd, uint64_t id) : server_(server), alive_(server.alive_), fd_(fd), id_(id) {}
    void line(std::string_view text) override {
        if (*alive_ && !ended_) server_.stream_line(fd_, id_, text, false);
    }
    void end(std::string_view last) override {
        if (*alive_ && !ended_) server_.stream_line(fd_, id_, last, true);
        // Set even when the client has gone, so whatever the verb sends after its last line is
        // dropped.
        ended_ = true;
    }

private:
    ControlServer& server_;
    std::shared_ptr<bool> alive_;  // the server is still there
    int fd_;
    uint64_t id_;
    bool ended_ = false;
};

// Sends, holds or drops a line, depending on whether the client is still there and already has its
// first answer. The id matters because descriptor numbers are reused: if 7 is closed and given to
// a new connection, the old stream must not write to it.
void ControlServer::stream_line(int fd, uint64_t id, std::string_view text, bool last) {
    auto it = clients_.find(fd);
    if (it == clients_.end() || it->second.id != id) return;  // the client has gone
    Client& c = it->second;
    // Remembered because the last line may come while the verb is still being dispatched;
    // on_client() then closes after sending the held lines.
    c.ended = c.ended || last;
    if (!c.answered) {
        // The handler's return value must be the first line on the wire, so lines produced before
        // it was sent wait here in order.
        c.held.emplace_back(text);
        return;
    }
    // Closing erases the client, so `c` must not be used after this.
    if (!send_all(fd, std::string(text) + "\n") || last) close_client(fd);
}

// The watch is removed first: erasing the entry destroys the owner of the descriptor, whose number
// could then belong to something else.
void ControlServer::close_client(int fd) {
    loop_.unwatch(fd);
    clients_.erase(fd);
}

ControlServer::~ControlServer() {
    *alive_ = false;
    for (auto& [fd, client] : clients_) loop_.unwatch(fd);
    // The listener is set only when listen() got the socket. A server turned away by a running
    // simulator therefore does not remove that simulator's socket file.
    if (listener_) {
        loop_.unwatch(listener_.get());
        unlink(path_.c_str());
    }
}

bool ControlServer::listen(const std::string& path) {
    sockaddr_un addr{};
    if (!socket_address(path, addr)) {
        printf("sim: control socket path too long (%zu bytes): %s\n", path.size(), path.c_str());
        return false;
    }
    // Must come before the unlink: a successful connection means a live simulator, whose socket
    // would otherwise vanish from under it.
    if (connect_to(path)) {
        printf("sim: another simulator already answers on %s\n", path.c_str());
        return false;
    }
    unlink(path.c_str());  // a stale socket of a simulator that was killed
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0) {
        printf("sim: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // Stored after everything above has succeeded, since the destructor takes a set listener to
    // mean that the file at path_ is its own.
    path_ = path;
    listener_ = std::move(fd);
    return loop_.watch(listener_.get(), EPOLLIN, [this](uint32_t) { on_accept(); });
}

// Takes all waiting connections in one go. The listener is non-blocking, which is what ends the
// loop once the queue is empty.
void ControlServer::on_accept() {
    for (;;) {
        int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        Client& c = clients_[fd];
        c = Client{};
        // From here on the entry owns the descriptor, and erasing it closes the connection.
        c.fd = UniqueFd(fd);
        // Counts up for each connection, so an old stream and a new client on the same descriptor
        // number can be told apart.
        c.id = ++next_id_;
        // The callback captures the number and looks the client up again, as a reference could
        // dangle once the entry is erased.
        loop_.watch(fd, EPOLLIN, [this, fd](uint32_t) { on_client(fd); });
    }
}

// Runs when a client's socket has something to read: drains it, waits until a request is complete,
// dispatches that one request, and then closes the connection or leaves it to the stream.
void ControlServer::on_client(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    std::string& in = it->second.in;
    std::array<char, 512> buf{};
    bool closed = false;
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            // Input during a running stream is read and thrown away, so that the end of the
            // connection behind it is still noticed.
            if (!it->second.streaming) in.append(buf.data(), static_cast<size_t>(n));
            continue;
        }
        // A read of 0 means the peer has finished sending; EAGAIN just means that everything so
        // far has been taken.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    if (it->second.streaming) {
        // Nothing more is read from a client whose answer goes on; its hang-up ends the stream.
        if (closed) close_client(fd);
        return;
    }
    size_t end = in.find('\n');
    // The end of input also completes a request: "ping" without a newline is dispatched once the
    // peer stops sending.
    if (end == std::string::npos && !closed && in.size() <= kMaxLine) return;  // wait for the rest

    const uint64_t id = it->second.id;
    // Calling this is what turns an answer into a stream: the mark keeps the connection open
    // below, and the Stream carries the id it must match later.
    current_request = [this, fd, id] {
        auto c = clients_.find(fd);
        if (c != clients_.end() && c->second.id == id) c->second.streaming = true;
        return std::make_shared<Stream>(*this, fd, id);
    };
    // The dispatched text is a view into the client's own buffer, so the entry has to survive the
    // call. It does when the verb streams at once, as stream_line() holds lines without closing
    // until `answered` is set.
    std::string answer = in.size() > kMaxLine && end == std::string::npos
                             ? std::string("error command line too long")
                             : dispatch_(std::string_view(in).substr(0, end));
    // Outside this window there is no request to continue, and the closure must not be used for a
    // later one.
    current_request = nullptr;
    // Looked up afresh, since the verb may have run code that removed the client.
    it = clients_.find(fd);
    if (it == clients_.end() || it->second.id != id) return;
    Client& c = it->second;
    bool ok = send_all(fd, answer + "\n");
    // From now on stream_line() sends directly; the lines held so far follow the answer in their
    // order.
    c.answered = true;
    for (const std::string& line : c.held) ok = ok && send_all(fd, line + "\n");
    c.held.clear();
    // A plain verb such as ping did not set `streaming` and closes here. A streaming one stays
    // open unless its last line is already out, a send failed or the peer has stopped sending.
    if (!ok || !c.streaming || c.ended || closed) close_client(fd);
}

// ---- client ---------------------------------------------------------------------------------

namespace {

// One line of an answer: as it is, or with `json` as bare JSON (the text after "ok "; a line of an
// answer that goes on as itself when it is JSON, else as a JSON string); an error goes to stderr.
void print_answer_line(const std::string& line, bool json) {
    // The word must stand alone or be followed by a space, so a progress line that merely begins
    // with these letters is not mistaken for a status.
    const bool ok = line == "ok" || line.starts_with("ok ");
    const bool error = line == "error" || line.starts_with("error ");
    if (!json) {
        printf("%s\n", line.c_str());
    } else if (error) {
        // Keeps standard output pure JSON in this mode; without `json`, errors are printed there
        // like any other line.
        fprintf(stderr, "velora-sim: %s\n", line.c_str());
    } else {
        // With `json`, "ok {...}" prints the object, "ok pong" prints "pong" in quotes, and a bare
        // "ok" prints an empty string.
        const std::string text = !ok ? line : line.size() > 3 ? line.substr(3) : std::string();
        // The false argument makes a failed parse return a discarded value instead of throwing,
        // which selects the string form below.
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        printf("%s\n", (parsed.is_discarded() ? nlohmann::json(text) : parsed).dump().c_str());
    }
    // Without the flush, lines of a long answer would sit in the buffer when the output is a pipe.
    fflush(stdout);
}

}  // namespace

// Returns 0 only if the answer arrived whole and its last line is "ok"; no connection, a failed
// send, a broken answer or an error gives 1.
int control_client(const std::string& root, std::span<const std::string> words, bool json) {
    const std::string path = control_socket_path(root);
    UniqueFd fd = connect_to(path);
    if (!fd) {
        fprintf(stderr, "velora-sim: no simulator is running for %s (cannot connect to %s: %s)\n", root.c_str(),
                path.c_str(), strerror(errno));
        return 1;
    }
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kClientTimeout, sizeof kClientTimeout);
    std::string line;
    // Joined with single spaces and split again by the server, so an argument that contains a
    // blank arrives there as several words.
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        line += w;
    }
    if (!send_all(fd.get(), line + "\n")) {
        fprintf(stderr, "velora-sim: cannot send to %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    // Every line as it comes (an answer that goes on prints while it runs); the last one decides.
    std::string pending, last;
    size_t lines = 0;
    bool cut = false;  // the answer stopped before a line end
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
        if (n <= 0) {
            // Below 0 is a timeout or a socket error; a clean end is still a cut if text without a
            // newline remains.
            cut = n < 0 || !pending.empty();
            break;
        }
        pending.append(buf.data(), static_cast<size_t>(n));
        // One receive may bring several lines or part of one: from "ok a\nfact" the first line is
        // printed and "fact" waits for the rest.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            last = pending.substr(0, end);
            pending.erase(0, end + 1);
            print_answer_line(last, json);
            // The first line shows that the simulator is answering, so later lines may take the
            // longer stream timeout.
            if (++lines == 1) setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kStreamTimeout, sizeof kStreamTimeout);
        }
    }
    if (lines == 0) {
        fprintf(stderr, "velora-sim: no answer from the simulator on %s\n", path.c_str());
        return 1;
    }
    const bool ok = last == "ok" || last.starts_with("ok ");
    // An answer must close with a status line. If it ends on a progress line, the stream broke
    // off, and that counts as a failure even though lines were printed.
    const bool closing = ok || last == "error" || last.starts_with("error ");
    if (cut || !closing) {
        fprintf(stderr, "velora-sim: the simulator's answer on %s ended before its last line\n", path.c_str());
        return 1;
    }
    return ok ? 0 : 1;
}

}  // namespace sim
