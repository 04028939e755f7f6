/*
 * Sends queued commands over the serial line one at a time and works out what became of each.
 * next() builds and sends a frame and arms a time-out; finish() records the outcome, called from
 * on_bytes() for a matching frame or from the timer otherwise, and then calls next() again until
 * the queue is empty. Counters read from the other lines' devices before the send and at the
 * time-out tell a forwarded command from a lost one. The verbs at the end check their arguments
 * and, for a run, stream its results to the client through the Watch callbacks.
 */
#include "factory_station.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "factory/factory_test.h"
#include "platform/platform.h"
#include "serial/bus_frame.h"
#include "control.h"
#include "simulator.h"
#include "support/byte_codec.h"

namespace sim {
namespace {

constexpr size_t kKeptResults = 200;
constexpr size_t kPreviewBytes = 48;
constexpr NodeAddress kBox = NodeAddress::BOX;

std::string id_text(MsgId id) {
    char buf[8];
    snprintf(buf, sizeof buf, "0x%04X", wire(id));
    return buf;
}

// A number up to 65535, decimal or 0x-hexadecimal.
std::optional<uint16_t> parse_id(std::string_view word) {
    int base = 10;
    if (word.starts_with("0x") || word.starts_with("0X")) {
        word.remove_prefix(2);
        base = 16;
    }
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v, base);
    // The whole word must be used up, so "12x" fails, and a bare "0x" fails because nothing is
    // left of it. "0xF41A" gives 62490, while "65536" parses but is over the limit.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size() || v > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// Null both when the line has no device and when its device is of another type, so callers have to
// check.
FactoryStation* station(Simulator& sim) { return dynamic_cast<FactoryStation*>(sim.device("ttyHSL3")); }

// The results in the order a summary counts them.
constexpr std::array<std::string_view, 3> kResults = {"answer", "forwarded", "no answer"};

// Frames of `id` from the station as the parts' models count them, by requester: a frame of the same
// id that the box sends on its own (a bike-bus message can share a factory command's id) is no forward.
std::map<std::string, uint64_t> forwards_seen(Simulator& sim, MsgId id) {
    std::map<std::string, uint64_t> seen;
    char station_name[8];
    snprintf(station_name, sizeof station_name, "0x%02X", static_cast<unsigned>(FactoryStation::kStationAddress));
    // Sender and id as in "0x0A 0xF41A". This has to match the keys in the models' tables to the
    // letter, or nothing is found.
    const std::string key = station_name + (" " + id_text(id));
    auto count = [&](const char* line, const char* part, const char* table, auto&& asked) {
        SerialDevice* d = sim.device(line);
        if (!d) return;
        const nlohmann::json counts = d->status()["model"].value(table, nlohmann::json::object());
        // A part that has no entry for the key is left out of the map, and finish() reads that as
        // a count of zero.
        if (counts.contains(key)) seen[part] += asked(counts[key]);
    };
    // The two tables differ in shape: "senders" holds plain numbers, "polls" holds objects with
    // the number under "asked".
    count("ttyHSL1", "GD32", "senders", [](const nlohmann::json& n) { return n.get<uint64_t>(); });
    count("ttyHSL2", "BLE chip", "polls", [](const nlohmann::json& c) { return c.value("asked", uint64_t{0}); });
    return seen;
}

// Printable bytes of the data, for a line a person reads ("" when any is not).
std::string printable(const std::string& hex) {
    const auto bytes = hex_decode(hex);
    if (!bytes || bytes->empty()) return "";
    std::string text;
    for (uint8_t b : *bytes) {
        if (b < 0x20 || b > 0x7E) return "";
        text += static_cast<char>(b);
    }
    return text;
}

}  // namespace

FactoryStation::FactoryStation(std::string line, EventLoop& loop) : SerialDevice(std::move(line), loop) {}

// Time-outs already handed to the loop cannot be withdrawn. They hold their own reference to this
// flag and return on false before they touch the destroyed station.
FactoryStation::~FactoryStation() { *alive_ = false; }

std::vector<FactoryStation::Command> FactoryStation::full_run() {
    std::vector<Command> run;
    for (MsgId id : kFactoryCommandIds) {
        Command c{id, {}};
        if (id == MsgId::NET_LED_TEST || id == MsgId::GPS_LED_TEST) c.data = {0x01, 0x00};
        run.push_back(std::move(c));
    }
    return run;
}

bool FactoryStation::line_open() const {
    // The port the box opens is the pty's slave; this process holds it open too, so look for another.
    const std::string pty = pty_path();
    // An empty path must not go further: the comparison below relies on pty being non-empty.
    if (pty.empty()) return false;
    const std::string self = std::to_string(getpid());
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename();
        // Names made of digits alone are processes; entries such as "self" or "net" are passed
        // over, and so is this process under its own number.
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;  // another user's process, or one that has just ended: not ours to see
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            // A link that cannot be read comes back as an empty path, which never equals pty.
            if (std::filesystem::read_symlink(fd.path(), link_ec) == pty) return true;
        }
    }
    return false;
}

bool FactoryStation::start(std::vector<Command> commands, std::chrono::milliseconds wait, Watch watch) {
    // Refused before any member is changed, so the run in progress keeps its wait, its watch and
    // its counts.
    if (running()) return false;
    wait_ = wait;
    watch_ = std::move(watch);
    run_size_ = commands.size();
    run_done_ = 0;
    run_counts_.clear();
    for (auto& c : commands) queue_.push_back(std::move(c));
    next();
    return true;
}

void FactoryStation::next() {
    // Cleared before the queue is looked at: with both empty, running() turns false, and that is
    // how finish() knows the run is over.
    current_.reset();
    if (queue_.empty()) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    current_request_.assign(current_->data.size() + kFrameOverhead, 0);
    // The buffer is made large enough for the data and the frame overhead first, then cut to the
    // length that build_bus_frame() returns.
    current_request_.resize(build_bus_frame(kBox, kStationAddress, current_->id, current_->data, current_request_));
    // Read before the send, so that whatever this command causes shows as a rise over the stored
    // counts.
    if (probe_) seen_before_ = probe_(current_->id);
    send(current_request_);
    // Each send gets its own number and finish() moves it on as well. The first command waits
    // under 1; its answer makes it 2 and the next command goes out under 3, so when the first
    // timer fires, its 1 no longer matches and it does nothing.
    const uint64_t gen = ++generation_;
    // wait_ is device time, while the loop counts host time, hence the conversion.
    loop().after(platform::clock::host_duration(wait_), [this, alive = alive_, gen] {
        if (*alive && gen == generation_ && current_) finish(nullptr);
    });
}

// A null answer stands for the time-out. current_ must be set, which both callers check, and it
// stays set until next(), so a start() made from the result callback is refused.
void FactoryStation::finish(const std::vector<uint8_t>* answer) {
    ++generation_;
    const MsgId id = current_->id;
    const char* name = factory_command_name(static_cast<MsgId>(id));
    nlohmann::json r = {{"seq", ++seq_},
                        {"id", id_text(id)},
                        {"command", name ? name : "unknown"},
                        {"request", hex_encode(current_request_, HexCase::LOWER)}};
    if (answer) {
        const auto view = parse_bus_frame(*answer);
        r["result"] = "answer";
        r["answer"] = hex_encode(*answer, HexCase::LOWER);
        r["data"] = view ? hex_encode(view->data, HexCase::LOWER) : "";
        r["length_field"] = view ? view->declared_length : 0;
    } else {
        r["result"] = "no answer";
        r["answer"] = nullptr;
        if (probe_) {
            for (const auto& [part, n] : probe_(id)) {
                const auto before = seen_before_.find(part);
                // Only a rise counts: 3 before and 4 now is a forward, 3 and 3 is not, and a part
                // not seen before starts from 0. The map is sorted by name, so if both parts rose,
                // "BLE chip" is reported and "GD32" is not.
                if (n <= (before == seen_before_.end() ? 0 : before->second)) continue;
                r["result"] = "forwarded";
                r["to"] = part;
                break;
            }
        }
    }
    r["run"] = {{"index", ++run_done_}, {"of", run_size_}};
    ++run_counts_[r["result"].get<std::string>()];
    printf("factory: %s\n", r.dump().c_str());
    fflush(stdout);
    // The callback has to see the result before it is moved into results_ below.
    if (watch_.result) watch_.result(r);
    // The oldest results go once there are more than 200. seq_ runs on across runs, so it still
    // identifies a result when the index within a run repeats.
    results_.push_back(std::move(r));
    while (results_.size() > kKeptResults) results_.pop_front();
    next();
    if (running()) return;
    nlohmann::json counts = {{"commands", run_done_}};
    // Indexing the map creates a zero for an outcome that did not occur, so the summary has all
    // three counts.
    for (std::string_view k : kResults) counts[std::string(k)] = run_counts_[std::string(k)];
    // The watch is moved out and cleared before the call, so done() may start a new run at once
    // without its watch being wiped afterwards.
    Watch done = std::move(watch_);
    watch_ = {};
    if (done.done) done.done(counts);
}

void FactoryStation::on_bytes(std::span<const uint8_t> bytes) {
    // Every chunk as the box wrote it, for following a run on the simulator's output.
    printf("sim: %s <- %zu bytes: %s\n", line().c_str(), bytes.size(), hex_preview(bytes, kPreviewBytes).c_str());
    // A chunk may hold part of a frame or several of them; the scanner keeps its state between
    // calls, so frames may be split anywhere.
    for (uint8_t b : bytes) {
        const auto f = scanner_.push(b);
        if (f.empty()) continue;
        // Copied so that the bytes and the view parsed from them stay valid while finish() sends
        // the next command.
        const std::vector<uint8_t> frame(f.begin(), f.end());
        const auto view = parse_bus_frame(frame);
        // Both the id and the destination must fit. An answer that comes after its time-out meets
        // a different current command, or none, and is counted as unsolicited; if the same id is
        // waiting again, it is taken as that one's answer.
        if (current_ && view && view->id == current_->id && view->dst == kStationAddress)
            finish(&frame);
        else
            ++unsolicited_;
    }
}

nlohmann::json FactoryStation::results() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : results_) list.push_back(r);
    return list;
}

nlohmann::json FactoryStation::model_state() const {
    // The command on the line has already left the queue, so it is added to the pending ones.
    return {{"running", running()}, {"pending", queue_.size() + (current_ ? 1 : 0)}, {"results", results_.size()},
            {"unsolicited", unsolicited_}};
}

// ---- verbs --------------------------------------------------------------------------------------

std::string describe_result(const nlohmann::json& r) {
    const nlohmann::json run = r.value("run", nlohmann::json::object());
    char head[96];
    // Fixed column widths line the results up. "no answer" has nine characters in a column of ten,
    // and the blank that leaves at the end of the line is stripped before the return.
    snprintf(head, sizeof head, "%2llu/%llu %s %-24s %-10s", static_cast<unsigned long long>(run.value("index", uint64_t{0})),
             static_cast<unsigned long long>(run.value("of", uint64_t{0})), r.value("id", "").c_str(),
             r.value("command", "").c_str(), r.value("result", "").c_str());
    std::string line = head;
    const std::string result = r.value("result", "");
    if (result == "answer") {
        const std::string data = r.value("data", "");
        line += " " + (data.empty() ? std::string("(no data)") : data);
        // dump() puts the text in quotes and escapes any quote or backslash in it.
        if (const std::string text = printable(data); !text.empty()) line += " " + nlohmann::json(text).dump();
    } else if (result == "forwarded") {
        line += " to the " + r.value("to", std::string("part")) + " (answered on its link)";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::string summary_line(const nlohmann::json& counts) {
    const uint64_t n = counts.value("commands", uint64_t{0});
    std::string line = std::to_string(n) + (n == 1 ? " command:" : " commands:");
    for (std::string_view k : kResults) {
        // The colon is the last character only before the first count, so that one gets a blank
        // and the others a comma: "2 commands: 1 answer, 1 forwarded, 0 no answer".
        line += line.back() == ':' ? " " : ", ";
        line += std::to_string(counts.value(std::string(k), uint64_t{0})) + " " + std::string(k);
    }
    return (counts.value("no answer", uint64_t{0}) == 0 ? "ok " : "error ") + line;
}

namespace {

// Starts the commands on the station, its results streamed to the client that asked: `first` is
// the answer's first line.
std::string start_run(Simulator& sim, std::vector<FactoryStation::Command> commands, std::chrono::milliseconds wait,
                      const std::string& first) {
    FactoryStation* s = station(sim);
    if (!s) return "error no factory line";
    if (s->running()) return "error a factory run is still going";
    if (!s->line_open())
        return "error the factory line is closed: the box has not opened /dev/ttyHSL3 (the launcher opens it with "
               "VELORA_FACTORY_LINE=1, the demo with --factory); nothing sent";
    // The probe keeps a reference to the simulator, which must therefore outlive the station's use
    // of it.
    s->set_forward_probe([&sim](MsgId id) { return forwards_seen(sim, id); });
    // Taken after the checks above, so their refusals remain plain one-line answers. The two
    // callbacks share ownership of the stream and keep it alive after this function has returned.
    std::shared_ptr<AnswerStream> out = continue_answer();
    FactoryStation::Watch watch{[out](const nlohmann::json& r) { out->line(describe_result(r)); },
                                [out](const nlohmann::json& counts) { out->end(summary_line(counts)); }};
    if (!s->start(std::move(commands), wait, std::move(watch))) return "error a factory run is still going";
    return first;
}

}  // namespace

std::string verb_factory_run(Simulator& sim, std::span<const std::string> args) {
    constexpr const char* kUsage = "error usage: factory-run [WAIT_MS] (device milliseconds per command, 1 to 60000)";
    if (args.size() > 1) return kUsage;
    auto wait = FactoryStation::kAnswerWait;
    if (args.size() == 1) {
        // Hexadecimal works here too: 0x3E8 is 1000 ms. parse_id() itself allows up to 65535, so
        // the limit of 60000 needs its own test.
        const auto ms = parse_id(args[0]);
        if (!ms || *ms == 0 || *ms > 60000) return kUsage;
        wait = std::chrono::milliseconds(*ms);
    }
    auto run = FactoryStation::full_run();
    // Counted now because the vector is moved away in the call below.
    const size_t n = run.size();
    return start_run(sim, std::move(run), wait,
                     "ok running " + std::to_string(n) + " commands, up to " + std::to_string(wait.count()) + " device ms each");
}

std::string verb_factory_send(Simulator& sim, std::span<const std::string> args) {
    constexpr const char* kUsage = "error usage: factory-send ID [HEX] [wait=MS] (device milliseconds, 1 to 60000)";
    constexpr std::string_view kWait = "wait=";
    auto wait = FactoryStation::kAnswerWait;
    // wait= is recognised only as the last argument and then cut off, so "0xF41A 0100 wait=500"
    // leaves an ID and a HEX to count.
    if (!args.empty() && args.back().starts_with(kWait)) {
        const auto ms = parse_id(std::string_view(args.back()).substr(kWait.size()));
        if (!ms || *ms == 0 || *ms > 60000) return kUsage;
        wait = std::chrono::milliseconds(*ms);
        args = args.first(args.size() - 1);
    }
    if (args.empty() || args.size() > 2) return kUsage;
    const auto id = parse_id(args[0]);
    // Without HEX this is an empty but present vector, so a missing value below can only mean bad
    // hexadecimal.
    const auto data = args.size() == 2 ? hex_decode(args[1]) : std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{});
    if (!id || !data || data->size() > kFactoryDataMax) return kUsage;
    return start_run(sim, {{static_cast<MsgId>(*id), *data}}, wait,
                     "ok sent " + id_text(static_cast<MsgId>(*id)));
}

std::string verb_factory_results(Simulator& sim, std::span<const std::string> args) {
    if (!args.empty()) return "error usage: factory-results";
    FactoryStation* s = station(sim);
    if (!s) return "error no factory line";
    return "ok " + nlohmann::json{{"running", s->running()}, {"results", s->results()}}.dump();
}

}  // namespace sim
