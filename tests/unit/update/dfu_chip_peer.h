// The BLE chip on the far end of the box's "/dev/ttyHSL2" for the DFU tests: the shared pty peer
// with velora-sim's own DFU bootloader model behind it. In its application it answers the switch
// request (a bus frame, id 0x0007, data 0x20) and restarts into the bootloader, and the version
// request (id 0xF413) with the version of the application it last took; in the bootloader every
// SLIP packet goes to the model, which answers, checks offsets and CRCs and keeps the images.
#pragma once

#include <zip.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dfu_target.h"
#include "pty_peer.h"
#include "serial/bus_frame.h"
#include "serial/message_ids.h"
#include "update/dfu/slip_enc.h"
#include "update/dfu_uart.h"

namespace dfu_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

struct ChipOptions {
    bool answers_switch = true;       // the application takes the switch request
    bool starts_in_bootloader = false;
    bool answers_probe = true;        // the bootloader answers at all
    bool answer_in_pieces = false;    // answers come in two parts with a short pause between
    bool new_app_starts = true;       // false: a taken application never starts, the bootloader stays
    bool reports_old_version = false; // the application answers the version it had before any update
    sim::DfuTarget::Options target{};
    // Once this many bytes have come in the bootloader, the chip stops reading for `stall`, as a
    // line slower than the box's writes does: the box's output buffer fills meanwhile.
    size_t stall_after = 0;
    std::chrono::milliseconds stall{0};
};

inline constexpr std::array<uint8_t, 4> kChipVersionBefore = {0x01, 0x02, 0x00, 0x07};

class ChipPeer {
public:
    ChipPeer(const std::string& link, ChipOptions options)
        : options_(options), bootloader_(options.starts_in_bootloader), target_(options.target),
          peer_(link, [this](uint8_t b) { return split(b); }) {
        peer_.set_responder([this](velora_test::PtyPeer& p, const Bytes& m) { respond(p, m); });
    }

    // Under the lock: the model, with what it took.
    template <typename Fn>
    auto with_target(Fn&& fn) {
        std::lock_guard guard(mutex_);
        return fn(target_);
    }
    bool in_bootloader() const { return bootloader_.load(); }
    unsigned switch_requests() const { return switch_requests_.load(); }
    unsigned version_requests() const { return version_requests_.load(); }
    velora_test::PtyPeer& peer() { return peer_; }
    // Every byte the box wrote, whatever the chip made of it.
    Bytes raw() const {
        std::lock_guard guard(raw_mutex_);
        return raw_;
    }

    // The decoded SLIP packets the box sent, in order.
    std::vector<Bytes> packets() const {
        std::vector<Bytes> out;
        for (const Bytes& m : peer_.log()) {
            if (m.empty() || m.back() != kSlipEnd) continue;
            Bytes decoded(m.size());
            size_t length = 0, used = 0;
            if (slip_decode(m, decoded, length, used) == SlipDecode::COMPLETE) {
                decoded.resize(length);
                out.push_back(decoded);
            }
        }
        return out;
    }

private:
    std::optional<Bytes> split(uint8_t b) {
        {
            std::lock_guard guard(raw_mutex_);
            raw_.push_back(b);
        }
        if (bootloader_.load() && options_.stall_after > 0 && ++bootloader_bytes_ == options_.stall_after)
            std::this_thread::sleep_for(options_.stall);
        // Reader thread: the mode decides the framing of what comes next.
        if (!bootloader_.load() || bus_.in_frame()) {
            if (bus_.in_frame() || (b == kFrameStart && slip_.empty())) {
                const auto frame = bus_.push(b);
                if (frame.empty()) return std::nullopt;
                return Bytes(frame.begin(), frame.end());
            }
        }
        // A quiet line drops a packet that never ended, as the simulated chip does.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_byte_ > kIdle) slip_.clear();
        last_byte_ = now;
        slip_.push_back(b);
        if (b != kSlipEnd) return std::nullopt;
        return std::exchange(slip_, {});
    }

    void send(velora_test::PtyPeer& p, const Bytes& out) {
        if (!options_.answer_in_pieces || out.size() < 2) {
            p.send(out);
            return;
        }
        const size_t half = out.size() / 2;
        p.send(std::span(out).first(half));
        std::this_thread::sleep_for(150ms);  // well inside the receiver's second of silence
        p.send(std::span(out).subspan(half));
    }

    void respond(velora_test::PtyPeer& p, const Bytes& m) {
        if (m.empty()) return;
        if (m.front() == kFrameStart && m.back() != kSlipEnd) {
            const auto f = parse_bus_frame(m);
            if (f && f->id == MsgId::BLE_APP_VERSION && !bootloader_.load()) {
                std::optional<std::array<uint8_t, 4>> v;
                if (!options_.reports_old_version) v = with_target([](sim::DfuTarget& t) { return t.app_version(); });
                const std::array<uint8_t, 4> version = v.value_or(kChipVersionBefore);
                Bytes answer(version.size() + kFrameOverhead);
                answer.resize(build_bus_frame(f->src, f->dst, f->id, version, answer));
                ++version_requests_;
                send(p, answer);
                return;
            }
            if (!f || f->id != kSwitchToBootId) return;
            ++switch_requests_;
            if (bootloader_.load() || !options_.answers_switch || f->data.empty() || f->data[0] != kSwitchToBootCode)
                return;
            Bytes answer(f->data.size() + kFrameOverhead);
            answer.resize(build_bus_frame(f->src, f->dst, f->id, f->data, answer));
            send(p, answer);
            bootloader_.store(true);
            return;
        }
        if (!bootloader_.load() || !options_.answers_probe) return;
        Bytes out;
        bool restart = false;
        {
            std::lock_guard guard(mutex_);
            target_.feed(m, out);
            restart = target_.take_restart();
        }
        if (!out.empty()) send(p, out);
        if (restart && options_.new_app_starts) bootloader_.store(false);
    }

    ChipOptions options_;
    std::atomic<bool> bootloader_;
    std::atomic<unsigned> switch_requests_{0};
    std::atomic<unsigned> version_requests_{0};
    size_t bootloader_bytes_ = 0;  // reader thread
    BusFrameAssembler bus_;
    Bytes slip_;
    static constexpr auto kIdle = 1s;  // host time; the box pauses 3 device seconds before its probe
    std::chrono::steady_clock::time_point last_byte_{};
    mutable std::mutex raw_mutex_;
    Bytes raw_;
    std::mutex mutex_;
    sim::DfuTarget target_;
    velora_test::PtyPeer peer_;  // last: its reader thread uses everything above
};

// ---- packages ----------------------------------------------------------------------------------------

// The entries of a zip archive, read with libzip directly (not with the code under test).
inline Bytes zip_entry(const std::string& path, const std::string& name) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) throw std::runtime_error("cannot open " + path);
    zip_stat_t st;
    zip_stat_init(&st);
    Bytes out;
    if (zip_stat(za, name.c_str(), 0, &st) == 0) {
        zip_file_t* f = zip_fopen(za, name.c_str(), 0);
        out.resize(st.size);
        if (!f || zip_fread(f, out.data(), out.size()) != static_cast<zip_int64_t>(out.size())) out.clear();
        if (f) zip_fclose(f);
    }
    zip_discard(za);
    if (out.empty()) throw std::runtime_error("cannot read " + name + " of " + path);
    return out;
}

struct Entry {
    std::string name;
    Bytes bytes;
};

// Writes a stored (uncompressed) zip archive of `entries` to `path`.
inline void write_zip(const std::string& path, const std::vector<Entry>& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("cannot create " + path);
    for (const Entry& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
        const zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_OVERWRITE);
        if (index < 0) throw std::runtime_error("cannot add " + e.name);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(za) != 0) throw std::runtime_error("cannot write " + path);
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void put_varint(Bytes& out, uint64_t v) {
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        out.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
    } while (v);
}

// An unsigned init packet for an image of `size` bytes, version `version`; `type` 0 an application,
// 2 a bootloader.
inline Bytes init_packet(uint32_t size, uint32_t version, uint8_t type = 0) {
    Bytes init;
    init.push_back(0x08);  // fw_version
    put_varint(init, version);
    init.insert(init.end(), {0x20, type});
    init.push_back(type == 2 ? 0x30 : 0x38);  // bl_size or app_size
    put_varint(init, size);
    Bytes command = {0x08, 0x01, 0x12};  // op_code INIT, init
    put_varint(command, init.size());
    command.insert(command.end(), init.begin(), init.end());
    Bytes packet = {0x0a};
    put_varint(packet, command.size());
    packet.insert(packet.end(), command.begin(), command.end());
    return packet;
}

inline const char* kOneAppManifest = R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"}}})";

}  // namespace dfu_test
