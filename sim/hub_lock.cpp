/*
 * Requests enter through on_frame, which tells them apart by payload length alone: agree leaves an
 * expanded AES key in key_, and command obeys nothing until that key exists. Both wrap their reply
 * with answer and keep counters that state reports. The settings file is reread inside each
 * request, so an edit counts from the next frame on. The verbs at the end reach the lock through
 * the bike bus device and set fault flags that later requests run into.
 */
#include "hub_lock.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bike_gd32.h"
#include "ble/bt_security.h"
#include "config/iot_config.h"
#include "simulator.h"

namespace sim {
namespace {

// A file that cannot be opened gives the defaults as a whole; otherwise the parser gets the
// complete text.
HubLockSettings read_settings(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return kHubLockDefaults;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return hub_lock_settings_from_text(text);
}

constexpr NodeAddress kHubLockAddress = NodeAddress::HUB_LOCK;

}  // namespace

bool HubLock::takes(const BusFrameView& f) { return f.dst == kHubLockAddress && f.id == kIdHubLockRequest; }

// A length that fits neither request gives no answer at all, not a refusal, and touches no
// counter.
std::vector<HubLock::Frame> HubLock::on_frame(const BusFrameView& f) {
    if (!takes(f)) return {};
    if (f.data.size() == kHubLockPublicSize) return {agree(f)};
    if (f.data.size() == kAesBlock) return {command(f)};
    return {};
}

// The buffer is allocated at its largest size and then cut to the length build_bus_frame returns.
// The reply goes to whoever sent the request.
HubLock::Frame HubLock::answer(const BusFrameView& request, MsgId id, std::span<const uint8_t> data) const {
    Frame out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(request.src, kHubLockAddress, id, data, out));
    return out;
}

// The empty-answer fault comes first and leaves key_ and agreements_ alone, so a key agreed
// earlier stays in force.
HubLock::Frame HubLock::agree(const BusFrameView& f) {
    if (empty_answers_ > 0) {
        --empty_answers_;
        ++empty_sent_;
        return answer(f, kIdHubLockKey, {});
    }
    const HubLockSettings s = read_settings(settings_file_);
    const uint32_t y = hub_lock_private_exponent();
    const uint32_t b = get_le32(f.data, 0);
    // Diffie-Hellman: with generator 5, modulus 23, y = 6 and b = 19, the lock sends a = 5^6 mod
    // 23 = 8 and derives its key from 19^6 mod 23 = 2. The box reaches the same 2 from a and its
    // own exponent.
    const uint32_t a = my_power(s.generator, y, s.modulus);
    // This replaces any earlier key, so commands must be encrypted with the newest one.
    key_ = aes128_expand_key(hub_lock_aes_key(my_power(b, y, s.modulus)));
    ++agreements_;
    std::array<uint8_t, kHubLockPublicSize> data{};
    put_le32(data.data(), a);
    return answer(f, kIdHubLockKey, data);
}

// A missing key, a jam and a wrong word all end in the same refused answer; the sender is never
// left without a reply.
HubLock::Frame HubLock::command(const BusFrameView& f) {
    bool obey = false;
    if (key_ && !jammed_) {
        const HubLockSettings s = read_settings(settings_file_);
        // The fixed-size span needs exactly one block of data, which the length check in on_frame
        // guarantees.
        const AesBlock plain = aes128_decrypt_block(*key_, std::span<const uint8_t, kAesBlock>(f.data.data(), kAesBlock));
        // The command word fills the first four bytes, little-endian, and the rest must be zero. A
        // block decrypted with the wrong key almost surely fails this.
        const bool tail_clear = std::all_of(plain.begin() + 4, plain.end(), [](uint8_t b) { return b == 0; });
        const uint32_t word = get_le32(plain, 0);
        if (tail_clear && word == s.lock_word) {
            locked_ = true;
            obey = true;
        } else if (tail_clear && word == s.unlock_word) {
            locked_ = false;
            obey = true;
        }
    }
    ++(obey ? obeyed_ : refused_);
    const std::array<uint8_t, 1> data{static_cast<uint8_t>(obey ? kHubLockObeyed : 0)};
    return answer(f, kIdHubLockCommand, data);
}

nlohmann::json HubLock::state() const {
    return {{"locked", locked_},   {"key_agreed", key_.has_value()}, {"jammed", jammed_},
            {"agreements", agreements_}, {"empty_answers", empty_sent_}, {"obeyed", obeyed_},
            {"refused", refused_}};
}

// ---- verbs --------------------------------------------------------------------------------------

namespace {
// The cast gives null when the device is of another type, so callers must test the result.
HubLock* hub_lock(Simulator& sim) {
    auto* bus = dynamic_cast<BikeBus*>(sim.device("ttyHSL1"));
    return bus ? &bus->hub_lock() : nullptr;
}
}  // namespace

std::string verb_hub_lock_empty(Simulator& sim, std::span<const std::string> args) {
    unsigned n = 0;
    if (args.size() != 1) return "error usage: hub-lock-empty N";
    // The end check rejects trailing text: "12x" parses as 12 but stops at the x. N = 0 is
    // accepted and cancels empty answers still pending.
    const auto [end, ec] = std::from_chars(args[0].data(), args[0].data() + args[0].size(), n);
    if (ec != std::errc() || end != args[0].data() + args[0].size() || n > 1000) return "error usage: hub-lock-empty N";
    HubLock* lock = hub_lock(sim);
    if (!lock) return "error no bike bus";
    lock->set_empty_answers(n);
    return "ok the next " + std::to_string(n) + " key-agreement answers carry no data";
}

std::string verb_hub_lock_jam(Simulator& sim, std::span<const std::string> args) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return "error usage: hub-lock-jam on|off";
    HubLock* lock = hub_lock(sim);
    if (!lock) return "error no bike bus";
    // The jam affects commands only; key agreement goes on as before.
    lock->set_jammed(args[0] == "on");
    return "ok hub lock " + std::string(args[0] == "on" ? "jammed" : "free");
}

}  // namespace sim
