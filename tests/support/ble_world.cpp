#include "ble_world.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "support/nuvix_string.h"

namespace velora_test {
namespace {

constexpr uint8_t kControlStart = 0x5E;
constexpr size_t kControlOverhead = 6;  // start, zero, length, command, CRC
constexpr size_t kHeaderBytes = 7;

}  // namespace

Bytes control_frame(uint8_t command, const Bytes& params) {
    Bytes out{kControlStart, 0x00, static_cast<uint8_t>(params.size() + kControlOverhead), command};
    out.insert(out.end(), params.begin(), params.end());
    const uint32_t crc = crc16_ibm(out.data(), static_cast<int>(out.size()));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc & 0xff));
    return out;
}

Bytes phone_packet(const Bytes& frame) {
    Bytes out{'A', 'T', '>', 0x00, 0x05, static_cast<uint8_t>(frame.size())};
    out.insert(out.end(), frame.begin(), frame.end());
    out.push_back('\r');
    out.push_back('\n');
    return out;
}

nlohmann::json ctl_json(BikeSim& sim, const std::vector<std::string>& words) {
    const std::string answer = sim.ctl(words);
    if (!answer.starts_with("ok {")) {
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

BlePeer::BlePeer(const Sandbox& box) {
    fd_ = ::open(box.path("/dev/ttyHSL2").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    termios tio{};
    if (tcgetattr(fd_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
}

BlePeer::~BlePeer() {
    if (fd_ >= 0) close(fd_);
}

void BlePeer::send_raw(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void BlePeer::fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(timeout.count(), 0))) <= 0) return;
    uint8_t buf[512];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) pending_.insert(pending_.end(), buf, buf + n);
}

std::optional<Bytes> BlePeer::next_frame(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Control frames and noise before a start byte are not bus frames.
        auto start = std::find(pending_.begin(), pending_.end(), kFrameStart);
        pending_.erase(pending_.begin(), start);
        if (pending_.size() >= kHeaderBytes) {
            const size_t total = (pending_[5] | pending_[6] << 8) + kFrameOverhead;
            if (pending_.size() >= total) {
                Bytes frame(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(total));
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(total));
                return frame;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        fill(left);
    }
}

std::optional<Bytes> BlePeer::ask(uint16_t id, const Bytes& data, uint8_t src, std::chrono::milliseconds timeout) {
    drain();
    send(id, data, src);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<Bytes> f = next_frame(left);
        if (!f) return std::nullopt;
        auto view = parse_bus_frame(*f);
        if (view && view->id == id) return f;
    }
}

Bytes BlePeer::read_raw(std::chrono::milliseconds window, size_t want) {
    const auto until = std::chrono::steady_clock::now() + window;
    while (pending_.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        fill(left);
    }
    Bytes out;
    out.swap(pending_);
    return out;
}

void BlePeer::drain() {
    uint8_t buf[512];
    while (read(fd_, buf, sizeof buf) > 0) {
    }
    pending_.clear();
}

// ---- the cloud side -------------------------------------------------------------------------

std::string box_imei(const Sandbox& box) {
    if (!box.exists("/iot/conf/sn_list.txt")) return "";
    // "ICCID;serial;IMEI;MAC;"
    std::istringstream fields(box.read("/iot/conf/sn_list.txt"));
    std::string field;
    for (int i = 0; i < 3 && std::getline(fields, field, ';'); ++i) {
    }
    return field.size() >= 10 ? field : "";
}

}  // namespace velora_test
