// The BLE update through velora-sim: the box's update code (in this process) switches the simulated
// chip into its DFU bootloader and sends a real package over the simulated line; the simulator's
// status then shows the image it took, the chip's application answers again with its new version,
// and a chip that reports a wrong CRC fails the update with code 2. End to end, velora-cloud orders
// the update of the running box, which downloads the package from a loopback HTTP server.
#include <sys/wait.h>
#include <zip.h>

#include <sstream>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "cloud_world.h"
#include "http_server.h"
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
    BikeSim sim;

    static BikeSim::Options scaled(bool pace) {
        BikeSim::Options o;
        o.time_scale = kScale;
        o.pace = pace;
        return o;
    }

    explicit DfuWorld(bool pace = false) : sim(box, scaled(pace)) { platform::clock::reset_for_test(kScale, time(nullptr)); }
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
    if (!w.place(name)) FAIL() << shared_data_missing("dfu/" + name);
    const std::string shared = shared_data("dfu/" + name);
    const Bytes sd_bl = entry(shared, "sd_bl.bin");
    const Bytes app = entry(shared, "app.bin");
    ASSERT_FALSE(app.empty());

    {
        BlePeer before(w.box);
        std::optional<Bytes> v = before.ask(MsgId::BLE_APP_VERSION);
        ASSERT_TRUE(v);
        EXPECT_EQ(hex(*v), hex(bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, MsgId::BLE_APP_VERSION,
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
    std::optional<Bytes> v = after.ask(MsgId::BLE_APP_VERSION);
    ASSERT_TRUE(v) << "the chip's application does not answer after the update";
    EXPECT_EQ(hex(*v), hex(bus_frame(NodeAddress::BOX, NodeAddress::BLE_MCU, MsgId::BLE_APP_VERSION,
                                     {0x00, 0x00, 0x00, 0x01})));
}

TEST(BleDfu, AWrongCrcFromTheChipFailsTheUpdateWithCodeTwo) {
    DfuWorld w;
    ASSERT_TRUE(w.sim.ready()) << w.sim.process().output();
    if (!w.place("blinky_s140.zip")) FAIL() << shared_data_missing("dfu/blinky_s140.zip");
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

TEST(BleDfu, AtTheLinesBaudRateBackToBackWritesLoseNoByte) {
    // velora-sim --pace: the chip's bytes cross the wire at 38400 baud, so the box's write requests of
    // an object (49 here, sent without waiting) queue up ahead of the line.
    DfuWorld w(/*pace=*/true);
    ASSERT_TRUE(w.sim.ready()) << w.sim.process().output();
    if (!w.place("blinky_s140.zip")) GTEST_SKIP() << "shared data dfu/blinky_s140.zip is not beside the project";
    const Bytes bin = entry(shared_data("dfu/blinky_s140.zip"), "2017-12-12-dongle-blinky_pca10059_mbr.bin");
    ASSERT_FALSE(bin.empty());

    ASSERT_EQ(uart_mcu_update("ttyHSL2", kPackage), 0) << dfu_last_error() << "\n" << w.sim.process().output();

    const nlohmann::json flash = w.flash();
    ASSERT_TRUE(flash.is_object());
    EXPECT_EQ(flash["size"], bin.size());
    EXPECT_EQ(flash["crc"], image_crc(bin));
    EXPECT_EQ(flash["bootloader"], false);
    const nlohmann::json dfu = ctl_json(w.sim, {"dfu-state"});
    EXPECT_EQ(dfu["errors"], 0) << dfu.dump();
    EXPECT_EQ(dfu["dropped_partials"], 0) << dfu.dump();
    EXPECT_EQ(dfu["dropped_while_restarting"], 0) << dfu.dump();
}

TEST(BleDfu, APackageThatIsNoDfuPackageLeavesTheChipInItsApplication) {
    DfuWorld w;
    ASSERT_TRUE(w.sim.ready()) << w.sim.process().output();
    // What a web server answers for a missing file, stored as the package.
    write_file(w.box.path(kPackage), "<html><head><title>404 Not Found</title></head>" + std::string(30000, ' ') + "</html>");

    EXPECT_EQ(uart_mcu_update("ttyHSL2", kPackage), 1);
    EXPECT_EQ(dfu_last_error(), "Cannot open ZIP package file!");
    EXPECT_EQ(w.flash()["bootloader"], false) << "the chip was never switched";
    // Its application still drives the key line, the power key of the bike.
    BlePeer peer(w.box);
    std::optional<Bytes> answer = peer.ask(MsgId::KEY_LINE, {0x01, 0x00});
    ASSERT_TRUE(answer) << "the chip's application does not answer";
    EXPECT_EQ(ble_model(w.sim)["key_line"], true);
}

namespace {

struct CloudAnswer {
    int exit = -1;
    nlohmann::json response;
    std::string output;
};

CloudAnswer cloud(const Broker& broker, const std::vector<std::string>& words, int timeout_s) {
    std::vector<std::string> argv = {build_file("velora-cloud"), words[0], "--broker",
                                     "127.0.0.1:" + std::to_string(broker.port()), "--user", broker.user(), "--pass",
                                     broker.pass(), "--timeout", std::to_string(timeout_s)};
    argv.insert(argv.end(), words.begin() + 1, words.end());
    const Completed done = run_program(argv, {}, std::chrono::seconds(timeout_s + 10));
    CloudAnswer a;
    a.exit = WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1;
    a.output = done.output;
    std::istringstream lines(done.output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with('{')) a.response = nlohmann::json::parse(line, nullptr, false);
    return a;
}

}  // namespace

TEST(BleDfu, CloudOrderedUpdateOfTheRunningBoxFlashesTheChipAndAnswersOne) {
    // The downloader takes no image shorter than its minimum: the two-image package, not the small one.
    const std::string name = "nrf52840_sdk_17.1_sd_bl_app_3.zip";
    const std::string shared = shared_data("dfu/" + name);
    if (!std::filesystem::exists(shared)) FAIL() << shared_data_missing("dfu/" + name);
    Sandbox box;
    BikeBox world(box, 4);  // the chip's answer waits keep a quarter second of host time to spare
    ASSERT_TRUE(world.sim().ready());
    std::filesystem::create_directories(box.root() + "/www");
    FileServer www(box.root() + "/www");
    ASSERT_TRUE(www.ready()) << www.process().output();
    world.start_service();
    std::string imei;
    ASSERT_TRUE(eventually([&] { return !(imei = box_imei(box)).empty(); }, 60s));
    ASSERT_TRUE(eventually(
        [&] {
            const CloudAnswer a = cloud(world.broker(), {"cmd", "--device", imei, "echo", "5A"}, 2);
            return a.response.is_object() && a.response.value("body", "") == "5A";
        },
        60s))
        << world.launcher().output().substr(0, 4000);

    const CloudAnswer a = cloud(world.broker(),
                                {"ota", "--device", imei, "--target", "ble", "--file", shared, "--www", box.root() + "/www",
                                 "--www-url", "http://127.0.0.1:" + std::to_string(www.port())},
                                180);
    ASSERT_EQ(a.exit, 0) << a.output << service_log(box).substr(0, 4000);
    EXPECT_EQ(a.response.value("result", -1), 1) << a.output << service_log(box).substr(0, 4000);

    const Bytes bin = entry(shared, "app.bin");
    const nlohmann::json status = nlohmann::json::parse(world.sim().ctl({"status"}).substr(3));
    const nlohmann::json flash = status["flash"]["ble"];
    EXPECT_EQ(flash["size"], bin.size()) << flash.dump();
    EXPECT_EQ(flash["crc"], image_crc(bin));
    EXPECT_EQ(flash["bootloader"], false);
    EXPECT_FALSE(box.exists(kPackage)) << "the downloaded package is deleted after the update";
}
