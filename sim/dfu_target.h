// The BLE chip's Secure DFU bootloader on its serial line: SLIP packets in, Secure DFU responses
// out. It keeps a command object (the init packet) and the data objects of one image, computes the
// offsets and CRC-32 the box checks, takes the image when the init packet's sizes are reached, and
// says when the chip restarts into a new application. After an image other than an application it
// restarts into its new bootloader and hears nothing for a while (device time). No I/O: bytes in,
// bytes out, so the tests drive the same model over a pty that velora-sim drives on the BLE line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/dfu/init_packet.h"

namespace sim {

// How long the chip is away after it took a SoftDevice or bootloader image, in device time: below
// the box's pause between two images, which is what the pause is for.
inline constexpr unsigned kDfuBootloaderRestartMs = 3000;

enum class DfuFault : uint8_t {
    NONE,
    SILENT,         // the bootloader answers nothing
    CRC,            // every CRC answer is off by one bit
    SLOW,           // answers come later than the box waits (the line's delay does it)
    LONG_RESPONSE,  // every answer is padded past the box's 128-byte response buffer
    EARLY_RESTART,  // the chip restarts into a new image before it answers the last execute
};
std::optional<DfuFault> dfu_fault_from(std::string_view name);
std::string_view dfu_fault_name(DfuFault fault);

// What the init packet says about the image it announces: the box's own reader, so the chip and
// the box read a package alike.
using ::DfuInitInfo;
inline std::optional<DfuInitInfo> parse_dfu_init_packet(std::span<const uint8_t> packet) {
    return dfu_parse_init_packet(packet);
}
std::string_view dfu_image_type_name(uint32_t type);

struct DfuFlashedImage {
    uint32_t type = 0;
    uint32_t fw_version = 0;
    uint32_t crc = 0;
    std::vector<uint8_t> bytes;
};

class DfuTarget {
public:
    struct Options {
        uint16_t mtu = 131;           // the serial transport's MTU: 64-byte writes
        uint32_t command_max = 512;   // largest init packet
        uint32_t data_max = 4096;     // one flash page per data object
        unsigned bootloader_restart_ms = kDfuBootloaderRestartMs;
    };

    DfuTarget() : DfuTarget(Options{}) {}
    explicit DfuTarget(Options options);

    // Bytes from the box; the SLIP-encoded answers to send back are appended to `out`.
    void feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& out);

    // The line has been quiet: bytes of a packet that never ended are dropped (the switch request of
    // a box that does not know the chip is already here, for one).
    void line_idle();

    // True once after the chip has taken a new application and restarts into it.
    bool take_restart();
    // After the chip took an image other than an application it restarts into its (new)
    // bootloader: meanwhile it hears nothing, so a session begun before the restart is done fails.
    bool restarting() const;

    void set_fault(DfuFault fault) { fault_ = fault; }
    DfuFault fault() const { return fault_; }
    void set_mtu(uint16_t mtu) { options_.mtu = mtu; }

    // Every image taken, oldest first.
    const std::vector<DfuFlashedImage>& flashed() const { return flashed_; }
    // The version of the last application taken, as the BLE app answers it (big-endian fw_version).
    std::optional<std::array<uint8_t, 4>> app_version() const;
    uint64_t errors() const { return errors_; }

    // {"blocks_done", "blocks_total", "size", "crc", "version"} and the session's details.
    nlohmann::json to_json() const;

private:
    void on_packet(std::span<const uint8_t> request, std::vector<uint8_t>& out);
    void respond(uint8_t op, uint8_t result, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
    void on_write(std::span<const uint8_t> data, std::vector<uint8_t>& out);
    uint8_t on_create(std::span<const uint8_t> request);
    uint8_t on_execute();
    void crc_payload(std::array<uint8_t, 8>& payload) const;
    void take_image();

    Options options_;
    DfuFault fault_ = DfuFault::NONE;
    std::vector<uint8_t> slip_;      // encoded bytes of a packet still arriving
    bool slip_overrun_ = false;

    uint16_t prn_ = 0;              // receipt notification every N writes (0: off)
    uint32_t writes_since_prn_ = 0;
    uint8_t current_ = 0;           // the object type last selected or created

    // Command object.
    std::vector<uint8_t> command_;
    uint32_t command_size_ = 0;
    std::optional<DfuInitInfo> init_;  // the executed init packet

    // Data of the image.
    std::vector<uint8_t> image_;
    uint32_t object_start_ = 0;
    uint32_t object_size_ = 0;
    uint32_t executed_ = 0;  // image bytes in executed objects
    uint32_t blocks_done_ = 0;

    std::vector<DfuFlashedImage> flashed_;
    bool restart_pending_ = false;
    std::chrono::steady_clock::time_point restarting_until_{};
    uint64_t dropped_while_restarting_ = 0;
    uint64_t packets_ = 0;
    uint64_t errors_ = 0;
    uint64_t pings_ = 0;
    uint64_t dropped_partials_ = 0;
};

}  // namespace sim
