/*
 * Adds the BLE side to the bike test helpers: byte builders for control frames and phone packets,
 * a peer on the chip's serial line, and readers for the simulator's JSON state. BlePeer works like
 * BusPeer but shares its line with bytes that are no bus frames, so next_frame filters by start
 * byte. The readers turn errors into null or an empty string, which lets a test poll them.
 */
#include "ble_world.h"


#include <algorithm>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "support/nuvix_string.h"

namespace velora_test {
namespace {

constexpr uint8_t kControlStart = 0x5E;
constexpr size_t kControlOverhead = 6;  // start, zero, length, command, CRC

}  // namespace

Bytes control_frame(uint8_t command, const Bytes& params) {
    // The length byte counts the whole frame: two parameters give 2 + 6 = 8. With one byte for it,
    // at most 249 parameters fit.
    Bytes out{kControlStart, 0x00, static_cast<uint8_t>(params.size() + kControlOverhead), command};
    out.insert(out.end(), params.begin(), params.end());
    // The checksum covers everything so far, start byte included, so it has to be taken before its
    // own bytes are added.
    const uint32_t crc = crc16_ibm(out.data(), static_cast<int>(out.size()));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc & 0xff));
    return out;
}

Bytes phone_packet(const Bytes& frame) {
    // The count is that of the inner frame alone: a 12-byte frame gives 0x0C and a packet of 6 +
    // 12 + 2 = 20 bytes.
    Bytes out{'A', 'T', '>', 0x00, 0x05, static_cast<uint8_t>(frame.size())};
    out.insert(out.end(), frame.begin(), frame.end());
    out.push_back('\r');
    out.push_back('\n');
    return out;
}

nlohmann::json ctl_json(BikeSim& sim, const std::vector<std::string>& words) {
    const std::string answer = sim.ctl(words);
    if (!answer.starts_with("ok {")) {
        // Marks the test as failed but lets it run on. line_model stays silent in the same case,
        // so it suits polling.
        ADD_FAILURE() << "velora-sim ctl answered: " << answer;
        return nullptr;
    }
    nlohmann::json j = nlohmann::json::parse(answer.substr(3), nullptr, false);
    return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

nlohmann::json line_model(BikeSim& sim, const std::string& line) {
    const std::string answer = sim.ctl({"status"});
    if (!answer.starts_with("ok {")) return nullptr;
    nlohmann::json j = nlohmann::json::parse(answer.substr(3), nullptr, false);
    if (j.is_discarded() || !j["lines"].contains(line)) return nullptr;
    return j["lines"][line]["model"];
}

// ---- BlePeer --------------------------------------------------------------------------------

// Control frames and noise come as single bytes: next_frame() passes over them, read_raw() keeps them.
BlePeer::BlePeer(const Sandbox& box) : line_(box.path("/dev/ttyHSL2"), declared_bus_frames(true)) {}

void BlePeer::send_raw(const Bytes& bytes) { ASSERT_TRUE(line_.send(bytes)); }

std::optional<Bytes> BlePeer::next_frame(std::chrono::milliseconds timeout) {
    return line_.next(timeout, [](const Bytes& m) { return m.front() == kFrameStart; });
}

std::optional<Bytes> BlePeer::ask(MsgId id, const Bytes& data, NodeAddress src, std::chrono::milliseconds timeout) {
    drain();
    send(id, data, src);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<Bytes> f = next_frame(left);
        if (!f) return std::nullopt;
        auto view = parse_bus_frame(*f);
        // Matches by id alone, so an answer addressed to another `src` than the box is accepted
        // too.
        if (view && view->id == id) return f;
    }
}

// ---- the cloud side -------------------------------------------------------------------------

std::string box_imei(const Sandbox& box) {
    if (!box.exists("/iot/conf/sn_list.txt")) return "";
    // "ICCID;serial;IMEI;MAC;"
    std::istringstream fields(box.read("/iot/conf/sn_list.txt"));
    std::string field;
    // The empty body is intended: the third read leaves the third field, the IMEI, in `field`.
    // Fewer than 10 characters count as not yet known.
    for (int i = 0; i < 3 && std::getline(fields, field, ';'); ++i) {
    }
    return field.size() >= 10 ? field : "";
}

}  // namespace velora_test
