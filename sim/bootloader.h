// The bootloaders of the simulated motor controller, display and GD32: a flash model per part
// (sectors, erase, block writes at their addresses, the CRC check over the written image) and the
// bootloader protocol on top (boot version, bootloader state, erase, write, CRC check, start of the
// application, the display's slave and master mode). Pure model: frames in, answer frames out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/bus_frame.h"
#include "update/bootloader.h"

namespace sim {

using BootFrame = std::vector<uint8_t>;

// The flash window of one target model: erased to 0xFF by sector, written in blocks.
class FlashModel {
public:
    explicit FlashModel(HexTarget model);

    HexTarget model() const { return model_; }
    const BootTarget& target() const { return boot_target(model_); }
    size_t size() const { return bytes_.size(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // False for a sector the part does not have.
    bool erase(unsigned sector);
    // A block at `address` (in the target's address units); false outside the window, off the
    // block grid, of the wrong length, or over bytes that are not erased.
    bool write(uint32_t address, std::span<const uint8_t> data);
    // The CRC over the written image against the CRC stored in it.
    uint32_t computed_crc() const;
    uint32_t stored_crc() const;
    bool crc_matches() const { return computed_crc() == stored_crc(); }

    size_t blocks_written() const { return blocks_written_; }
    size_t blocks_total() const { return block_count(target()); }
    size_t bytes_written() const { return bytes_written_; }
    // Progress counts from a new bootloader session; the content stays.
    void restart_progress() { blocks_written_ = bytes_written_ = 0; }

private:
    HexTarget model_;
    std::vector<uint8_t> bytes_;
    size_t blocks_written_ = 0;
    size_t bytes_written_ = 0;
};

// Faults one part's bootloader can be told to show.
enum class BootFault : uint8_t {
    NONE,
    SILENT,       // answers nothing at all
    WRONG_STATE,  // the state query reads "done" instead of "ready"
    CRC,          // the CRC check always fails
    SLOW,         // block writes are answered long after every wait of the box
};
std::optional<BootFault> boot_fault_named(std::string_view name);
std::string_view boot_fault_name(BootFault f);

// Block-write answers of a slow part come this late: after the longest retry span of any target.
inline constexpr unsigned kSlowBootAnswerMs = 30000;

struct BootReply {
    std::vector<BootFrame> frames;
    unsigned delay_ms = 0;  // device time before the frames go out
};

// One part on the bus (motor controller, display or GD32) with its application and bootloader.
class BootPart {
public:
    BootPart(NodeAddress address, HexTarget model, std::array<uint8_t, 4> boot_version);

    NodeAddress address() const { return address_; }
    HexTarget model() const { return flash_.model(); }
    // Another model of the same part: a fresh flash, the application of no image.
    void set_model(HexTarget model);
    // `times` > 0: a CRC fault fails that many checks, then the part is well again.
    void set_fault(BootFault f, unsigned times = 0) {
        fault_ = f;
        crc_faults_left_ = times;
    }
    BootFault fault() const { return fault_; }
    bool in_bootloader() const { return in_bootloader_; }
    // Version the application reports once an image was flashed and started: the image's CRC.
    std::optional<uint32_t> version() const { return version_; }
    const FlashModel& flash() const { return flash_; }
    bool display_slave() const { return display_slave_; }
    // Block-write commands received in this session (also the failed and repeated ones).
    size_t write_commands() const { return write_commands_; }
    // Bootloader state queries received since the part last entered its bootloader.
    size_t state_queries() const { return state_queries_; }

    // The part's answer when the frame is its business; nullopt leaves the frame to the bike.
    std::optional<BootReply> on_frame(const BusFrameView& f);

private:
    // The progress counts start again: a new bootloader session or another model.
    void restart_session();
    BootFrame answer(const BusFrameView& request, std::span<const uint8_t> data) const;
    BootFrame state_answer(const BusFrameView& request, int16_t state) const;
    std::optional<BootReply> boot_message(const BusFrameView& f);

    NodeAddress address_;
    FlashModel flash_;
    BootFault fault_ = BootFault::NONE;
    unsigned crc_faults_left_ = 0;
    bool in_bootloader_ = false;
    bool crc_confirmed_ = false;
    bool display_slave_ = false;
    size_t write_commands_ = 0;
    size_t state_queries_ = 0;
    std::array<uint8_t, 4> boot_version_;
    std::optional<uint32_t> version_;
};

// The three parts with bootloaders, as the bus sees them.
class Bootloaders {
public:
    Bootloaders();
    BootPart& motor() { return motor_; }
    BootPart& display() { return display_; }
    BootPart& gd32() { return gd32_; }
    const BootPart& motor() const { return motor_; }
    const BootPart& display() const { return display_; }
    const BootPart& gd32() const { return gd32_; }
    // The part that runs `model` (motor for RM18/RM72, display for HX52/HX61/HX65, GD32).
    BootPart& part_for(HexTarget model);

    // The answer of the addressed part when the frame is bootloader business (or the part sits in
    // its bootloader and takes nothing else); nullopt leaves the frame to the rest of the bike.
    std::optional<BootReply> on_frame(const BusFrameView& f);

private:
    BootPart motor_;
    BootPart display_;
    BootPart gd32_;
};

// "RM18", "HX65", ...; nullopt for an unknown model name.
std::optional<HexTarget> hex_target_named(std::string_view name);

}  // namespace sim
