// The live view end to end: a whole box, `velora-cloud serve` on its broker, and the page in a
// headless Chromium driven through its DevTools protocol (a small WebSocket client below).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "cellular_world.h"
#include "watched_box.h"

using namespace velora_test;

namespace {

// Twenty device seconds pass in one host second: the box is started with this factor and device()
// divides by it, so the two must stay the same number.
constexpr double kScale = 20;
// In device seconds. set_settings writes it as TidyDataInterval and the wait for the track is
// counted in it, so a longer interval stretches that wait too.
constexpr int kTidyInterval = 30;

std::chrono::milliseconds device(double device_s) {
    return std::chrono::milliseconds(static_cast<long>(device_s * 1000 / kScale)) + 10s;
}

// A loopback TCP connection; -1 when nothing answers.
int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each recv to five seconds of silence. Without it a server that keeps the connection
    // open, or a browser that stops answering, would hang the test instead of failing it.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take just a part of the text, so the rest is offered again from `at`. MSG_NOSIGNAL
// turns a peer that hung up into a false return; otherwise SIGPIPE would end the whole test
// program.
bool send_all(int fd, const std::string& s) {
    for (size_t at = 0; at < s.size();) {
        const ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// One HTTP exchange: the whole answer until the server closes.
std::string http_exchange(int port, const std::string& request) {
    // An empty result means no connection, so a caller's starts_with or find simply fails. The
    // read ends at the server's close or after five silent seconds, and what came until then is
    // returned in both cases. A failed send still goes on to the read, so an answer given before
    // the whole request was taken is not lost.
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    send_all(fd, request);
    std::string out;
    std::array<char, 4096> buf{};
    for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) out.append(buf.data(), static_cast<size_t>(n));
    close(fd);
    return out;
}

// Collects six bits per character and emits a byte as soon as eight are there. "TWFu": T=19 and
// W=22 give 1238 with 12 bits, 1238 >> 4 = 77 is 'M', and the four bits left over start the next
// byte; the whole text gives "Man".
std::string base64_decode(const std::string& in) {
    std::string out;
    int bits = 0, value = 0;
    for (char c : in) {
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = strchr(table, c);
        // Padding and line breaks are not in the table and are skipped. The zero byte needs its
        // own check, since strchr finds the table's terminator for it and would yield the value
        // 64.
        if (!at || c == '\0') continue;
        // Bits already emitted stay in `value` and drift upwards. At most the low 12 bits matter
        // at a time, and the mask below cuts the older ones off.
        value = (value << 6) | static_cast<int>(at - table);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// A page's DevTools connection: JSON commands over a client WebSocket (masked text frames).
class DevTools {
public:
    // Connects to the first page target of the browser on `port`.
    bool open(int port) {
        // Asks for a close after the answer, since http_exchange reads up to the close. While the
        // browser is not listening yet the list is empty, has no blank line, and open() returns
        // false for another try.
        std::string list = http_exchange(port, "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const size_t body = list.find("\r\n\r\n");
        if (body == std::string::npos) return false;
        // Parsing without exceptions: a broken body becomes a discarded value, which is no array.
        const auto targets = nlohmann::json::parse(list.substr(body + 4), nullptr, false);
        if (!targets.is_array()) return false;
        std::string path;
        for (const auto& t : targets)
            if (t.value("type", "") == "page") {
                const std::string ws = t.value("webSocketDebuggerUrl", "");
                const size_t slash = ws.find("/devtools/");
                if (slash != std::string::npos) path = ws.substr(slash);
            }
        if (path.empty()) return false;
        fd_ = connect_loopback(port);
        if (fd_ < 0) return false;
        // The answer is judged by its 101 status alone. The accept value the server derives from
        // the key is not compared, so a constant key is enough here.
        send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n");
        // Read byte by byte up to the blank line: a larger read could swallow the start of the
        // first WebSocket frame, and read_message would then begin in the middle of it.
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) head += c;
        return head.starts_with("HTTP/1.1 101");
    }
    ~DevTools() {
        if (fd_ >= 0) close(fd_);
    }

    // The result of one command; null on a broken connection.
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
        // Ids start at 1, so a browser event, which has no id and reads as 0 below, never matches.
        // Commands run one at a time; events and late answers to earlier commands are dropped
        // while waiting.
        const int id = ++next_id_;
        if (!send_frame(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump())) return nullptr;
        for (;;) {
            std::string text;
            if (!read_message(text)) return nullptr;
            const auto j = nlohmann::json::parse(text, nullptr, false);
            if (j.is_object() && j.value("id", 0) == id) return j;
        }
    }

    // A page expression's value as text ("" when it threw).
    std::string eval(const std::string& expression) {
        // String() makes numbers, booleans and null arrive as text, so the value can be read as a
        // string. It also means the argument must be a single expression: statements separated by
        // semicolons would not parse inside the parentheses.
        const auto r = call("Runtime.evaluate", {{"expression", "String(" + expression + ")"}, {"returnByValue", true}});
        // A lost connection and a protocol error, which carries no "result", both give an empty
        // text. A polling caller sees no match and asks again.
        if (r.is_null() || !r.contains("result") || !r["result"].contains("result")) return {};
        return r["result"]["result"].value("value", "");
    }

private:
    // Sends the payload as one frame: 0x81 is the final-fragment bit plus the text opcode.
    bool send_frame(const std::string& payload) {
        std::string f(1, static_cast<char>(0x81));
        const size_t n = payload.size();
        // The second byte holds the mask bit and the length up to 125; 126 and 127 announce a
        // length of two or eight bytes, high byte first. A payload of 300 bytes gives 0xFE 0x01
        // 0x2C.
        if (n < 126) {
            f += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n & 0xFF);
        } else {
            f += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
        }
        // The WebSocket protocol requires a client to mask its frames, and a server closes the
        // connection on an unmasked one. The four mask bytes go ahead of the payload, which is
        // XORed with them in turn.
        std::array<uint8_t, 4> mask{};
        std::random_device rd;
        for (auto& m : mask) m = static_cast<uint8_t>(rd());
        f.append(reinterpret_cast<const char*>(mask.data()), mask.size());
        for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
        return send_all(fd_, f);
    }
    // recv may return less than asked, so it repeats until `n` bytes are in. False on a close, an
    // error or five seconds without data.
    bool read_exact(void* out, size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            const ssize_t got = recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // Puts one message together from its fragments: payloads are appended until a frame with the
    // final bit (0x80) arrives. Large answers such as the screenshot may come in several frames.
    bool read_message(std::string& text) {
        text.clear();
        for (;;) {
            std::array<uint8_t, 2> h{};
            if (!read_exact(h.data(), 2)) return false;
            // The high bit of this byte is the mask flag. Server frames are not masked, so no mask
            // bytes are read after the length.
            uint64_t n = h[1] & 0x7F;
            if (n >= 126) {
                std::array<uint8_t, 8> ext{};
                const size_t k = n == 126 ? 2 : 8;
                if (!read_exact(ext.data(), k)) return false;
                n = 0;
                for (size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
            }
            // The payload is taken off the stream before the opcode is looked at, so that a
            // skipped ping or pong leaves the next read at a frame boundary.
            std::string part(n, '\0');
            if (n && !read_exact(part.data(), n)) return false;
            if ((h[0] & 0x0F) == 0x8) return false;  // closed
            // Must come before the final-bit test: control frames carry that bit themselves and
            // may arrive between two fragments, where they would end the message too early.
            if ((h[0] & 0x0F) >= 0x9) continue;      // ping / pong
            text += part;
            if (h[0] & 0x80) return true;
        }
    }

    // -1 until open() has connected. The object owns the descriptor and the destructor closes it,
    // so a copy would close it a second time.
    int fd_ = -1;
    int next_id_ = 0;
};

// VELORA_CHROMIUM wins when it is set and not empty, and is taken without a check that it can be
// run. An empty result means no browser was found; the test asserts on that before start_chromium
// uses the path as argv[0].
std::string chromium_path() {
    if (const char* p = getenv("VELORA_CHROMIUM"); p && *p) return p;
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

// Headless Chromium on its own empty profile, nothing fetched beyond the page.
Process start_chromium(const Sandbox& box, int devtools_port, const std::string& url) {
    // The profile lies in the sandbox: with a shared one, Chromium may hand the URL to an instance
    // already running and exit, and the DevTools port would never open.
    std::vector<std::string> argv{chromium_path(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--window-size=1280,1000", "--user-data-dir=" + box.path("/chromium-profile"),
                                  "--remote-debugging-address=127.0.0.1",
                                  "--remote-debugging-port=" + std::to_string(devtools_port)};
    if (geteuid() == 0) argv.emplace_back("--no-sandbox");  // Chromium's own sandbox refuses to run as root
    argv.push_back(url);
    Process::Options options;
    options.env = {{"HOME", box.path("/chromium-home")}};
    return Process(argv, options);
}

// Returns while the server may still be starting, so callers wait for its "serving" line before
// they connect.
Process start_serve(const Broker& broker, int port) {
    return Process({build_file("velora-cloud"), "serve", "--port", std::to_string(port), "--broker",
                    "127.0.0.1:" + std::to_string(broker.port()), "--user", broker.user(), "--pass", broker.pass()});
}

// Replaces settings by dropping their old lines and appending the new ones, so each key ends up in
// the file once. It belongs before the service starts, so that the first read of the file sees the
// new values.
void set_settings(const Sandbox& box, int ntp_port) {
    std::vector<std::pair<std::string, std::string>> kv{{"TidyDataInterval", std::to_string(kTidyInterval)}};
    for (int i = 1; i <= 10; ++i) kv.emplace_back("NtpServer" + std::to_string(i), "127.0.0.1:" + std::to_string(ntp_port));
    std::istringstream in(read_file(box.path("/iot/conf/iot.ini")));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        bool replaced = false;
        // The "=" is part of the comparison; without it "NtpServer1" would also match the line of
        // "NtpServer10".
        for (const auto& [key, value] : kv) replaced |= line.starts_with(key + "=");
        if (!replaced) out += line + "\n";
    }
    for (const auto& [key, value] : kv) out += key + "=" + value + "\n";
    write_file(box.path("/iot/conf/iot.ini"), out);
}

// The GNSS positions of the tidy records `velora-cloud watch` printed, as the page writes them.
std::vector<std::pair<std::string, std::string>> watched_fixes(Process& watch) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(watch.output());
    for (std::string line; std::getline(lines, line);) {
        // The watcher's output may hold lines that are not JSON; they parse to a discarded value
        // and are passed over.
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || j.value("record", "") != "tidy_data" || j.value("layout", "") != "gnss") continue;
        char lat[32], lon[32];
        // Compared with the page as text, so the rounding has to be the same on both sides:
        // -33.8568 becomes "-33.856800".
        snprintf(lat, sizeof lat, "%.6f", j["latitude"].get<double>());
        snprintf(lon, sizeof lon, "%.6f", j["longitude"].get<double>());
        out.emplace_back(lat, lon);
    }
    return out;
}

}  // namespace

// Runs the whole chain in one ride, as the steps build on each other: settings and route before
// the service starts, the page once the box answers commands, then the track, events, the lock
// button, versions and a refused record. Steps the rest depends on are ASSERTs, the others
// EXPECTs, so one wrong text does not hide later results.
TEST(WebView, ThePageShowsTheRideAndItsLockButtonReachesTheBike) {
    ASSERT_FALSE(chromium_path().empty()) << "chromium is not installed (./velora test installs it)";
    // Takes the service's time queries and returns no datagram, so they stay on this machine and
    // go unanswered.
    FakeTimeServer time([](const std::vector<uint8_t>&) { return std::vector<FakeTimeServer::Datagram>{}; });
    WatchedBox w(kScale, "watch.out");
    ASSERT_TRUE(w.ready());
    set_settings(w.box, time.port());
    // The track checks below rest on this start and on the heading of 180 degrees: the latitude
    // falls from -33.8568 while the longitude stays at 151.2153.
    w.world.ctl({"gnss-route", "-33.8568", "151.2153", "180", "20"});
    ASSERT_TRUE(w.start_answering());

    const int port = free_port();
    Process serve = start_serve(w.world.broker(), port);
    ASSERT_TRUE(serve.wait_for("velora-cloud: serving http://127.0.0.1:", 10s)) << serve.output();
    const int devtools_port = free_port();
    Process browser = start_chromium(w.box, devtools_port, "http://127.0.0.1:" + std::to_string(port) + "/");
    DevTools page;
    // The browser opens its DevTools port some time after it starts, so open() is repeated until
    // the handshake succeeds.
    ASSERT_TRUE(eventually([&] { return page.open(devtools_port); }, 30s)) << browser.output().substr(0, 4000);

    // The track: every fix the box reported, at six decimals, and the last one as the position text.
    ASSERT_TRUE(eventually([&] { return std::atoi(page.eval("document.querySelectorAll('.track-point').length").c_str()) >= 3; },
                           device(4 * kTidyInterval)))
        << page.eval("document.body.innerText");
    EXPECT_EQ(page.eval("document.getElementById('imei').textContent"), w.imei);
    // The track and the position text in one look, so that a record arriving between two looks cannot
    // set them apart.
    const std::string seen = page.eval(
        "[...document.querySelectorAll('.track-point')].map(p => p.dataset.lat + ',' + p.dataset.lon).join(' ')"
        " + '|' + document.getElementById('position').textContent");
    // `seen` looks like "-33.857000,151.215300 -33.857500,151.215300|-33.857500, 151.215300":
    // points separated by spaces, then the position text after the bar.
    const std::string points = seen.substr(0, seen.find('|'));
    const std::string position = seen.substr(seen.find('|') + 1);
    // The page sees the records that arrive once it is open; the watcher may have seen earlier ones.
    // So: from the page's first point on, every fix the watcher saw (up to the page's last) is a point.
    const auto fixes = watched_fixes(w.watch.process());
    ASSERT_FALSE(fixes.empty());
    const std::string first = points.substr(0, points.find(' '));
    // With a single point rfind finds no space, and npos + 1 wraps to 0, which takes the whole
    // text.
    const std::string last_point = points.substr(points.rfind(' ') + 1);
    auto from = std::find_if(fixes.begin(), fixes.end(), [&](const auto& f) { return f.first + "," + f.second == first; });
    ASSERT_NE(from, fixes.end()) << first << " is no fix the watcher saw";
    for (auto it = from; it != fixes.end(); ++it) {
        const std::string fix = it->first + "," + it->second;
        EXPECT_NE(points.find(fix), std::string::npos) << fix << " not in " << points;
        // The watcher's output was read after the page, so it may already hold newer fixes; those
        // past the page's last point are not expected on it.
        if (fix == last_point) break;
    }
    for (std::istringstream in(points); in.good();) {
        std::string p;
        in >> p;
        if (p.empty()) continue;
        // stod stops at the comma and so reads the latitude of "lat,lon"; the longitude is read
        // from behind the comma.
        EXPECT_LT(std::stod(p), -33.85) << p;  // heading south from the start
        EXPECT_NEAR(std::stod(p.substr(p.find(',') + 1)), 151.2153, 1e-5) << p;
    }
    const std::string last = points.substr(points.rfind(' ') + 1);
    // The position text has a space after the comma where the points have none, so the expected
    // text is put together again from both halves.
    EXPECT_EQ(position, last.substr(0, last.find(',')) + ", " + last.substr(last.find(',') + 1));
    EXPECT_EQ(page.eval("document.getElementById('link').textContent"), "online");

    // A fall and the bike switched on: both in the timeline, the latest as the last event.
    w.world.ctl({"motion-fall"});
    EXPECT_TRUE(eventually([&] { return page.eval("document.getElementById('last-event').textContent").find("fall_alarm") != std::string::npos; },
                           device(10)))
        << page.eval("document.getElementById('events').innerText");
    w.world.ctl({"bike-power", "on"});
    // Searched in the whole timeline and not in the last event, so another event arriving in
    // between does not hide it.
    EXPECT_TRUE(eventually([&] { return page.eval("document.getElementById('events').innerText").find("bike_power_state 1") != std::string::npos; },
                           device(10)))
        << page.eval("document.getElementById('events').innerText");

    // The lock button: the command reaches the bike and the box's answer is shown.
    ASSERT_EQ(bike_model(w.world.sim())["lock"], false);
    page.eval("document.getElementById('lock-on').click()");
    EXPECT_TRUE(eventually([&] { return bike_model(w.world.sim())["lock"] == true; }, device(30)))
        << page.eval("document.getElementById('cmd-response').textContent") << "\n" << serve.output();
    // Checks that an answer to this command is shown; the result value behind the prefix is left
    // open.
    EXPECT_TRUE(eventually([&] { return page.eval("document.getElementById('cmd-response').textContent").starts_with("lock on: result "); },
                           device(30)))
        << page.eval("document.getElementById('cmd-response').textContent");

    // The versions of an extra-data answer, whoever asked for it.
    const auto& broker = w.world.broker();
    // The 70 s for the run exceed the command's own 60 s timeout, so it can end by itself and say
    // why.
    const Completed extra = run_program({build_file("velora-cloud"), "extra", "--device", w.imei, "--timeout", "60", "--broker",
                                         "127.0.0.1:" + std::to_string(broker.port()), "--user", broker.user(), "--pass", broker.pass()},
                                        {}, 70s);
    ASSERT_EQ(extra.status, 0) << extra.output;
    // The answer is the line that starts with the topic; other output around it is ignored. If it
    // is the last line without a newline, substr stops at the end of the text.
    const size_t line = extra.output.find("{\"topic\"");
    ASSERT_NE(line, std::string::npos) << extra.output;
    const auto answer = nlohmann::json::parse(extra.output.substr(line, extra.output.find('\n', line) - line), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << extra.output;
    EXPECT_TRUE(eventually([&] {
        const std::string f = page.eval("document.getElementById('firmware').textContent");
        // A version missing from the answer is looked for as "?", so it does not match just any
        // text on the page.
        return f.find("gd32 " + answer.value("gd32_version", "?")) != std::string::npos &&
               f.find("ble " + answer.value("ble_version", "?")) != std::string::npos;
    }, 10s)) << page.eval("document.getElementById('firmware').textContent") << "\n" << extra.output;

    // A record the decoder refuses is shown as refused; the page goes on.
    const Completed pub = run_program({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(w.world.broker().port()), "-u",
                                       w.world.broker().user(), "-P", w.world.broker().pass(), "-t",
                                       "zq/ebike/devices/" + w.imei + "/tidy/data/", "-m", "not hex at all"});
    ASSERT_EQ(pub.status, 0) << pub.output;
    // Exactly one: this also shows that no record of the ride before it was refused.
    EXPECT_TRUE(eventually([&] { return page.eval("document.getElementById('rejected').textContent") == "1"; }, 10s))
        << page.eval("document.body.innerText");
    EXPECT_NE(page.eval("document.getElementById('events').innerText").find("payload is not hex"), std::string::npos);
    EXPECT_EQ(page.eval("document.getElementById('imei').textContent"), w.imei);

    // The picture is not compared with anything; it is left in the build directory for a person to
    // look at. On a broken connection `shot` is null, contains() is false and the test stops here.
    const auto shot = page.call("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(shot.contains("result")) << shot;
    write_file(std::string(VELORA_BINARY_DIR) + "/web_view.png", base64_decode(shot["result"].value("data", "")));
}

// What the server refuses: another site's page (Host or Origin), a command by form, commands the
// page has no button for, and every path it does not serve.
TEST(WebView, RefusesWhatIsNotThePagesOwn) {
    // A broker alone is enough, with no box behind it: the answers checked here are the server's
    // own. The 200 for the lock command therefore says that it was accepted, not that a bike
    // obeyed.
    Sandbox box;
    Broker broker(box.path("/broker"), "velora", "velora");
    ASSERT_TRUE(broker.ready());
    const int port = free_port();
    Process serve = start_serve(broker, port);
    ASSERT_TRUE(serve.wait_for("velora-cloud: serving http://127.0.0.1:", 10s)) << serve.output();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // `extra` is spliced in between the header lines as it is, so it must end with its own "\r\n".
    // The length is taken from the body, which keeps the framing right in each case that uses this
    // helper.
    auto post = [&](const std::string& type, const std::string& body, const std::string& extra = "") {
        return "POST /cmd HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Content-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string lock = R"({"device":"861234567890123","command":"lock","arg":"on"})";
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const std::vector<Case> cases{
        {"the page", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 200 "},
        {"a name rebound to loopback", "GET /events HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", "HTTP/1.1 403 "},
        {"no Host", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 403 "},
        {"another site's page", post("application/json", lock, "Origin: http://evil.example\r\n"), "HTTP/1.1 403 "},
        {"a form", post("application/x-www-form-urlencoded", "device=1&command=lock&arg=on"), "HTTP/1.1 415 "},
        {"a command without a button", post("application/json", R"({"device":"861234567890123","command":"server","arg":"10.0.0.1:1883"})"), "HTTP/1.1 400 "},
        {"a topic wildcard as device", post("application/json", R"({"device":"+","command":"lock","arg":"on"})"), "HTTP/1.1 400 "},
        {"not JSON", post("application/json", "lock on"), "HTTP/1.1 400 "},
        {"the button's command", post("application/json", lock), "HTTP/1.1 200 "},
        {"a file beside the page", "GET /../CMakeLists.txt HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 404 "},
        {"a GET of the command", "GET /cmd HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 405 "},
        {"garbage", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 "},
        {"a chunked body", "POST /cmd HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 "},
    };
    // Each request gets its own connection, one after the other. EXPECT lets the remaining cases
    // run after a failure, and `what` names the one that failed.
    for (const Case& c : cases) EXPECT_TRUE(http_exchange(port, c.request).starts_with(c.status)) << c.what;
    // The status alone would not show whether a refused command was sent on regardless. The
    // request with the foreign Origin carries the same device and command as the accepted one, so
    // a leak would count 2 here.
    EXPECT_EQ(serve.count("page sent lock on to 861234567890123"), 1u) << serve.output();
}
