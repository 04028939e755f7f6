#include "factory_station.h"

#include <charconv>
#include <cstdio>

#include "factory/factory_test.h"
#include "platform/platform.h"
#include "serial/bus_frame.h"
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
    if (word.empty() || ec != std::errc() || end != word.data() + word.size() || v > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(v);
}

FactoryStation* station(Simulator& sim) { return dynamic_cast<FactoryStation*>(sim.device("ttyHSL3")); }

}  // namespace

FactoryStation::FactoryStation(std::string line, EventLoop& loop) : SerialDevice(std::move(line), loop) {}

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

bool FactoryStation::start(std::vector<Command> commands, std::chrono::milliseconds wait) {
    if (running()) return false;
    wait_ = wait;
    for (auto& c : commands) queue_.push_back(std::move(c));
    next();
    return true;
}

void FactoryStation::next() {
    current_.reset();
    if (queue_.empty()) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    current_request_.assign(current_->data.size() + kFrameOverhead, 0);
    current_request_.resize(build_bus_frame(kBox, kStationAddress, current_->id, current_->data, current_request_));
    send(current_request_);
    const uint64_t gen = ++generation_;
    loop().after(platform::clock::host_duration(wait_), [this, alive = alive_, gen] {
        if (*alive && gen == generation_ && current_) finish(nullptr);
    });
}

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
    }
    printf("factory: %s\n", r.dump().c_str());
    fflush(stdout);
    results_.push_back(std::move(r));
    while (results_.size() > kKeptResults) results_.pop_front();
    next();
}

void FactoryStation::on_bytes(std::span<const uint8_t> bytes) {
    // Every chunk as the box wrote it, for following a run on the simulator's output.
    printf("sim: %s <- %zu bytes: %s\n", line().c_str(), bytes.size(), hex_preview(bytes, kPreviewBytes).c_str());
    for (uint8_t b : bytes) {
        const auto f = scanner_.push(b);
        if (f.empty()) continue;
        const std::vector<uint8_t> frame(f.begin(), f.end());
        const auto view = parse_bus_frame(frame);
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
    return {{"running", running()}, {"pending", queue_.size() + (current_ ? 1 : 0)}, {"results", results_.size()},
            {"unsolicited", unsolicited_}};
}

// ---- verbs --------------------------------------------------------------------------------------

std::string verb_factory_run(Simulator& sim, std::span<const std::string> args) {
    constexpr const char* kUsage = "error usage: factory-run [WAIT_MS] (device milliseconds per command, 1 to 60000)";
    if (args.size() > 1) return kUsage;
    auto wait = FactoryStation::kAnswerWait;
    if (args.size() == 1) {
        const auto ms = parse_id(args[0]);
        if (!ms || *ms == 0 || *ms > 60000) return kUsage;
        wait = std::chrono::milliseconds(*ms);
    }
    FactoryStation* s = station(sim);
    if (!s) return "error no factory line";
    auto run = FactoryStation::full_run();
    const size_t n = run.size();
    if (!s->start(std::move(run), wait)) return "error a factory run is still going";
    return "ok running " + std::to_string(n) + " commands; results as JSON lines and in factory-results";
}

std::string verb_factory_send(Simulator& sim, std::span<const std::string> args) {
    constexpr const char* kUsage = "error usage: factory-send ID [HEX] [wait=MS] (device milliseconds, 1 to 60000)";
    constexpr std::string_view kWait = "wait=";
    auto wait = FactoryStation::kAnswerWait;
    if (!args.empty() && args.back().starts_with(kWait)) {
        const auto ms = parse_id(std::string_view(args.back()).substr(kWait.size()));
        if (!ms || *ms == 0 || *ms > 60000) return kUsage;
        wait = std::chrono::milliseconds(*ms);
        args = args.first(args.size() - 1);
    }
    if (args.empty() || args.size() > 2) return kUsage;
    const auto id = parse_id(args[0]);
    const auto data = args.size() == 2 ? hex_decode(args[1]) : std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{});
    if (!id || !data || data->size() > kFactoryDataMax) return kUsage;
    FactoryStation* s = station(sim);
    if (!s) return "error no factory line";
    if (!s->start({{static_cast<MsgId>(*id), *data}}, wait)) return "error a factory run is still going";
    return "ok sent " + id_text(static_cast<MsgId>(*id));
}

std::string verb_factory_results(Simulator& sim, std::span<const std::string> args) {
    if (!args.empty()) return "error usage: factory-results";
    FactoryStation* s = station(sim);
    if (!s) return "error no factory line";
    return "ok " + nlohmann::json{{"running", s->running()}, {"results", s->results()}}.dump();
}

}  // namespace sim
