// The local BLE update the bike bus starts (0xF434 with target 7), with the real update behind it: it
// runs the update on the package already on the box, deletes it, and tells the updater on the bike
// bus the result.
#include <gtest/gtest.h>

#include <filesystem>

#include "bikebus/usart_lock_handle_link.h"
#include "cloud/zirko_handle_ota.h"
#include "dfu_chip_peer.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "serial/message_ids.h"
#include "service/iot_common.h"

namespace {

using namespace dfu_test;

constexpr const char* kPackage = "/iot/conf/ble_dfu_package.zip";

// What the updater on the bike bus was told: the data byte of the one 0xF434 frame to 0xAA.
std::optional<uint8_t> told(velora_test::PtyPeer& bus) {
    if (!bus.wait_for_count(1)) return std::nullopt;
    const Bytes f = bus.log().front();
    const auto view = parse_bus_frame(f);
    if (!view || view->dst != NodeAddress::UPDATER || view->id != MsgId::UPDATE ||
        view->data.size() != 1)
        return std::nullopt;
    return view->data[0];
}

struct LocalCase {
    const char* name;
    bool chip;
    uint8_t result;
};

class LocalBleUpdate : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalBleUpdate, DeletesThePackageAndReportsOnTheBikeBus) {
    platform::clock::reset_for_test(2.0, time(nullptr));
    velora_test::Sandbox sandbox;
    const Bytes bin(1000, 0x33);
    write_zip(sandbox.path(kPackage), {{"manifest.json", text_bytes(kOneAppManifest)},
                                       {"app.dat", init_packet(static_cast<uint32_t>(bin.size()), 4)},
                                       {"app.bin", bin}});
    velora_test::PtyPeer bus(sandbox.path("/dev/ttyHSL1"), velora_test::valid_bus_frames());
    ASSERT_EQ(lock_open_com(), 1);
    dev_opencpu_register(&dev_opencpu);  // the box's own table: frames for the GD32 go out on the bike bus
    std::optional<ChipPeer> chip;
    if (GetParam().chip) chip.emplace(sandbox.path("/dev/ttyHSL2"), ChipOptions{});

    handle_usb_update_ble_task();

    EXPECT_EQ(told(bus), GetParam().result);
    EXPECT_FALSE(sandbox.exists(kPackage)) << "the package is deleted, whatever the outcome";
    if (chip) {
        chip->with_target([&](sim::DfuTarget& t) {
            ASSERT_EQ(t.flashed().size(), 1u);
            EXPECT_EQ(t.flashed()[0].bytes, bin);
        });
    }
    std::filesystem::remove(sandbox.path("/dev/ttyHSL2"));
}

INSTANTIATE_TEST_SUITE_P(Chip, LocalBleUpdate,
                         ::testing::Values(LocalCase{"chip_updated", true, 1}, LocalCase{"no_chip", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
