// The live view's server: one thread polls the listening socket, the page connections and the
// broker in turn, so records, page requests and commands need no locks.
#include "velora_cloud_serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <list>
#include <sstream>
#include <string_view>

#include "velora_cloud.h"
#include "velora_cloud_http.h"

namespace velora_cloud {
namespace {

using namespace std::chrono_literals;

constexpr int kExitNoBroker = 69;
constexpr int kExitNoServer = 71;
constexpr size_t kHistoryMax = 4000;         // records a newly opened page is given first
constexpr size_t kOutboxMax = 4 * 1024 * 1024;  // a page that falls this far behind is dropped
// With nothing arriving, a turn of the loop may wait this long for the broker and kSocketPollMs
// for the sockets, so about 100 ms in all.
constexpr auto kBrokerPoll = 50ms;
constexpr int kSocketPollMs = 50;
constexpr auto kKeepAlive = 15s;

// The views point at string literals, which live as long as the program.
struct Asset {
    std::string_view path;
    std::string_view file;
    std::string_view type;
};

// Only these files are served: no request names a path on disk.
constexpr std::array<Asset, 4> kAssets{{
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
}};

// A signal handler may do very little; setting a flag of this type is allowed, and run reads it
// once per turn. Nothing sets it back to 0, so a later run in the same process would end at once.
volatile std::sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// A plain record that does not own its socket: poll_sockets closes the descriptor when it drops
// the connection. `in` collects bytes until a request is whole, `out` holds what the socket has
// not taken yet.
struct Conn {
    int fd = -1;
    std::string in;
    std::string out;
    bool events = false;      // an open event stream
    bool close_after = false;  // close once `out` is written
};

bool loopback_peer(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return false;
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr);
    return (a >> 24) == 127;
}

// Content-Length counts the body's bytes, and Connection: close matches the server's rule of one
// request per connection.
std::string response(int status, std::string_view reason, std::string_view type, std::string_view body) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    r += "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    r += "Content-Security-Policy: default-src 'self'; img-src 'self' data:\r\n\r\n";
    r += body;
    return r;
}

std::string json_response(int status, std::string_view reason, const nlohmann::ordered_json& j) {
    return response(status, reason, "application/json", json_line(j));
}

// A file that cannot be opened gives an empty string, which answer reports as a missing page file.
// Reading anew for each request lets edits to the page show without a restart.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The blank line ends the event. The JSON has to be a single line, because a line break inside it
// would end the data field early.
std::string event_text(const nlohmann::ordered_json& j) { return "data: " + json_line(j) + "\n\n"; }

// Owns the page connections and the history, and borrows the link, which must outlive it. Methods
// only queue text in a connection's `out`; write_to, called from poll_sockets, is the one place
// that sends it.
class Server {
public:
    Server(int listen_fd, int port, std::string web_dir, ServeLink& link)
        : listen_(listen_fd), port_(port), web_dir_(std::move(web_dir)), link_(link) {}

    int run() {
        auto keep_alive_at = std::chrono::steady_clock::now() + kKeepAlive;
        bool busy = false;  // records are coming: take them without waiting on either side
        while (!g_stop) {
            // Right after a record neither side waits, so a burst is drained at full speed while
            // pages still get their turn between two records.
            poll_sockets(busy ? 0 : kSocketPollMs);
            bool lost = false;
            auto j = link_.next(busy ? 0ms : kBrokerPoll, lost);
            busy = j.has_value();
            if (j) publish(*j);
            if (lost) {
                fprintf(stderr, "velora-cloud: connection to the broker lost\n");
                return kExitNoBroker;
            }
            if (std::chrono::steady_clock::now() >= keep_alive_at) {
                // A line that begins with a colon is a comment in an event stream, which the
                // page's reader ignores. Writing it now and then also brings a dead connection to
                // light when no records come.
                for (Conn& c : conns_)
                    if (c.events) c.out += ": keep-alive\n\n";
                keep_alive_at = std::chrono::steady_clock::now() + kKeepAlive;
            }
        }
        return 0;
    }

private:
    void publish(const nlohmann::ordered_json& j) {
        const std::string text = event_text(j);
        // Stored as finished event text, so a page that opens later gets the same bytes without
        // formatting them again.
        history_.push_back(text);
        if (history_.size() > kHistoryMax) history_.pop_front();
        for (Conn& c : conns_)
            if (c.events) c.out += text;
    }

    void poll_sockets(int wait_ms) {
        std::vector<pollfd> fds{{listen_, POLLIN, 0}};
        // Asks for POLLOUT only while something is queued. An idle socket is nearly always
        // writable, so asking regardless would make poll return at once and the loop spin.
        for (const Conn& c : conns_) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), wait_ms) <= 0) return;
        if (fds[0].revents & POLLIN) accept_one();
        size_t i = 1;
        for (auto it = conns_.begin(); it != conns_.end(); ++i) {
            // accept_one may have appended a connection that poll never saw. With two old
            // connections `fds` has three entries, so the new one gets index 3 and no events until
            // the next turn.
            const short ev = i < fds.size() ? fds[i].revents : 0;
            bool keep = true;
            if (ev & (POLLERR | POLLNVAL)) keep = false;
            // A hang-up is read as well, because bytes may still wait before the end of the
            // stream; recv then returns 0 and the connection is dropped.
            if (keep && (ev & (POLLIN | POLLHUP))) keep = read_from(*it);
            // Tried without waiting for POLLOUT, so an answer made just above can leave in the
            // same turn. The socket does not block, and a full one keeps its text.
            if (keep && !it->out.empty()) keep = write_to(*it);
            // Measured after the write, so only what the kernel would not take counts against the
            // page.
            if (keep && it->out.size() > kOutboxMax) keep = false;
            if (keep && it->close_after && it->out.empty()) keep = false;
            if (!keep) {
                close(it->fd);
                // Erasing from a list leaves the other iterators valid. The index still advances
                // in the loop header, which keeps it in step with `fds` for the connections that
                // follow.
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void accept_one() {
        // Takes one connection per turn; others wait in the backlog and poll reports them again.
        // The flags are given here because Linux does not pass them on from the listening socket.
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (!loopback_peer(fd)) {  // bound to loopback already; a second check costs nothing
            close(fd);
            return;
        }
        Conn c;
        c.fd = fd;
        conns_.push_back(std::move(c));
    }

    // False tells poll_sockets to drop the connection. A bad request still returns true, so that
    // its 400 can be written first.
    bool read_from(Conn& c) {
        std::array<char, 4096> buf{};
        const ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
        // Zero means the peer closed its side. EAGAIN and EINTR only mean that there is nothing to
        // read right now.
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
        // Later bytes are read and thrown away; left in the socket, they would make poll return at
        // once on each turn.
        if (c.events || c.close_after) return true;  // one request per connection
        c.in.append(buf.data(), static_cast<size_t>(n));
        HttpRequest r;
        const int got = parse_http_request(c.in, r);
        if (got == 0) return true;
        // Set before answer runs, because answer clears it again for an event stream.
        c.close_after = true;
        if (got < 0) {
            c.out = response(400, "Bad Request", "text/plain", "bad request\n");
            return true;
        }
        answer(c, r);
        return true;
    }

    bool write_to(Conn& c) {
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        // send may take only part of the text; the rest stays at the front of `out` for the next
        // turn.
        c.out.erase(0, static_cast<size_t>(n));
        return true;
    }

    // A page of another site (or a name rebound to 127.0.0.1) must not read the records or send
    // commands: the Host is this server's and an Origin, when sent, is too.
    bool same_site(const HttpRequest& r) const {
        const std::string p = ":" + std::to_string(port_);
        const bool host_ok = r.host == "127.0.0.1" + p || r.host == "localhost" + p;
        return host_ok && (r.origin.empty() || r.origin == "http://" + r.host);
    }

    void answer(Conn& c, const HttpRequest& r) {
        // Comes before any path is looked at, so the events, the commands and the page files are
        // all covered by it.
        if (!same_site(r)) {
            c.out = response(403, "Forbidden", "text/plain", "not from this page\n");
            return;
        }
        if (r.method == "GET" && r.path == "/events") {
            c.events = true;
            c.close_after = false;
            // There is no Content-Length, since the stream has no known end. The retry field asks
            // the browser to wait 1000 ms before it reconnects.
            c.out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                    "X-Content-Type-Options: nosniff\r\n\r\nretry: 1000\n\n";
            // With one thread no record can arrive between this copy and the live events, so the
            // page gets no gap and no duplicate. A page that reconnects receives the history
            // again.
            for (const std::string& h : history_) c.out += h;
            return;
        }
        if (r.path == "/cmd") {
            if (r.method != "POST") {
                c.out = response(405, "Method Not Allowed", "text/plain", "POST only\n");
                return;
            }
            c.out = command(r);
            return;
        }
        for (const Asset& a : kAssets)
            if (r.path == a.path) {
                if (r.method != "GET") {
                    c.out = response(405, "Method Not Allowed", "text/plain", "GET only\n");
                    return;
                }
                const std::string body = read_file(web_dir_ + "/" + std::string(a.file));
                c.out = body.empty() ? response(500, "Internal Server Error", "text/plain", "page file missing\n")
                                     : response(200, "OK", a.type, body);
                return;
            }
        c.out = response(404, "Not Found", "text/plain", "not found\n");
    }

    // {"device": IMEI, "command": "lock", "arg": "on"}; a JSON body only, which a form of another
    // page cannot send without asking first.
    std::string command(const HttpRequest& r) {
        // Tests the beginning only, so "application/json; charset=utf-8" passes. The parser has
        // already lowered the value.
        if (r.content_type.rfind("application/json", 0) != 0)
            return json_response(415, "Unsupported Media Type", {{"error", "send application/json"}});
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        // A body that is not JSON parses to a discarded value, which is no object. contains must
        // come before each [], because reading a missing key of a const object is undefined.
        if (!j.is_object() || !j.contains("device") || !j["device"].is_string() || !j.contains("command") ||
            !j["command"].is_string() || !j.contains("arg") || !j["arg"].is_string())
            return json_response(400, "Bad Request", {{"error", "needs device, command and arg"}});
        const std::string device = j["device"];
        // In MQTT "/" separates topic levels and "+" and "#" are wildcards, so a device text that
        // holds one is refused.
        if (device.empty() || device.size() > 32 || device.find_first_of("/+#") != std::string::npos)
            return json_response(400, "Bad Request", {{"error", "not an IMEI"}});
        const std::vector<std::string> words{j["command"], j["arg"]};
        if (!page_command_allowed(words))
            return json_response(400, "Bad Request", {{"error", "the page sends lock and light only"}});
        std::string error;
        const auto id = link_.send_cmd(device, words, error);
        if (!id) return json_response(502, "Bad Gateway", {{"error", error}});
        fprintf(stderr, "velora-cloud: page sent %s %s to %s as %s\n", words[0].c_str(), words[1].c_str(), device.c_str(),
                id->c_str());
        return json_response(200, "OK", {{"id", *id}, {"device", device}, {"command", words[0] + " " + words[1]}});
    }

    int listen_;
    int port_;
    std::string web_dir_;
    ServeLink& link_;
    std::list<Conn> conns_;
    std::deque<std::string> history_;
};

}  // namespace

// Compares exact words, so case counts: "lock" with "on" passes, "lock" with "ON" or a third word
// does not.
bool page_command_allowed(const std::vector<std::string>& words) {
    return words.size() == 2 && (words[0] == "lock" || words[0] == "light") && (words[1] == "on" || words[1] == "off");
}

int run_serve(int port, const std::string& web_dir, ServeLink& link) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return kExitNoServer;
    const int one = 1;
    // Lets a restarted server bind its port again while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fprintf(stderr, "velora-cloud: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        close(fd);
        return kExitNoServer;
    }
    const int bound = ntohs(addr.sin_port);
    // Zeroed, so SA_RESTART is not set and a signal can cut a blocking call short instead of
    // having it resumed.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a closed connection then returns an error instead of ending the process, for
    // writes that do not pass MSG_NOSIGNAL as well.
    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "velora-cloud: serving http://127.0.0.1:%d/\n", bound);
    Server s(fd, bound, web_dir, link);
    const int rc = s.run();
    close(fd);
    return rc;
}

}  // namespace velora_cloud
