// The bike-bus self-upgrade over the real link: a sender on the far end of "/dev/ttyHSL1" streams a
// library in 128-byte blocks as the bootloader messages carry them, waits for the answer after
// every 2048 bytes, asks for the check, and the box installs the image and switches to it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../bikebus/gd32_peer.h"
#include "bikebus/usart_lock_handle.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "serial/bus_frame.h"
#include "service/iot_common.h"
#include "update/hex_image.h"
#include "update/zirko_opencpu.h"

using namespace bus_test;
using namespace std::chrono_literals;
using velora_test::Sandbox;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kSender = NodeAddress::UPDATER;
constexpr size_t kBlock = 128;
constexpr size_t kLineBaud = 38400;
constexpr const char* kEntryOnly = VELORA_TEST_IMAGE_DIR "/libVelora-entry_only.so";

const iot_dev_t kLine = [] {
    iot_dev_t t{};
    t.send_to_GD32 = write_data_to_GD;
    return t;
}();

Bytes boot(const Bytes& data) {
    Bytes f(kFrameOverhead + data.size());
    f.resize(build_bus_frame(kBox, kSender, MsgId::BOOT_MESSAGE, data, f));
    return f;
}

class OpencpuLink : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::reset_for_test(1, time(nullptr));
        sandbox_.write("/iot/conf/iot.ini", "[IotCfg]\n");
        sandbox_.write(kLibPathFile, kLibVelora);
        init_iotconfig();
        dev_opencpu_register(&kLine);
        peer_ = std::make_unique<Gd32Peer>(sandbox_.path("/dev/ttyHSL1"));
        ASSERT_EQ(init_lock_usart(), 1);
        opencpu_GD32_recv_register(dev_GD32_recv_handler);
    }
    // The results of the box's answers to the sender so far.
    std::vector<int> answers() {
        std::vector<int> out;
        for (const Bytes& f : peer_->received()) {
            const auto v = parse_bus_frame(f);
            if (v && v->dst == kSender && v->id == MsgId::BOOT_MESSAGE && v->data.size() == 2) out.push_back(v->data[0]);
        }
        return out;
    }
    bool wait_answers(size_t n) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (answers().size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    std::string setting() {
        std::array<char, 80> s{};
        return get_so_libiot(s.data(), static_cast<int>(s.size())) ? s.data() : "<none>";
    }

    Sandbox sandbox_;
    std::unique_ptr<Gd32Peer> peer_;
};

}  // namespace

TEST_F(OpencpuLink, ALibrarySentInBlocksIsInstalledAndNamedInTheSetting) {
    const std::string lib = velora_test::read_file(kEntryOnly);
    Bytes image(lib.begin(), lib.end());
    const uint32_t crc = CRCCCITT8bit(image.data(), static_cast<uint32_t>(image.size()), 0xFFFFFFFFu, 0);
    Bytes sent = image;
    for (int i = 0; i < 4; ++i) sent.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    const auto total = static_cast<uint32_t>(sent.size());

    peer_->send(boot({0x20}));
    ASSERT_TRUE(wait_answers(1));
    EXPECT_EQ(get_communication_mode(), CommunicationMode::UPDATE);

    size_t acks = 1;
    for (size_t at = 0; at < sent.size(); at += kBlock) {
        const size_t n = std::min(kBlock, sent.size() - at);
        Bytes d{0x08};
        for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(total >> (8 * i)));
        d.push_back(static_cast<uint8_t>(n));
        d.push_back(0);
        d.insert(d.end(), sent.begin() + static_cast<long>(at), sent.begin() + static_cast<long>(at + n));
        const Bytes frame = boot(d);
        peer_->send(frame);
        // At the line's own pace: a burst of 2 KiB of blocks at pty speed can outrun the handler on a
        // loaded machine, which the GD32 at 38400 baud never does.
        std::this_thread::sleep_for(std::chrono::microseconds(frame.size() * 10 * 1000000 / kLineBaud));
        if ((at + n) % 2048 == 0) ASSERT_TRUE(wait_answers(++acks)) << "no answer at " << at + n;
    }
    peer_->send(boot({0x10}));
    ASSERT_TRUE(wait_answers(acks + 1));

    const std::vector<int> got = answers();
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.size(), 1 + sent.size() / 2048 + 1);
    EXPECT_TRUE(std::all_of(got.begin() + 1, got.end(), [](int r) { return r == 2; }));
    EXPECT_EQ(velora_test::read_file(sandbox_.path(kLibVeloraEx)), lib);
    EXPECT_EQ(setting(), kLibVeloraEx);
}
