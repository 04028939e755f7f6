// The BLE update over a real pty, against velora-sim's own DFU bootloader model: the boot-mode
// switch, both real packages from the shared data sent whole and the images the chip took compared
// with the package's, the MTU-to-chunk rule on the wire, and the chip's faults ending the job with
// their error text and code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "dfu_chip_peer.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "update/dfu/delay_connect.h"
#include "update/dfu/dfu_serial.h"
#include "update/dfu/logging.h"
#include "update/dfu_uart.h"
#include "update/rx820_uart_dfu.h"

namespace {

using namespace dfu_test;
using velora_test::Sandbox;

// Passed to uart_mcu_update as a bare name, while the chip's end is made at /dev/ttyHSL2 inside
// the sandbox. Both must mean the same device, or the box finds no chip.
constexpr const char* kPort = "ttyHSL2";
// The path as the box knows it. The tests write the file through sandbox.path() and hand this
// plain form to the code under test.
constexpr const char* kPackage = "/iot/conf/ble_dfu_package.zip";
constexpr uint32_t kApplication = 0;
// Type of an image that holds softdevice and bootloader together; a bootloader alone is type 2 in
// the tests below.
constexpr uint32_t kSoftdeviceBootloader = 3;

// Device time runs twice as fast: the switch's pauses and the pause between two images pass sooner;
// every wait keeps its proportion to the others.
class DfuLink : public ::testing::Test {
protected:
    // The chip peer sleeps and measures silence in host time, which this rate does not change. The
    // box's 3 device seconds before its probe last 1.5 host seconds, still longer than the peer's
    // idle second, so unfinished bytes are dropped before the probe comes. A much faster rate
    // would join them to it.
    void SetUp() override { platform::clock::reset_for_test(2.0, time(nullptr)); }
    // A ChipPeer local to the test body is already destroyed here. Removing a path that does not
    // exist is no error, so tests without a chip pass as well.
    void TearDown() override { std::filesystem::remove(sandbox.path("/dev/ttyHSL2")); }

    // Copies a shared package to the box's package path; false when the shared data is absent.
    bool place_shared(const std::string& name) {
        const std::string src = velora_test::shared_data("dfu/" + name);
        if (!std::filesystem::exists(src)) return false;
        // Without overwrite_existing, copy_file fails when a package is already there.
        std::filesystem::copy_file(src, sandbox.path(kPackage), std::filesystem::copy_options::overwrite_existing);
        // Set after the copy succeeded; the tests read the expected images from this source, not
        // from the box's copy.
        shared_path = src;
        return true;
    }

    // GoogleTest builds a new fixture for each test, so each has its own Sandbox object.
    Sandbox sandbox;
    std::string shared_path;
};

TEST_F(DfuLink, OneImagePackageIsTakenWholeAndTheChipRestartsIntoIt) {
    // Absent shared data fails the test instead of skipping it, so a setup without the packages
    // cannot pass unnoticed.
    if (!place_shared("blinky_s140.zip")) FAIL() << velora_test::shared_data_missing("dfu/blinky_s140.zip");
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), {});

    // The result covers the whole job: package check, switch, transfer and the version question
    // afterwards. On failure the message adds the job's own error text.
    EXPECT_EQ(uart_mcu_update(kPort, kPackage), 0) << dfu_last_error();

    const Bytes bin = zip_entry(shared_path, "2017-12-12-dongle-blinky_pca10059_mbr.bin");
    // The lambda runs under the peer's lock, which is not recursive, so it must not call
    // with_target again. A failed ASSERT leaves the lambda alone, and the checks after it still
    // run.
    chip.with_target([&](sim::DfuTarget& t) {
        ASSERT_EQ(t.flashed().size(), 1u);
        EXPECT_EQ(t.flashed()[0].type, kApplication);
        EXPECT_EQ(t.flashed()[0].bytes, bin);
        EXPECT_EQ(t.errors(), 0u);
        ASSERT_TRUE(t.app_version().has_value());
    });
    EXPECT_EQ(chip.switch_requests(), 1u) << "answered at once, the request is not repeated";
    EXPECT_FALSE(chip.in_bootloader()) << "the chip runs its new application again";
}

TEST_F(DfuLink, TwoImagePackageSendsSoftdeviceAndBootloaderFirst) {
    if (!place_shared("nrf52840_sdk_17.1_sd_bl_app_3.zip"))
        FAIL() << velora_test::shared_data_missing("dfu/nrf52840_sdk_17.1_sd_bl_app_3.zip");
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), {});

    EXPECT_EQ(uart_mcu_update(kPort, kPackage), 0) << dfu_last_error();

    chip.with_target([&](sim::DfuTarget& t) {
        // The size is asserted before the indexing below, since reading a missing second image
        // would be undefined.
        ASSERT_EQ(t.flashed().size(), 2u);
        EXPECT_EQ(t.flashed()[0].type, kSoftdeviceBootloader);
        EXPECT_EQ(t.flashed()[0].bytes, zip_entry(shared_path, "sd_bl.bin"));
        EXPECT_EQ(t.flashed()[1].type, kApplication);
        EXPECT_EQ(t.flashed()[1].bytes, zip_entry(shared_path, "app.bin"));
        EXPECT_EQ(t.errors(), 0u);
    });
    // One DFU session per image: two pings, ids 1 and 2 (the probe of the switch is the chip's own).
    std::vector<uint8_t> ping_ids;
    // A ping is its opcode and an id, two bytes once the SLIP framing is removed.
    for (const Bytes& p : chip.packets())
        if (p.size() == 2 && p[0] == op_byte(DfuOp::PING)) ping_ids.push_back(p[1]);
    ASSERT_GE(ping_ids.size(), 2u);
    // Counted from the end, because pings logged during the switch stand before those of the two
    // sessions.
    EXPECT_EQ(ping_ids[ping_ids.size() - 2], 1);
    EXPECT_EQ(ping_ids.back(), 2);
}

TEST_F(DfuLink, WritesCarryTheChunkOfTheMtu) {
    // A firmware of exactly two data objects: both executed, the chip takes it.
    const Bytes bin(2 * 4096, 0xC0);  // every byte needs an escape on the line
    // The announced size must equal the length of app.bin, or the package is refused before
    // anything is sent.
    write_zip(sandbox.path(kPackage), {{"manifest.json", text_bytes(kOneAppManifest)},
                                       {"app.dat", init_packet(static_cast<uint32_t>(bin.size()), 7)},
                                       {"app.bin", bin}});
    // The chip leaves the switch request unanswered in this mode, and the job must still go on
    // once the probe is answered.
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), {.starts_in_bootloader = true});
    ASSERT_EQ(uart_mcu_update(kPort, kPackage), 0) << dfu_last_error();

    size_t writes = 0;
    size_t data_bytes = 0;
    for (const Bytes& p : chip.packets()) {
        if (p.empty() || p[0] != op_byte(DfuOp::OBJECT_WRITE)) continue;
        ++writes;
        // The opcode is not data, so one byte per packet is left out.
        data_bytes += p.size() - 1;
        EXPECT_LE(p.size(), 65u);  // MTU 131: 64 data bytes after the opcode
    }
    // The init packet travels in the same kind of write as the firmware. It is 13 bytes here, so
    // the sum is 8192 + 13 = 8205, and a chunk sent twice or left out would change it.
    EXPECT_EQ(data_bytes, bin.size() + init_packet(static_cast<uint32_t>(bin.size()), 7).size());
    // A lower bound of 8192 / 64 = 128 writes; those of the init packet come on top.
    EXPECT_GE(writes, bin.size() / 64);
    chip.with_target([&](sim::DfuTarget& t) {
        // The image ends exactly on an object boundary, so the last object is full and must still
        // be executed.
        EXPECT_EQ(t.to_json()["blocks_done"], 2);
        ASSERT_EQ(t.flashed().size(), 1u);
        EXPECT_EQ(t.flashed()[0].bytes, bin);
        const std::array<uint8_t, 4> v7 = {0, 0, 0, 7};
        // The highest byte comes first, so version 7 is 0, 0, 0, 7. An empty optional compares
        // unequal and fails here too.
        EXPECT_EQ(t.app_version(), v7);
    });
}

struct FaultCase {
    const char* name;
    sim::DfuFault fault;
    uint16_t mtu;
    int code;
    // Start of the expected text, not all of it: the CRC message goes on with values.
    const char* error;
};

class DfuFaults : public DfuLink, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DfuFaults, EndTheJobWithTheirTextAndCode) {
    const FaultCase& c = GetParam();
    const Bytes bin(300, 0x5A);
    write_zip(sandbox.path(kPackage), {{"manifest.json", text_bytes(kOneAppManifest)},
                                       {"app.dat", init_packet(static_cast<uint32_t>(bin.size()), 2)},
                                       {"app.bin", bin}});
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), {.starts_in_bootloader = true});
    // Set before the update starts, and under the lock because the chip's reader thread uses the
    // same model.
    chip.with_target([&](sim::DfuTarget& t) {
        t.set_fault(c.fault);
        t.set_mtu(c.mtu);
    });
    EXPECT_EQ(uart_mcu_update(kPort, kPackage), c.code);
    // rfind with position 0 finds a match at the very start or none, so this asks whether the text
    // begins with c.error.
    EXPECT_EQ(dfu_last_error().rfind(c.error, 0), 0u) << dfu_last_error();
    chip.with_target([](sim::DfuTarget& t) {
        EXPECT_TRUE(t.flashed().empty());
    });
}

// A wrong CRC has code 2 and the other faults 1. MTU 4 leaves a chunk of 0. MTU 300 allows (300 -
// 1) / 2 - 1 = 148 data bytes, a write that the box's request buffer cannot hold once encoded.
INSTANTIATE_TEST_SUITE_P(
    Chip, DfuFaults,
    ::testing::Values(FaultCase{"crc", sim::DfuFault::CRC, 131, 2, "Invalid CRC (0x"},
                      FaultCase{"long_response", sim::DfuFault::LONG_RESPONSE, 131, 1, "Invalid response!"},
                      FaultCase{"mtu_too_small", sim::DfuFault::NONE, 4, 1, "MTU is too small to send data!"},
                      FaultCase{"write_past_request_buffer", sim::DfuFault::NONE, 300, 1, "Cannot encode SLIP!"},
                      FaultCase{"silent", sim::DfuFault::SILENT, 131, 1, "Read no data from UART!"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the boot-mode switch ------------------------------------------------------------------------------

struct SwitchCase {
    const char* name;
    ChipOptions chip;
    // What switch_mcu_to_boot returns: 1 when the probe was answered, 0 when it was not.
    int result;
    // Concerns the switch request alone. A chip already in its bootloader ignores that request and
    // still ends with result 1.
    bool switch_answered;
};

// The switch requests in everything the box wrote, whatever the chip made of the bytes.
size_t switch_frames_sent(ChipPeer& chip) {
    const Bytes data = {kSwitchToBootCode, 0x00};
    Bytes frame(kFrameOverhead + data.size());
    // The destination comes first: the chip peer answers by passing the request's sender there.
    // The buffer has exactly the size of the frame, so the search below compares no spare bytes.
    build_bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX, kSwitchToBootId,
                    data, frame);
    // The raw bytes are searched, not the message log, because in the bootloader the peer splits
    // by SLIP and a bus frame never shows up there as a message of its own.
    const Bytes line = chip.raw();
    size_t n = 0;
    // Stepping one byte past the start of a match keeps the search from finding the same frame
    // again.
    for (auto it = line.begin(); (it = std::search(it, line.end(), frame.begin(), frame.end())) != line.end(); ++it) ++n;
    return n;
}

class BootSwitch : public DfuLink, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(BootSwitch, EndsInTheBootloaderWhenTheProbeIsAnswered) {
    const SwitchCase& c = GetParam();
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), c.chip);
    EXPECT_EQ(switch_mcu_to_boot(), c.result);
    // A switch request the chip answers is sent once; one it ignores three times.
    EXPECT_EQ(switch_frames_sent(chip), c.switch_answered ? 1u : 3u);
    size_t probes = 0;
    // The log keeps messages with their SLIP end, so the probe is compared in its encoded form. It
    // is logged even by a chip that stayed in its application, since bytes outside a bus frame are
    // split as SLIP there too.
    for (const Bytes& m : chip.peer().log())
        if (m == Bytes(kBootProbe.begin(), kBootProbe.end())) ++probes;
    // The first answer ends the probing; without one the box tries three times.
    EXPECT_EQ(probes, c.result ? 1u : 3u);
}

// The two results are independent: "bootloader_silent" answers the switch and still fails,
// "already_in_bootloader" ignores it and succeeds.
INSTANTIATE_TEST_SUITE_P(
    Chip, BootSwitch,
    ::testing::Values(SwitchCase{"application_switches", {}, 1, true},
                      SwitchCase{"already_in_bootloader", {.starts_in_bootloader = true}, 1, false},
                      SwitchCase{"answers_in_pieces", {.answer_in_pieces = true}, 1, true},
                      SwitchCase{"bootloader_silent", {.answers_probe = false}, 0, true},
                      SwitchCase{"chip_ignores_everything", {.answers_switch = false, .answers_probe = false}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DfuLink, ASilentBootloaderFailsTheTransferAtItsPing) {
    const Bytes bin(100, 1);
    write_zip(sandbox.path(kPackage), {{"manifest.json", text_bytes(kOneAppManifest)},
                                       {"app.dat", init_packet(100, 1)},
                                       {"app.bin", bin}});
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), {.answers_probe = false});
    // A switch that ends without an answered probe does not stop the job. The transfer is still
    // tried, and the code and text come from its ping.
    EXPECT_EQ(uart_mcu_update(kPort, kPackage), 1);
    EXPECT_EQ(dfu_last_error(), "Read no data from UART!");
    const std::vector<Bytes> packets = chip.packets();
    ASSERT_FALSE(packets.empty());
    // The id 0x01 marks the first ping of a session, and as the last packet it shows that no
    // object command followed.
    EXPECT_EQ(packets.back(), (Bytes{op_byte(DfuOp::PING), 0x01})) << "the transfer stopped at its first ping";
}

}  // namespace

namespace {

TEST_F(DfuLink, BootloaderGoesBeforeTheApplicationAndALateLastAnswerStillCounts) {
    const Bytes app(5000, 0xA5);
    const Bytes boot(700, 0xB0);
    // The manifest and the archive both put the application first, so the order checked below must
    // come from the box and not from the input.
    const std::string json = R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"},)"
                             R"("bootloader":{"bin_file":"bl.bin","dat_file":"bl.dat"}}})";
    write_zip(sandbox.path(kPackage), {{"manifest.json", text_bytes(json)},
                                       {"app.dat", init_packet(static_cast<uint32_t>(app.size()), 3)},
                                       {"app.bin", app},
                                       {"bl.dat", init_packet(static_cast<uint32_t>(boot.size()), 9, 2)},
                                       {"bl.bin", boot}});
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), {});
    // The chip restarts before it answers the last execute of each image: the box goes on regardless.
    chip.with_target([](sim::DfuTarget& t) { t.set_fault(sim::DfuFault::EARLY_RESTART); });

    EXPECT_EQ(uart_mcu_update(kPort, kPackage), 0) << dfu_last_error();
    chip.with_target([&](sim::DfuTarget& t) {
        ASSERT_EQ(t.flashed().size(), 2u);
        // Type 2, as init_packet announced it for bl.dat, tells a bootloader alone from the
        // combined image of type 3.
        EXPECT_EQ(t.flashed()[0].type, 2u);
        EXPECT_EQ(t.flashed()[0].bytes, boot);
        EXPECT_EQ(t.flashed()[1].type, kApplication);
        EXPECT_EQ(t.flashed()[1].bytes, app);
    });
    EXPECT_FALSE(chip.in_bootloader());
}

}  // namespace

namespace {

TEST_F(DfuLink, PortNamesPastFourteenCharactersAreRefused) {
    // No chip at all: the switch fails at once and the transfer at its port.
    const Bytes bin(100, 1);
    // The package is valid, so the errors below can come from the port alone.
    write_zip(sandbox.path(kPackage), {{"manifest.json", text_bytes(kOneAppManifest)},
                                       {"app.dat", init_packet(100, 1)},
                                       {"app.bin", bin}});
    // This name has 7 + 1 + 7 = 15 characters, one over the limit, and is refused for its length.
    // The name in the next call is short enough and fails later, when the port is opened.
    EXPECT_EQ(uart_mcu_update("ttyHSL2-0123456", kPackage), 1);
    EXPECT_EQ(dfu_last_error(), "Invalid TTY port!");
    EXPECT_EQ(uart_mcu_update("ttyHSL9", kPackage), 1);
    EXPECT_EQ(dfu_last_error(), "Cannot open TTY port!");
}

}  // namespace

// ---- packages checked before the chip is touched, and the chip's own word after ----------------------

namespace {

struct BadPackage {
    const char* name;
    std::vector<Entry> entries;  // none: a file that is no zip archive at all
    // Start of the expected text; some rows leave off the end of the message.
    const char* error;
};

class RefusedPackage : public DfuLink, public ::testing::WithParamInterface<BadPackage> {};

TEST_P(RefusedPackage, LeavesTheChipInItsApplication) {
    const BadPackage& c = GetParam();
    // An empty list selects the file that is no archive, so this table cannot express an archive
    // without entries.
    if (c.entries.empty())
        velora_test::write_file(sandbox.path(kPackage), "<html><body>" + std::string(30000, 'x') + "</body></html>");
    else
        write_zip(sandbox.path(kPackage), c.entries);
    // With default options the chip would answer a switch request, so the zero counted below means
    // that the box sent none.
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), {});

    EXPECT_EQ(uart_mcu_update(kPort, kPackage), 1);
    EXPECT_EQ(dfu_last_error().rfind(c.error, 0), 0u) << dfu_last_error();
    EXPECT_EQ(chip.switch_requests(), 0u) << "no switch for a package that cannot be sent";
    EXPECT_FALSE(chip.in_bootloader());
    EXPECT_TRUE(chip.raw().empty()) << "nothing went out on the chip's line";
}

// Its 30000 bytes are the size a correct init packet announces; the size rows depart from that
// number.
const Bytes kApp(30000, 0x5A);

// Each row spoils one thing. The 62 bytes of 0xFF cannot be parsed because every byte has its
// continuation bit set, so the first number never ends. An empty entry is told apart from an
// unreadable one and has its own text.
INSTANTIATE_TEST_SUITE_P(
    Packages, RefusedPackage,
    ::testing::Values(
        BadPackage{"not_a_zip", {}, "Cannot open ZIP package file!"},
        BadPackage{"no_manifest", {{"app.bin", kApp}}, "Cannot open package manifest file!"},
        BadPackage{"manifest_not_a_manifest", {{"manifest.json", text_bytes(R"({"files":[]})")}},
                   "Cannot get json manifest object!"},
        BadPackage{"bin_missing", {{"manifest.json", text_bytes(kOneAppManifest)}, {"app.dat", init_packet(30000, 5)}},
                   "Cannot open package BIN file!"},
        BadPackage{"init_packet_announces_more",
                   {{"manifest.json", text_bytes(kOneAppManifest)}, {"app.dat", init_packet(60000, 5)}, {"app.bin", kApp}},
                   "Init packet app.dat announces 60000 bytes, app.bin holds 30000!"},
        BadPackage{"init_packet_announces_less",
                   {{"manifest.json", text_bytes(kOneAppManifest)}, {"app.dat", init_packet(29999, 5)}, {"app.bin", kApp}},
                   "Init packet app.dat announces 29999 bytes"},
        BadPackage{"init_packet_of_a_bootloader",
                   {{"manifest.json", text_bytes(kOneAppManifest)}, {"app.dat", init_packet(30000, 5, 2)}, {"app.bin", kApp}},
                   "Init packet app.dat is for image type 2, the manifest names 0!"},
        BadPackage{"init_packet_no_protobuf",
                   {{"manifest.json", text_bytes(kOneAppManifest)}, {"app.dat", Bytes(62, 0xFF)}, {"app.bin", kApp}},
                   "Cannot parse package init packet app.dat!"},
        BadPackage{"init_packet_empty",
                   {{"manifest.json", text_bytes(kOneAppManifest)}, {"app.dat", Bytes{}}, {"app.bin", kApp}},
                   "Invalid init packet!"},
        BadPackage{"image_empty",
                   {{"manifest.json", text_bytes(kOneAppManifest)}, {"app.dat", init_packet(30000, 5)}, {"app.bin", Bytes{}}},
                   "Invalid firmware data!"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AfterCase {
    const char* name;
    ChipOptions chip;
    int code;
};

class AfterTheTransfer : public DfuLink, public ::testing::WithParamInterface<AfterCase> {};

TEST_P(AfterTheTransfer, OnlyTheNewApplicationAnsweringIsASuccess) {
    const AfterCase& c = GetParam();
    const Bytes bin(3000, 0x77);
    // Version 5 is announced here and appears again in the error text below; the two must change
    // together.
    write_zip(sandbox.path(kPackage), {{"manifest.json", text_bytes(kOneAppManifest)},
                                       {"app.dat", init_packet(static_cast<uint32_t>(bin.size()), 5)},
                                       {"app.bin", bin}});
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), c.chip);

    EXPECT_EQ(uart_mcu_update(kPort, kPackage), c.code) << dfu_last_error();
    chip.with_target([&](sim::DfuTarget& t) {
        // Checked for the failing cases too: there the transfer succeeded, and the version
        // question after it decides the result.
        ASSERT_EQ(t.flashed().size(), 1u) << "the image went over whole in every case";
        EXPECT_EQ(t.flashed()[0].bytes, bin);
    });
    // A chip that stays in its bootloader does not count version requests, so nothing is demanded
    // of it.
    EXPECT_GE(chip.version_requests(), c.chip.new_app_starts ? 1u : 0u);
    if (c.code != 0) {
        EXPECT_EQ(dfu_last_error(), "The chip does not run the new application (version 5)!");
    }
}

// The old version is 1, 2, 0, 7 and the package's is 0, 0, 0, 5, so an answer alone is not enough:
// it must carry the new number.
INSTANTIATE_TEST_SUITE_P(
    Chip, AfterTheTransfer,
    ::testing::Values(AfterCase{"new_application_answers", {}, 0},
                      AfterCase{"stays_in_its_bootloader", {.new_app_starts = false}, 1},
                      AfterCase{"answers_its_old_version", {.reports_old_version = true}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Two images: the chip restarts into its new bootloader after the first and hears nothing until it is
// up; the box's pause between the images is what lets the second session begin after that.
struct RestartCase {
    const char* name;
    unsigned restart_ms;  // device time the chip needs
    int code;
    // Images the chip holds whole at the end; a failed second session does not take back the
    // first.
    size_t images;
};

class BootloaderRestart : public DfuLink, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(BootloaderRestart, TheSecondImageWaitsForIt) {
    const RestartCase& c = GetParam();
    const Bytes app(3000, 0xA5);
    const Bytes boot(700, 0xB0);
    const std::string json = R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"},)"
                             R"("bootloader":{"bin_file":"bl.bin","dat_file":"bl.dat"}}})";
    write_zip(sandbox.path(kPackage), {{"manifest.json", text_bytes(json)},
                                       {"app.dat", init_packet(static_cast<uint32_t>(app.size()), 3)},
                                       {"app.bin", app},
                                       {"bl.dat", init_packet(static_cast<uint32_t>(boot.size()), 9, 2)},
                                       {"bl.bin", boot}});
    // The restart time belongs to the model's own options, hence the nested initializer.
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), {.target = {.bootloader_restart_ms = c.restart_ms}});

    EXPECT_EQ(uart_mcu_update(kPort, kPackage), c.code) << dfu_last_error();
    chip.with_target([&](sim::DfuTarget& t) {
        EXPECT_EQ(t.flashed().size(), c.images);
        const nlohmann::json state = t.to_json();
        if (c.code == 0) {
            EXPECT_EQ(state["dropped_while_restarting"], 0) << "nothing was sent to a restarting chip";
        } else {
            // Ties the failure to its cause: bytes did arrive during the restart and were dropped.
            EXPECT_GT(state["dropped_while_restarting"], 0) << state.dump();
        }
    });
    if (c.code != 0) {
        EXPECT_EQ(dfu_last_error(), "Read no data from UART!");
    }
}

// The second row restarts for two seconds longer than the box's pause, given in milliseconds. The
// second session's ping falls into that time and gets no answer, so one image is left and the job
// ends with 1.
INSTANTIATE_TEST_SUITE_P(
    Chip, BootloaderRestart,
    ::testing::Values(RestartCase{"restart_within_the_pause", sim::kDfuBootloaderRestartMs, 0, 2},
                      RestartCase{"restart_longer_than_the_pause", (kDfuImagePauseS + 2) * 1000, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DfuLink, AFullOutputBufferDelaysTheWritesAndLosesNoByte) {
    // One data object far larger than the pty holds, every byte escaped on the line; the chip stops
    // reading for a while in the middle of it, so the box's writes meet a full buffer.
    const Bytes bin(200 * 1024, 0xC0);
    write_zip(sandbox.path(kPackage), {{"manifest.json", text_bytes(kOneAppManifest)},
                                       {"app.dat", init_packet(static_cast<uint32_t>(bin.size()), 8)},
                                       {"app.bin", bin}});
    // Designated initializers must follow the order of the members in ChipOptions. The object
    // limit of 262144 bytes holds all 204800 of the image, so the box need not stop for a new
    // object. Escaping doubles them to 409600 on the line, and the stall after 20000 falls well
    // inside.
    ChipPeer chip(sandbox.path("/dev/ttyHSL2"), {.starts_in_bootloader = true,
                                                 .target = {.data_max = 256 * 1024},
                                                 .stall_after = 20000,
                                                 .stall = 600ms});  // inside the chip's idle second
    ASSERT_EQ(uart_mcu_update(kPort, kPackage), 0) << dfu_last_error();
    chip.with_target([&](sim::DfuTarget& t) {
        ASSERT_EQ(t.flashed().size(), 1u);
        // A byte lost or repeated at the full buffer would show here as a different image.
        EXPECT_EQ(t.flashed()[0].bytes, bin);
        EXPECT_EQ(t.errors(), 0u);
    });
}

}  // namespace
