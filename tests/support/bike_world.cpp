/*
 * Runs a simulated bike box for system tests by starting the broker, simulator, launcher and cloud
 * watcher as child processes and reading their output. BikeBox brings up the broker and then the
 * simulator in its constructor; start_service is a separate step, so a test can arrange the bike
 * through ctl first. BusPeer talks on the serial line itself, sending frames and picking answers
 * out of whatever arrives. EventWatch and wait_for_log search the complete output again at each
 * try, so nothing that came before the wait is missed.
 */
#include "bike_world.h"


#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "serial/message_ids.h"
#include "support/byte_codec.h"

namespace velora_test {
namespace {


// A stream drops trailing zeros where std::to_string would write six decimals: 10 gives "10" and
// 0.5 gives "0.5".
std::string scale_text(double scale) {
    std::ostringstream s;
    s << scale;
    return s.str();
}

std::vector<std::string> sim_argv(const Sandbox& box, const BikeSim::Options& o) {
    std::vector<std::string> argv{build_file("velora-sim"), "run", "--root", box.root(), "--broker-port",
                                  std::to_string(o.broker_port), "--user", o.user, "--pass", o.pass};
    if (!o.lib.empty()) {
        argv.emplace_back("--lib");
        argv.push_back(o.lib);
    }
    if (o.pace) argv.emplace_back("--pace");
    return argv;
}

}  // namespace

Bytes bus_frame(NodeAddress dst, NodeAddress src, MsgId id, const Bytes& data) {
    // Room for the data plus the frame's overhead, then cut to the length the codec returns. The
    // codec fills the buffer before resize shortens it, as the argument is evaluated first.
    Bytes out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(dst, src, id, data, out));
    return out;
}

std::string hex(const Bytes& bytes) { return hex_encode(bytes, HexCase::UPPER, ' '); }

// Built once, at the first call, and kept in a static, so the returned reference stays valid. Ten
// groups hold 28 rows of their own, and the five common rows follow each group: 28 + 10 * 5 = 78.
const std::vector<PollRow>& polling_rows() {
    static const std::vector<PollRow> rows = [] {
        constexpr NodeAddress M = NodeAddress::MOTOR;
        constexpr NodeAddress B1 = NodeAddress::BATTERY1;
        constexpr NodeAddress B2 = NodeAddress::BATTERY2;
        constexpr NodeAddress B3 = NodeAddress::BATTERY3;
        const std::vector<std::vector<PollRow>> groups = {
            {{M, MsgId::ODOMETER}, {M, MsgId::ERROR}, {M, MsgId::SUPPORT_LEVEL}},
            {{M, MsgId::MOTOR_POWER}, {M, MsgId::RIDER_POWER}, {M, MsgId::RANGE}},
            {{M, MsgId::DISPLAY_STATUS}},
            {{B1, MsgId::BATTERY_TEMPERATURE},
             {B1, MsgId::BATTERY_VOLTAGE},
             {B1, MsgId::BATTERY_CURRENT}},
            {{B1, MsgId::BATTERY_SOC}, {B1, MsgId::BATTERY_REMAINING}, {B1, MsgId::BATTERY_CHARGING}},
            {{B1, MsgId::ERROR}, {B2, MsgId::BATTERY_SOC}, {B2, MsgId::BATTERY_TEMPERATURE}},
            {{B2, MsgId::BATTERY_VOLTAGE},
             {B2, MsgId::BATTERY_CURRENT},
             {B2, MsgId::BATTERY_REMAINING}},
            {{B2, MsgId::BATTERY_CHARGING}, {B2, MsgId::ERROR}, {B3, MsgId::BATTERY_SOC}},
            {{B3, MsgId::BATTERY_TEMPERATURE},
             {B3, MsgId::BATTERY_VOLTAGE},
             {B3, MsgId::BATTERY_CURRENT}},
            {{B3, MsgId::BATTERY_REMAINING}, {B3, MsgId::BATTERY_CHARGING}, {B3, MsgId::ERROR}},
        };
        constexpr NodeAddress all = NodeAddress::BROADCAST;
        std::vector<PollRow> out;
        for (const auto& own : groups) {
            out.insert(out.end(), own.begin(), own.end());
            // These five rows come round ten times per cycle, each group row just once. Moving a
            // row between groups therefore changes its place in the order, not the total.
            for (PollRow tail : {PollRow{all, MsgId::LTE_SIGNAL}, PollRow{all, MsgId::GPS_VALID},
                                 PollRow{all, MsgId::GPS_SIGNAL}, PollRow{M, MsgId::MOTOR_LIGHT},
                                 PollRow{M, MsgId::MOTOR_LOCK}})
                out.push_back(tail);
        }
        return out;
    }();
    return rows;
}

// An address that is not in the table leaves the name empty, so the key then starts with the
// blank. Address 0x15 with id 0x0102 gives "BATTERY2 0x0102".
std::string poll_key(NodeAddress dst, MsgId id) {
    static const std::vector<std::pair<uint8_t, std::string>> names = {
        {0x01, "MOTOR"}, {0x03, "DISPLAY"}, {0x04, "APP"}, {0x05, "BATTERY1"}, {0x06, "BOX"}, {0x07, "BLE_MCU"},
        {0x08, "GD32"}, {0x09, "HUB_LOCK"}, {0x15, "BATTERY2"}, {0x25, "BATTERY3"}, {0xAA, "UPDATER"}, {0xFF, "BROADCAST"}};
    std::string name;
    for (const auto& [a, n] : names)
        if (a == wire(dst)) name = n;
    // "0x" and four hex digits take six characters, plus the terminator.
    char id_text[8];
    snprintf(id_text, sizeof id_text, "0x%04X", wire(id));
    return name + " " + id_text;
}

std::string service_log(const Sandbox& box) {
    std::vector<std::filesystem::path> files;
    // With an error code a missing log directory yields an empty log instead of an exception,
    // which lets callers poll before the service has created it.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(box.path("/iot/log"), ec))
        if (e.is_regular_file(ec) && e.path().extension() == ".log") files.push_back(e.path());
    // Directory iteration has no defined order; sorting by path puts the files in sequence as long
    // as their names sort by date.
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) all += read_file(f.string());
    return all;
}

bool wait_for_log(const Sandbox& box, std::string_view text, std::chrono::milliseconds timeout, size_t times) {
    return eventually(
        [&] {
            const std::string log = service_log(box);
            size_t n = 0;
            // Continues behind each match, so overlapping ones do not count: "aa" is found twice
            // in "aaaa". The text must not be empty, or the search would not move on.
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
            return n >= times;
        },
        timeout);
}

// ---- BikeSim --------------------------------------------------------------------------------

BikeSim::BikeSim(const Sandbox& box, Options options)
    : box_(box),
      process_(sim_argv(box, options), {{{"VELORA_TIME_SCALE", scale_text(options.time_scale)}}, {}, box.path("sim.out")}) {
    // The outcome is stored instead of failing here, so the caller can test ready() and show the
    // child's output, as BikeBox does.
    ready_ = process_.wait_for("sim: ready", 10s);
}

// Each command runs a fresh control process and blocks until it ends. The trailing line ends are
// removed so that callers can compare the answer with "ok" directly.
std::string BikeSim::ctl(const std::vector<std::string>& words) {
    std::vector<std::string> argv{build_file("velora-sim"), "ctl", "--root", box_.root()};
    argv.insert(argv.end(), words.begin(), words.end());
    Completed done = run_program(argv);
    std::string out = done.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

nlohmann::json BikeSim::line_status() {
    std::string answer = ctl({"status"});
    if (!answer.starts_with("ok {")) return nullptr;
    // The last argument turns parse errors into a discarded value instead of an exception.
    // substr(3) drops "ok " and keeps the opening brace.
    nlohmann::json j = nlohmann::json::parse(answer.substr(3), nullptr, false);
    if (j.is_discarded()) return nullptr;
    // On a non-const value operator[] adds a missing key as null, so an answer without this line
    // also comes out as null.
    return j["lines"]["ttyHSL1"];
}

// ---- BusPeer --------------------------------------------------------------------------------

BusPeer::BusPeer(const Sandbox& box) : line_(box.path("/dev/ttyHSL1"), declared_bus_frames()) {}

// ASSERT_TRUE leaves this function only, which has to return void for it; the calling test goes on
// with the failure recorded.
void BusPeer::send_raw(const Bytes& bytes) { ASSERT_TRUE(line_.send(bytes)); }

std::optional<Bytes> BusPeer::next_frame(std::chrono::milliseconds timeout) {
    return line_.next(timeout, [](const Bytes&) { return true; });
}

std::vector<Bytes> BusPeer::frames_for(std::chrono::milliseconds window) {
    std::vector<Bytes> out;
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
        // The rest is worked out anew each round, so many frames cannot stretch the window. It is
        // cut to whole milliseconds: 0.7 ms left counts as 0 and ends the loop.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return out;
        if (auto f = next_frame(left)) out.push_back(std::move(*f));
    }
}

std::optional<Bytes> BusPeer::ask(NodeAddress dst, MsgId id, const Bytes& data, std::chrono::milliseconds timeout) {
    // Drops earlier frames first, so an old answer with the same id is not taken for this one.
    drain();
    send(dst, id, data);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<Bytes> f = next_frame(left);
        if (!f) return std::nullopt;
        auto view = parse_bus_frame(*f);
        // Frames that do not parse, carry another id or go to another node are passed over, and
        // the time they took counts against the same deadline.
        if (view && view->id == id && (view->dst == NodeAddress::BOX || view->dst == NodeAddress::BROADCAST))
            return f;
    }
}

// ---- events ---------------------------------------------------------------------------------

EventWatch::EventWatch(const Broker& broker, const std::string& output_path)
    : process_({build_file("velora-cloud"), "watch", "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--user",
                broker.user(), "--pass", broker.pass()},
               {{}, {}, output_path}) {}

bool EventWatch::ready() { return process_.wait_for("velora-cloud: watching", 10s); }

// Parses the child's whole output again at each call. A last line still being written fails to
// parse and is skipped, then found complete by a later call.
std::vector<EventRecord> EventWatch::events() {
    std::vector<EventRecord> out;
    std::istringstream lines(process_.output());
    for (std::string line; std::getline(lines, line);) {
        // Passes over plain text such as the line ready() waits for.
        if (!line.starts_with('{')) continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || j.value("record", "") != "event") continue;
        EventRecord r;
        r.device = j.value("device", "");
        r.utc = j.value("utc", 0u);
        r.type = j.value("event_type", -1);
        // Without the key value stays empty, and an empty optional equals no number, so count()
        // does not match such a record.
        if (j.contains("value")) r.value = j["value"].get<int>();
        r.bytes = j.value("bytes", 0);
        out.push_back(r);
    }
    return out;
}

size_t EventWatch::count(int type, int value) {
    auto all = events();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const EventRecord& r) { return r.type == type && r.value == value; }));
}

bool EventWatch::wait_for(int type, int value, std::chrono::milliseconds timeout, size_t times) {
    // At least `times`, so further events of the same kind do not spoil the wait.
    return eventually([&] { return count(type, value) >= times; }, timeout);
}

// ---- BikeBox --------------------------------------------------------------------------------

BikeBox::BikeBox(const Sandbox& box, double time_scale)
    : box_(box), scale_(time_scale), broker_(box.path("/broker"), "box-user", "box-pass") {
    // EXPECT rather than ASSERT, as a constructor cannot use the return inside ASSERT.
    // Construction goes on after a failure.
    EXPECT_TRUE(broker_.ready()) << "mosquitto did not start";
    BikeSim::Options o;
    o.time_scale = time_scale;
    o.broker_port = broker_.port();
    o.user = broker_.user();
    o.pass = broker_.pass();
    o.lib = build_file("libVelora.so");
    // Built here and not in the initializer list because the options need the port and login of
    // the running broker.
    sim_.emplace(box, o);
    EXPECT_TRUE(sim_->ready()) << sim_->process().output();
}

void BikeBox::start_service(std::vector<std::pair<std::string, std::string>> env) {
    // The service gets the simulator's scale; with different ones, timeouts on the two sides would
    // not fit together.
    env.emplace_back("VELORA_TIME_SCALE", scale_text(scale_));
    // On a second call emplace destroys the earlier Process before it builds the new one.
    launcher_.emplace(std::vector<std::string>{build_file("velora-launcher"), "--root", box_.root()},
                      Process::Options{std::move(env), {}, box_.path("launcher.out")});
}

void BikeBox::ctl(const std::vector<std::string>& words) {
    std::string answer = sim_->ctl(words);
    EXPECT_TRUE(answer == "ok" || answer.starts_with("ok ")) << answer;
}

}  // namespace velora_test
