// The component bootloaders of the motor controllers, displays and the GD32, driven over the bike
// bus: one procedure for all, a table of per-target parameters, and the flat images the HEX loaders
// fill and the procedures send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "serial/bus_frame.h"
#include "update/hex_image.h"

// ---- images -----------------------------------------------------------------------------------

// The image buffer a target is flashed from (the three displays share one).
std::span<uint8_t> target_image(HexTarget target);
// Reads the target's HEX file and loads it into its buffer, logging as the loaders do.
void load_target_image(HexTarget target);
// True when the last load into the target's buffer was of this target and reached its end.
bool target_image_ready(HexTarget target);

// ---- bootloader messages --------------------------------------------------------------------

// Commands of message 0x0007: the first data byte.
enum class BootCommand : uint8_t { ERASE = 0x01, WRITE = 0x08, CHECK_CRC = 0x10, ENTER = 0x20, START_APP = 0x40 };
// States in the answers (signed 16-bit, data bytes 0-1).
enum class BootState : int16_t { READY = 0, APPLICATION = 1, DONE = 2 };
inline constexpr size_t kBootWriteHeader = 7;  // command, address (4), length (2)

// Slave or master mode of the display, message 0xFF12.
inline constexpr uint8_t kDisplaySlave = 1;
inline constexpr uint8_t kDisplayMaster = 0;

// ---- per-target table ------------------------------------------------------------------------

struct BootTries {
    uint8_t tries;
    uint16_t wait_ms;
};

// How the application is started at the end.
enum class AppStart : uint8_t {
    FIRE_THEN_QUERY,  // sent without waiting, 1 s pause, then state queries until application
    CONFIRM_APP,      // retried until an answer reads application
    CONFIRM_DONE,     // retried until an answer reads done
    FIRE,             // sent without waiting; always succeeds
};

struct BootTarget {
    HexTarget image;
    NodeAddress dst;
    NodeAddress src;
    BootTries boot_version;
    bool display_slave_first;
    bool display_logs;  // the display texts of the switch, CRC and start steps
    uint8_t state_tries;  // 100 ms each
    uint8_t erase_first;
    uint8_t erase_last;
    BootTries erase;
    uint16_t block_bytes;
    uint32_t block_first;
    uint32_t block_last;
    uint32_t block_step;  // in address units
    BootTries write;
    BootTries crc;
    AppStart start;
    BootTries start_tries;
    const char* state_err;
    const char* erase_log;
    const char* erase_err;
    const char* write_log;
    const char* write_err;
    bool gd32_logs;  // "erase_gd32_sector", "block_word", "firmware_state"
    const char* start_err;
    const char* ok_log;
};

// The image offset of a block address (word addresses count two bytes).
constexpr size_t block_offset(const BootTarget& t, uint32_t address) {
    const HexImageLayout& h = hex_image_layout(t.image);
    return static_cast<size_t>(address - h.window_first) * (h.word_addresses ? 2 : 1);
}
constexpr size_t block_count(const BootTarget& t) { return (t.block_last - t.block_first) / t.block_step + 1; }

inline constexpr NodeAddress kUpdaterAddress = NodeAddress::UPDATER;
inline constexpr NodeAddress kBoxAddress = NodeAddress::BOX;

inline constexpr std::array<BootTarget, kHexTargets> kBootTargets{{
    {HexTarget::RM18, NodeAddress::MOTOR, kUpdaterAddress, {5, 2000}, true, false, 10, 1, 7, {3, 2000}, 2048, 0x3E8000, 0x3F5C00,
     0x400, {3, 2000}, {1, 10000}, AppStart::FIRE_THEN_QUERY, {2, 20000}, "check_correct_bootloader_state err\r",
     "erase_controller_sectors \r", "erase_controller_sectors err\r", "send_controller_firmware \r",
     "send_controller_firmware err\r", false, "check_motor_app_state err\r", "OTA MC OK \r"},
    {HexTarget::RM72, NodeAddress::MOTOR, kUpdaterAddress, {5, 2000}, true, false, 5, 1, 7, {5, 2000}, 2048, 0x08005000, 0x0803B800,
     0x800, {3, 5000}, {3, 2000}, AppStart::CONFIRM_APP, {5, 1000}, "check_correct_bootloader_state err\r",
     "erase_controller_sectors \r", "erase_controller_sectors err\r", "send_RM72_firmware \r",
     "send_RM72_firmware err\r", false, "switch_to_app err\r", "OTA RM72 OK \r"},
    {HexTarget::HX52, NodeAddress::DISPLAY, kUpdaterAddress, {5, 2000}, false, true, 10, 0, 0, {5, 2000}, 2048, 0x08006000, 0x0803E800,
     0x800, {1, 5000}, {3, 2000}, AppStart::CONFIRM_DONE, {3, 12000}, "check_correct_bootloader_state err\r",
     "erase_hx52_sectors \r", "erase_hx52_sectors err\r", "send_hx52_firmware \r", "send_hx52_firmware err\r", false,
     "switch_display_to_app err\r", "OTA Display OK \r"},
    {HexTarget::HX61, NodeAddress::DISPLAY, kUpdaterAddress, {5, 2000}, false, true, 10, 0, 0, {5, 2000}, 2048, 0x08006000, 0x0801F800,
     0x800, {5, 5000}, {3, 2000}, AppStart::FIRE, {0, 0}, "check_correct_bootloader_state err\r",
     "erase_controller_sectors \r", "erase_controller_sectors err\r", "send_hx61_firmware \r",
     "send_hx61_firmware err\r", false, "", "OTA Display OK \r"},
    {HexTarget::HX65, NodeAddress::DISPLAY, kUpdaterAddress, {5, 2000}, false, true, 10, 0, 119, {5, 2000}, 2048, 0x08004000, 0x0803F800,
     0x800, {5, 5000}, {3, 2000}, AppStart::FIRE, {0, 0}, "check_correct_bootloader_state err\r",
     "erase_controller_sectors \r", "erase_controller_sectors err\r", "send_display_firmware \r",
     "send_display_firmware err\r", false, "", "OTA Display OK \r"},
    {HexTarget::GD32, NodeAddress::GD32, kBoxAddress, {5, 1000}, false, false, 10, 0, 111, {3, 2000}, 1024, 0x08004000, 0x0801FC00,
     0x400, {3, 2000}, {3, 2000}, AppStart::FIRE, {0, 0}, "check_bootloader_state err\r",
     "erase_controller_sectors \r", "erase_controller_sectors err\r", "send_controller_firmware \r",
     "send_controller_firmware err\r", true, "", "OTA GD32 OK \r"},
}};

constexpr const BootTarget& boot_target(HexTarget t) { return kBootTargets[static_cast<size_t>(t)]; }

constexpr bool boot_targets_fit_images() {
    for (size_t i = 0; i < kBootTargets.size(); ++i) {
        const BootTarget& t = kBootTargets[i];
        if (static_cast<size_t>(t.image) != i) return false;
        const HexImageLayout& h = hex_image_layout(t.image);
        // The blocks cover the image up to and including its CRC, and no further than the buffer.
        const size_t end = block_offset(t, t.block_last) + t.block_bytes;
        if (end < h.crc_at + 4 || end > h.image_bytes) return false;
        const size_t unit_bytes = h.word_addresses ? 2 : 1;
        if (t.block_step * unit_bytes != t.block_bytes) return false;
    }
    return true;
}
static_assert(boot_targets_fit_images(), "block ranges match the images");

// Runs the whole procedure for one target: 1 on success, 0 on failure.
int run_bootloader_update(HexTarget target);

// The display's bus mode around a motor-controller update: 1 when the display confirmed it.
int enable_display_slave_mode();
int enable_display_master_mode();
