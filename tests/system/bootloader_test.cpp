// The component bootloader procedures end to end: this process plays the box (the bike-bus link,
// its handlers, the HEX loaders and the procedures, in a child of its own), velora-sim plays the
// motor controller, display and GD32 with their bootloaders and flash. Every target is flashed and
// its flash checked; every way a bootloader fails ends the procedure with its log line and 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "bike_world.h"
#include "bikebus/usart_lock_handle.h"
#include "ble/usart_mcu_handle.h"
#include "cloud/zirko_handle_ota.h"
#include "config/iot_config.h"
#include "sandbox.h"
#include "support/nuvix_common.h"
#include "tests/unit/update/hex_records.h"
#include "update/bootloader.h"
#include "update/zirko_display.h"
#include "update/zirko_ecu.h"
#include "update/zirko_lock.h"

using namespace velora_test;

namespace {

// The short exchange waits 100 ms of device time, ten state queries one second: at this scale a
// simulator held up for half a second by a loaded host still answers within them.
constexpr double kScale = 2;
const iot_dev_t kQuietTable{};  // the poller sends nothing; exchanges still write

struct EntryPoints {
    HexTarget target;
    void (*load)();
    int (*update)();
    const char* sim_model;  // boot-model argument, or nullptr for the sim's default
};

constexpr EntryPoints kEntryPoints[] = {
    {HexTarget::RM18, OnOpenControllerFirmwareButtonClick, Update_ZQ_Motor_Firmware, nullptr},
    {HexTarget::RM72, OnOpenRM72FirmwareButtonClick, Update_RM72_Firmware, "RM72"},
    {HexTarget::HX52, OnOpenHX52FirmwareButtonClick, UpdateHX52Firmware, "HX52"},
    {HexTarget::HX61, OnOpenHX61FirmwareButtonClick, UpdateHx61Firmware, "HX61"},
    {HexTarget::HX65, OnOpenHX65FirmwareButtonClick, UpdateHx65Firmware, nullptr},
    {HexTarget::GD32, OnOpenGd32FirmwareButtonClick, UpdateGd32Firmware, nullptr},
};

const EntryPoints& entry(HexTarget t) { return kEntryPoints[static_cast<size_t>(t)]; }

const char* part_of(HexTarget t) {
    switch (t) {
        case HexTarget::RM18:
        case HexTarget::RM72: return "motor";
        case HexTarget::GD32: return "gd32";
        default: return "display";
    }
}

// ---- HEX files ----------------------------------------------------------------------------------

std::string record(uint8_t type, uint16_t address, const uint8_t* data, size_t n) {
    return hex_test::record(type, address, hex_test::Bytes(data, data + n)) + "\r\n";
}

// A HEX file of `firmware` from the window start, 32 bytes a record; bytes that are 0xFF in whole
// records are left out, as a linker leaves gaps.
std::string hex_file(const HexImageLayout& layout, const Bytes& firmware) {
    std::string out;
    uint32_t upper = 0xFFFFFFFF;
    constexpr size_t kChunk = 32;
    for (size_t off = 0; off < firmware.size(); off += kChunk) {
        const size_t n = std::min(kChunk, firmware.size() - off);
        if (std::all_of(firmware.begin() + static_cast<long>(off), firmware.begin() + static_cast<long>(off + n),
                        [](uint8_t b) { return b == 0xFF; }))
            continue;
        const uint32_t address = layout.window_first + static_cast<uint32_t>(layout.word_addresses ? off / 2 : off);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            const uint8_t ext[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            out += record(0x04, 0, ext, 2);
        }
        out += record(0x00, static_cast<uint16_t>(address & 0xFFFF), firmware.data() + off, n);
    }
    return out + ":00000001FF\r\n";
}

// Firmware-like bytes over `n` bytes with one blank block in the middle.
Bytes firmware_for(const BootTarget& t, size_t n) {
    Bytes b(n);
    uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(n);
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x);
    }
    std::fill(b.begin() + 2 * t.block_bytes, b.begin() + 3 * t.block_bytes, 0xFF);
    return b;
}

// ---- the box side -------------------------------------------------------------------------------

struct Outcome {
    int result = -1;
    std::string log;
};

// Loads the target's file and runs its procedure in a child process that plays the box.
// `after_load` may change the loaded image before it is flashed.
Outcome flash_in_child(HexTarget target, void (*after_load)(HexTarget) = nullptr) {
    const EntryPoints& e = entry(target);
    ChildResult r = run_in_child(
        [&] {
            platform::clock::reset_for_test(kScale, time(nullptr));
            mLogInit(LOG_DEBUG, LOG_TYPE_CONSOLE);
            init_iotconfig();
            dev_opencpu_register(&kQuietTable);
            init_lock_usart();
            set_communication_mode(CommunicationMode::UPDATE);
            opencpu_GD32_recv_register(dev_GD32_recv_handler);
            e.load();
            if (after_load) after_load(target);
            const int result = e.update();
            printf("\nflash result=%d\n", result);
        },
        240);
    Outcome o;
    o.log = r.output;
    const size_t at = o.log.rfind("flash result=");
    if (at != std::string::npos) o.result = std::stoi(o.log.substr(at + 13));
    return o;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The bench: a sandbox, velora-sim, and the target's file in place.
class Bootloader : public ::testing::Test {
protected:
    void SetUp() override {
        BikeSim::Options options;
        options.time_scale = kScale;
        sim_.emplace(box_, options);
        ASSERT_TRUE(sim_->ready()) << sim_->process().output();
        box_.write("/iot/conf/iot.ini", "[IotCfg]\n");
    }

    void put_file(HexTarget target, size_t bytes) {
        const BootTarget& t = boot_target(target);
        const HexImageLayout& layout = hex_image_layout(target);
        if (entry(target).sim_model) ctl({"boot-model", part_of(target), entry(target).sim_model});
        firmware_ = firmware_for(t, bytes);
        box_.write(layout.file, hex_file(layout, firmware_));
        // The image as the loader builds it, for the expected CRC and block count.
        image_.assign(layout.image_bytes, 0);
        const std::string text = box_.read(layout.file);
        ASSERT_TRUE(load_hex_image(layout, Bytes(text.begin(), text.end()), image_).complete);
    }

    void ctl(const std::vector<std::string>& words) {
        const std::string answer = sim_->ctl(words);
        ASSERT_TRUE(answer.starts_with("ok")) << answer;
    }

    nlohmann::json flash(HexTarget target) {
        const std::string answer = sim_->ctl({"status"});
        if (!answer.starts_with("ok {")) return nullptr;
        return nlohmann::json::parse(answer.substr(3))["flash"][hex_image_layout(target).name];
    }

    size_t written_blocks(HexTarget target) const {
        const BootTarget& t = boot_target(target);
        size_t n = 0;
        for (size_t b = 0; b < block_count(t); ++b) {
            const auto* p = image_.data() + block_offset(t, t.block_first + static_cast<uint32_t>(b) * t.block_step);
            if (!std::all_of(p, p + t.block_bytes, [](uint8_t v) { return v == 0xFF; })) ++n;
        }
        return n;
    }

    Sandbox box_;
    std::optional<BikeSim> sim_;
    Bytes firmware_;
    Bytes image_;
};

std::string crc_text(uint32_t crc) {
    char buf[12];
    snprintf(buf, sizeof buf, "0x%08X", crc);
    return buf;
}

class EveryTarget : public Bootloader, public ::testing::WithParamInterface<HexTarget> {};

TEST_P(EveryTarget, IsFlashedWithTheLoadedImageAndStartsIt) {
    const HexTarget target = GetParam();
    const HexImageLayout& layout = hex_image_layout(target);
    put_file(target, layout.crc_at / 2 + 3);
    const uint32_t crc = image_crc(layout, image_);

    const Outcome o = flash_in_child(target);
    EXPECT_EQ(o.result, 1) << o.log.substr(o.log.size() > 6000 ? o.log.size() - 6000 : 0);
    EXPECT_EQ(count(o.log, boot_target(target).ok_log), 1u);

    const nlohmann::json f = flash(target);
    ASSERT_TRUE(f.is_object()) << f.dump();
    EXPECT_EQ(f["crc"], crc_text(crc)) << "the CRC stored in the flash is the image's";
    EXPECT_EQ(f["crc_ok"], true) << "the flash content matches its CRC: what was written is the image";
    EXPECT_EQ(f["state"], "application");
    EXPECT_EQ(f["version"], crc_text(crc)) << "the started application is the new one";
    // Blank blocks (the gap in the middle, the end of the window before the CRC) are not sent.
    EXPECT_EQ(f["blocks_done"], written_blocks(target));
    EXPECT_EQ(f["write_commands"], written_blocks(target));
    EXPECT_LT(f["blocks_done"].get<size_t>(), f["blocks_total"].get<size_t>());
    EXPECT_EQ(f["blocks_total"], block_count(boot_target(target)));
    if (target == HexTarget::RM18 || target == HexTarget::RM72) {
        EXPECT_EQ(count(o.log, "display_state =1"), 1u) << "the display leaves the bus to the motor update";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, EveryTarget,
                         ::testing::Values(HexTarget::RM18, HexTarget::RM72, HexTarget::HX52, HexTarget::HX61,
                                           HexTarget::HX65, HexTarget::GD32),
                         [](const auto& info) { return std::string(hex_image_layout(info.param).name); });

struct FailureCase {
    HexTarget target;
    const char* fault;
    const char* log;
    // Block-write commands the part saw: -1 not checked.
    int write_commands;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << hex_image_layout(c.target).name << " " << c.fault; }

class Failure : public Bootloader, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, EndsTheProcedureWithItsLogLine) {
    const FailureCase& c = GetParam();
    put_file(c.target, 3 * boot_target(c.target).block_bytes + 100);
    ctl({"boot-fault", part_of(c.target), c.fault});
    const Outcome o = flash_in_child(c.target);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(count(o.log, c.log), 1u) << o.log.substr(o.log.size() > 4000 ? o.log.size() - 4000 : 0);
    EXPECT_EQ(count(o.log, boot_target(c.target).ok_log), 0u);
    const nlohmann::json f = flash(c.target);
    if (c.write_commands >= 0) {
        EXPECT_EQ(f["write_commands"], c.write_commands) << f.dump();
    }
    EXPECT_EQ(f["version"], nullptr) << "no new application runs";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Failure,
    ::testing::Values(
        // No boot answer: five tries, then the step fails.
        FailureCase{HexTarget::RM72, "silent", "check_boot_version err\r", -1},
        FailureCase{HexTarget::GD32, "silent", "check_boot_version err\r", -1},
        // A state other than ready: the GD32 asks ten times.
        FailureCase{HexTarget::GD32, "wrong-state", "check_bootloader_state err\r", 0},
        FailureCase{HexTarget::HX65, "wrong-state", "check_correct_bootloader_state err\r", 0},
        // A block without answer: the HX52 gives up after one try, the HX65 after five.
        FailureCase{HexTarget::HX52, "slow", "send_hx52_firmware err\r", 1},
        FailureCase{HexTarget::HX65, "slow", "send_display_firmware err\r", 5},
        FailureCase{HexTarget::RM18, "slow", "send_controller_firmware err\r", 3},
        // The CRC check fails.
        FailureCase{HexTarget::RM72, "crc", "check_crc_cmd err\r", -1},
        FailureCase{HexTarget::HX61, "crc", "check_display_crc_cmd err\r", -1}),
    [](const auto& info) {
        std::string name = std::string(hex_image_layout(info.param.target).name) + "_" + info.param.fault;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

TEST_F(Bootloader, TheGd32IsAskedItsStateTenTimes) {
    put_file(HexTarget::GD32, 5000);
    ctl({"boot-fault", "gd32", "wrong-state"});
    const Outcome o = flash_in_child(HexTarget::GD32);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(flash(HexTarget::GD32)["state_queries"], 10);
    EXPECT_EQ(count(o.log, "check_bootloader_state err\r"), 1u);
}

// The loaders put the CRC into the last block, so it is blank only when the CRC is 0xFFFFFFFF; the
// fixture blanks it by hand.
void blank_last_block(HexTarget target) {
    const BootTarget& t = boot_target(target);
    auto image = target_image(target);
    std::fill_n(image.begin() + static_cast<long>(block_offset(t, t.block_last)), t.block_bytes, 0xFF);
}

TEST_F(Bootloader, ABlankLastBlockFailsTheWriteStepThoughEveryOtherBlockWasTaken) {
    put_file(HexTarget::GD32, 5000);
    const Outcome o = flash_in_child(HexTarget::GD32, blank_last_block);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(count(o.log, "send_controller_firmware err\r"), 1u);
    EXPECT_EQ(count(o.log, "check_crc_cmd"), 0u);
    const nlohmann::json f = flash(HexTarget::GD32);
    // 5000 bytes fill blocks 0, 1, 3 and 4 (block 2 is the gap); the blank last block is not sent.
    EXPECT_EQ(f["write_commands"], 4);
    EXPECT_EQ(f["blocks_done"], 4);
}

TEST_F(Bootloader, AFailedAttemptLeavesThePartInItsBootloaderAndTheNextOneFlashesIt) {
    put_file(HexTarget::RM72, 40000);
    ctl({"boot-fault", "motor", "crc"});
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(flash_in_child(HexTarget::RM72).result, 0);
        const nlohmann::json f = flash(HexTarget::RM72);
        EXPECT_EQ(f["state"], "bootloader");
        // The counts are the attempt's own, not those of every attempt since the part entered it.
        EXPECT_EQ(f["blocks_done"], written_blocks(HexTarget::RM72)) << attempt;
        EXPECT_EQ(f["write_commands"], written_blocks(HexTarget::RM72)) << attempt;
    }
    ctl({"boot-fault", "motor", "none"});
    const Outcome o = flash_in_child(HexTarget::RM72);
    EXPECT_EQ(o.result, 1) << o.log.substr(o.log.size() > 4000 ? o.log.size() - 4000 : 0);
    nlohmann::json f = flash(HexTarget::RM72);
    EXPECT_EQ(f["state"], "application");
    EXPECT_EQ(f["crc_ok"], true);
    EXPECT_EQ(f["blocks_done"], written_blocks(HexTarget::RM72));
    EXPECT_EQ(f["write_commands"], written_blocks(HexTarget::RM72));

    // Another model starts with nothing counted.
    ctl({"boot-model", "motor", "RM72"});
    f = flash(HexTarget::RM72);
    EXPECT_EQ(f["blocks_done"], 0);
    EXPECT_EQ(f["write_commands"], 0);
    EXPECT_EQ(f["state_queries"], 0);
}

// The motor job holds the key line through the whole update; the bike's power stays as it was,
// on or off, and the line is let go at the end.
TEST_F(Bootloader, AMotorUpdateLeavesTheBikesPowerAsItWas) {
    put_file(HexTarget::RM18, 3 * boot_target(HexTarget::RM18).block_bytes + 100);
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "bike on" : "bike off");
        ctl({"bike-power", on ? "on" : "off"});
        ChildResult r = run_in_child(
            [] {
                platform::clock::reset_for_test(kScale, time(nullptr));
                mLogInit(LOG_DEBUG, LOG_TYPE_CONSOLE);
                init_iotconfig();
                dev_opencpu_register(&kQuietTable);
                init_lock_usart();
                opencpu_GD32_recv_register(dev_GD32_recv_handler);
                init_mcu_usart();
                opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
                set_communication_mode(CommunicationMode::UPDATE);
                printf("\nmotor result=%d\n", handle_ota_motor_task(0));
            },
            240);
        EXPECT_NE(r.output.find("motor result=1"), std::string::npos) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
        const std::string answer = sim_->ctl({"status"});
        ASSERT_TRUE(answer.starts_with("ok {")) << answer;
        const nlohmann::json status = nlohmann::json::parse(answer.substr(3));
        EXPECT_EQ(status["lines"]["ttyHSL1"]["model"]["power"], on);
        const std::string key = sim_->ctl({"ble-key"});
        ASSERT_TRUE(key.starts_with("ok {")) << key;
        EXPECT_EQ(nlohmann::json::parse(key.substr(3))["key_line"], false) << "the key line was let go";
        EXPECT_EQ(status["flash"]["RM18"]["state"], "application");
    }
}

TEST_F(Bootloader, AFileThatDidNotLoadWholeIsNotFlashed) {
    struct Case {
        const char* name;
        HexTarget target;
        std::string file;
    };
    const std::string ext = ":020000040800F2\r\n";
    const std::string data = ":0440000001020304B2\r\n";  // 0x08004000, the GD32's and HX65's window start
    const std::string end = ":00000001FF\r\n";
    std::string nul_line = data;
    nul_line.insert(5, std::string(100, '\0'));
    const Case cases[] = {
        // Data below the GD32's window aborts its load.
        {"data below the window", HexTarget::GD32, ext + ":0400000001020304F2\r\n" + end},
        {"an HTML page", HexTarget::HX65, "<!DOCTYPE html>\n<html><body>" + std::string(30000, 'x') + "</body></html>\n"},
        {"no data records", HexTarget::HX65, ext + end},
        {"cut at a line boundary", HexTarget::GD32, ext + data},
        {"a blank line inside", HexTarget::GD32, ext + "\r\n" + data + end},
        {"NUL bytes inside a line", HexTarget::GD32, ext + nul_line + data + end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HexImageLayout& layout = hex_image_layout(c.target);
        box_.write(layout.file, c.file);
        const Outcome o = flash_in_child(c.target);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(count(o.log, std::string(layout.name) + " firmware image not loaded"), 1u) << o.log;
        EXPECT_EQ(count(o.log, "check_boot_version"), 0u) << "nothing is sent to the part";
        const nlohmann::json f = flash(c.target);
        EXPECT_EQ(f["state"], "application");
        EXPECT_EQ(f["write_commands"], 0);
        EXPECT_EQ(f["blocks_done"], 0);
    }
}

TEST_F(Bootloader, TheDisplayGoesBackToMasterMode) {
    const Outcome slave = [] {
        ChildResult r = run_in_child([] {
            platform::clock::reset_for_test(kScale, time(nullptr));
            init_iotconfig();
            dev_opencpu_register(&kQuietTable);
            init_lock_usart();
            set_communication_mode(CommunicationMode::UPDATE);
            opencpu_GD32_recv_register(dev_GD32_recv_handler);
            const int slave = enable_display_slave_mode();
            const int master = enable_display_master_mode();
            printf("\nslave=%d master=%d\n", slave, master);
        });
        return Outcome{0, r.output};
    }();
    EXPECT_NE(slave.log.find("slave=1 master=1"), std::string::npos) << slave.log;
    EXPECT_EQ(flash(HexTarget::HX65)["slave"], false);
}

}  // namespace
