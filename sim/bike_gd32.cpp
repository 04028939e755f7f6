/*
 * Cuts the incoming byte stream into frames, counts them and routes each to the bootloaders first,
 * then to the hub lock or the bike, sending the answers back with emit. Bytes of an unfinished
 * frame wait in pending_ for the next call of on_bytes. Timers on the event loop drive the bike's
 * one-second tick and the bootloaders' late replies; both hold a copy of ticking_ and test it
 * before they touch the object. The two state methods turn the counters and models into JSON.
 */
#include "bike_gd32.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/platform.h"

namespace sim {
namespace {

// The box sends frames of up to 2065 bytes (firmware blocks); a longer declared length is noise.
constexpr size_t kMaxFrameBytes = 4096;
constexpr size_t kHeaderBytes = 7;  // start, dst, src, id, length
// A frame that stops arriving for this long is given up, as the box's own reader does.
constexpr std::chrono::seconds kFrameSilence{2};

std::string poll_key(NodeAddress dst, MsgId id) {
    std::array<char, 8> hex{};
    snprintf(hex.data(), hex.size(), "0x%04X", wire(id));
    return node_name(dst) + " " + hex.data();
}

}  // namespace

BikeBus::BikeBus(std::string line, EventLoop& loop) : SerialDevice(std::move(line), loop) { schedule_tick(1); }

BikeBus::~BikeBus() { *ticking_ = false; }

// Second n falls n device seconds after the start, so the bike's clock never drifts.
void BikeBus::schedule_tick(unsigned second) {
    // Each due time is counted from started_, not from the previous tick, so a tick that runs late
    // shortens the wait for the next one by the same amount.
    auto due = started_ + std::chrono::duration_cast<HostClock::duration>(
                              platform::clock::host_duration(std::chrono::seconds(second)));
    loop().after(due - HostClock::now(), [this, alive = ticking_, second] {
        // The captured copy keeps the flag alive after the BikeBus is gone, so this test must come
        // before any use of a member.
        if (!*alive) return;
        emit(bike_.tick_second());
        schedule_tick(second + 1);
    });
}

void BikeBus::emit(const std::vector<Frame>& frames) {
    for (const Frame& f : frames) send(f);
}

void BikeBus::on_bytes(std::span<const uint8_t> bytes) {
    const auto now = HostClock::now();
    // Runs before the new bytes are appended, so a fresh frame is not read as the tail of an
    // abandoned one.
    if (!pending_.empty() && now - last_byte_ > platform::clock::host_duration(kFrameSilence)) pending_.clear();
    last_byte_ = now;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());

    size_t at = 0;  // start of the unread bytes
    while (at < pending_.size()) {
        if (pending_[at] != kFrameStart) {
            ++at;
            continue;
        }
        if (pending_.size() - at < kHeaderBytes) break;
        // The length is little-endian and counts the data only: bytes 0x04 0x01 mean 260 data
        // bytes, to which the fixed overhead is added.
        const size_t total = (pending_[at + 5] | pending_[at + 6] << 8) + kFrameOverhead;
        // Without this limit a stray start byte could declare some 65000 bytes and hold back the
        // real frames behind it until they had all arrived.
        if (total > kMaxFrameBytes) {
            ++bad_frames_;
            ++at;
            continue;
        }
        if (pending_.size() - at < total) break;
        auto frame = parse_bus_frame(std::span<const uint8_t>(pending_).subspan(at, total));
        if (!frame) {
            // Not a frame after all: look for the next start byte inside it.
            ++bad_frames_;
            ++at;
            continue;
        }
        ++frames_in_;
        relay(*frame);
        at += total;
    }
    // Erased once, after the loop, so the storage stays put while relay works on a frame parsed
    // from it. What remains is at most one incomplete frame.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void BikeBus::relay(const BusFrameView& frame) {
    // Every frame counts for the part it was addressed to, the bootloaders' business included.
    Count& c = polls_[poll_key(frame.dst, frame.id)];
    ++c.asked;
    ++senders_[poll_key(frame.src, frame.id)];
    // A reply without frames still ends the routing here: the bike never sees a frame the
    // bootloaders took.
    if (std::optional<BootReply> boot = boot_.on_frame(frame)) {
        // Counted when the answer is decided, so a delayed reply shows as answered before it is
        // sent.
        if (!boot->frames.empty()) ++c.answered;
        if (boot->delay_ms == 0) return emit(boot->frames);
        const auto late = platform::clock::host_duration(std::chrono::milliseconds(boot->delay_ms));
        loop().after(std::chrono::duration_cast<HostClock::duration>(late),
                     [this, alive = ticking_, frames = std::move(boot->frames)] {
                         if (*alive) emit(frames);
                     });
        return;
    }
    std::vector<Frame> answers =
        HubLock::takes(frame) ? hub_lock_.on_frame(frame) : bike_.on_frame(frame, faults().wrong_answers);
    if (!answers.empty()) ++c.answered;
    emit(answers);
}

nlohmann::json BikeBus::model_state() const {
    nlohmann::json polls = nlohmann::json::object();
    for (const auto& [key, c] : polls_) polls[key] = {{"asked", c.asked}, {"answered", c.answered}};
    nlohmann::json state = bike_.state();
    state["frames_in"] = frames_in_;
    state["bad_frames"] = bad_frames_;
    state["polls"] = polls;
    state["senders"] = senders_;
    state["hub_lock"] = hub_lock_.state();
    return state;
}

nlohmann::json BikeBus::flash_state() const {
    nlohmann::json flash = nlohmann::json::object();
    for (const BootPart* p : {&boot_.motor(), &boot_.display(), &boot_.gd32()}) {
        const FlashModel& f = p->flash();
        char crc[11];
        snprintf(crc, sizeof crc, "0x%08X", f.stored_crc());
        nlohmann::json version = nullptr;
        if (p->version()) {
            char v[11];
            snprintf(v, sizeof v, "0x%08X", *p->version());
            version = v;
        }
        flash[hex_image_layout(p->model()).name] = {
            {"blocks_done", f.blocks_written()}, {"blocks_total", f.blocks_total()}, {"write_commands", p->write_commands()}, {"state_queries", p->state_queries()}, {"size", f.bytes_written()},
            {"crc", crc}, {"crc_ok", f.crc_matches()}, {"version", version},
            {"state", p->in_bootloader() ? "bootloader" : "application"},
            {"fault", std::string(boot_fault_name(p->fault()))}};
    }
    // Must follow the loop, which assigns the display's whole object and would wipe this extra
    // field.
    flash[hex_image_layout(boot_.display().model()).name]["slave"] = boot_.display().display_slave();
    return flash;
}

}  // namespace sim
