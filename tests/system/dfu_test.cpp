// The BLE update through velora-sim: the box's update code (in this process) switches the simulated
// chip into its DFU bootloader and sends a real package over the simulated line; the simulator's
// status then shows the image it took, the chip's application answers again with its new version,
// and a chip that reports a wrong CRC fails the update with code 2.
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "platform/platform.h"
#include "serial/message_ids.h"
#include "update/dfu/crc32.h"
#include "update/dfu/logging.h"
#include "update/rx820_uart_dfu.h"

using namespace velora_test;

namespace {

constexpr const char* kPackage = "/iot/conf/ble_dfu_package.zip";
constexpr double kScale = 2;  // the switch's pauses and the pause between images pass twice as fast

Bytes entry(const std::string& zip_path, const std::string& name) {
    int err = 0;
    zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
    Bytes out;
    zip_stat_t st;
    zip_stat_init(&st);
    if (za && zip_stat(za, name.c_str(), 0, &st) == 0) {
        out.resize(st.size);
        zip_file_t* f = zip_fopen(za, name.c_str(), 0);
        if (!f || zip_fread(f, out.data(), out.size()) != static_cast<zip_int64_t>(out.size())) out.clear();
        if (f) zip_fclose(f);
    }
    if (za) zip_discard(za);
    return out;
}

// The image's CRC-32 (the function is held to the IEEE check value by the codec tests).
uint32_t image_crc(const Bytes& b) { return crc32_compute(b); }

struct DfuWorld {
    Sandbox box;
    BikeSim sim{box, scaled()};

    static BikeSim::Options scaled() {
        BikeSim::Options o;
        o.time_scale = kScale;
        return o;
    }

    DfuWorld() { platform::clock::reset_for_test(kScale, time(nullptr)); }
    bool place(const std::string& shared_name) {
        const std::string src = shared_data("dfu/" + shared_name);
        if (!std::filesystem::exists(src)) return false;
        std::filesystem::copy_file(src, box.path(kPackage));
        return true;
    }
    nlohmann::json flash() {
        const std::string answer = sim.ctl({"status"});
        if (answer.rfind("ok ", 0) != 0) return nullptr;
        return nlohmann::json::parse(answer.substr(3))["flash"]["ble"];
    }
};

}  // namespace

TEST(BleDfu, TwoImagePackageFlashesTheChipWhichAnswersWithItsNewVersion) {
    DfuWorld w;
    ASSERT_TRUE(w.sim.ready()) << w.sim.process().output();
    const std::string name = "nrf52840_sdk_17.1_sd_bl_app_3.zip";
    if (!w.place(name)) GTEST_SKIP() << "shared data dfu/" << name << " is not beside the project";
    const std::string shared = shared_data("dfu/" + name);
    const Bytes sd_bl = entry(shared, "sd_bl.bin");
    const Bytes app = entry(shared, "app.bin");
    ASSERT_FALSE(app.empty());

    {
        BlePeer before(w.box);
        std::optional<Bytes> v = before.ask(wire(MsgId::BLE_APP_VERSION));
        ASSERT_TRUE(v);
        EXPECT_EQ(hex(*v), hex(bus_frame(node(NodeAddress::BOX), node(NodeAddress::BLE_MCU), wire(MsgId::BLE_APP_VERSION),
                                         {0x01, 0x02, 0x00, 0x07})));
    }

    ASSERT_EQ(uart_mcu_update("ttyHSL2", kPackage), 0) << dfu_last_error() << "\n" << w.sim.process().output();

    const nlohmann::json flash = w.flash();
    ASSERT_TRUE(flash.is_object()) << w.sim.process().output();
    EXPECT_EQ(flash["size"], app.size());
    EXPECT_EQ(flash["crc"], image_crc(app));
    EXPECT_EQ(flash["version"], 1);
    EXPECT_EQ(flash["blocks_done"], flash["blocks_total"]);
    EXPECT_EQ(flash["blocks_total"], (app.size() + 4095) / 4096);
    EXPECT_EQ(flash["bootloader"], false);

    const nlohmann::json dfu = ctl_json(w.sim, {"dfu-state"});
    ASSERT_EQ(dfu["images"].size(), 2u) << dfu.dump();
    EXPECT_EQ(dfu["images"][0]["type"], "softdevice_bootloader");
    EXPECT_EQ(dfu["images"][0]["size"], sd_bl.size());
    EXPECT_EQ(dfu["images"][0]["crc"], image_crc(sd_bl));
    EXPECT_EQ(dfu["images"][1]["type"], "application");
    EXPECT_EQ(dfu["errors"], 0);

    // The application runs again and reports the version of its init packet.
    BlePeer after(w.box);
    std::optional<Bytes> v = after.ask(wire(MsgId::BLE_APP_VERSION));
    ASSERT_TRUE(v) << "the chip's application does not answer after the update";
    EXPECT_EQ(hex(*v), hex(bus_frame(node(NodeAddress::BOX), node(NodeAddress::BLE_MCU), wire(MsgId::BLE_APP_VERSION),
                                     {0x00, 0x00, 0x00, 0x01})));
}

TEST(BleDfu, AWrongCrcFromTheChipFailsTheUpdateWithCodeTwo) {
    DfuWorld w;
    ASSERT_TRUE(w.sim.ready()) << w.sim.process().output();
    if (!w.place("blinky_s140.zip")) GTEST_SKIP() << "shared data dfu/blinky_s140.zip is not beside the project";
    ASSERT_EQ(w.sim.ctl({"dfu-fault", "crc"}), "ok dfu-fault crc");

    EXPECT_EQ(uart_mcu_update("ttyHSL2", kPackage), 2);
    EXPECT_EQ(dfu_last_error().rfind("Invalid CRC (0x", 0), 0u) << dfu_last_error();

    const nlohmann::json flash = w.flash();
    ASSERT_TRUE(flash.is_object());
    EXPECT_EQ(flash["size"], 0) << "nothing was taken";
    EXPECT_EQ(flash["bootloader"], true) << "the chip waits in its bootloader for a good image";
    // The verb's usage names the faults; a wrong one changes nothing.
    EXPECT_EQ(w.sim.ctl({"dfu-fault", "sometimes"}).rfind("error usage: dfu-fault", 0), 0u);
}
