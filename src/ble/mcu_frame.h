// The two framings of the BLE line besides the bus frame: the control frame towards the BLE
// microcontroller and the packet that carries a bus frame for the phone app. Pure: bytes in, typed
// results out; velora-sim decodes the box's side of the line with the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// ---- control frame ------------------------------------------------------------------------------
// 0x5E, 0x00, total length, command, parameters, CRC-16/ARC of all preceding bytes (high byte first).
inline constexpr uint8_t kMcuCtlStart = 0x5E;
inline constexpr size_t kMcuCtlLengthOffset = 2;
inline constexpr size_t kMcuCtlCommandOffset = 3;
inline constexpr size_t kMcuCtlParamsOffset = 4;
inline constexpr size_t kMcuCtlOverhead = 6;

enum class McuCtlCommand : uint8_t {
    FORWARD = 0x09,
    MAC_REQUEST = 0x0A,
    REBOOT = 0x54,
    DISCONNECT = 0xA2,
    WATCHDOG = 0xFF,
};

struct McuCtlFrame {
    uint8_t command;
    std::span<const uint8_t> params;
};

// Builds a control frame into `out`; its length, 0 when it does not fit `out` or one length byte.
size_t build_mcu_ctl_frame(uint8_t command, std::span<const uint8_t> params, std::span<uint8_t> out);
// The fields of one complete control frame with a correct checksum; nullopt otherwise.
std::optional<McuCtlFrame> parse_mcu_ctl_frame(std::span<const uint8_t> frame);

// ---- phone-app packet ---------------------------------------------------------------------------
// "AT>", 0x00, 0x05, n, the frame of n bytes, CR LF.
inline constexpr size_t kAppPacketHeader = 6;
inline constexpr size_t kAppPacketLengthOffset = kAppPacketHeader - 1;
inline constexpr size_t kAppPacketOverhead = kAppPacketHeader + 2;
inline constexpr size_t kAppFrameMax = 247;
inline constexpr std::array<uint8_t, 3> kAppPacketPrefix{'A', 'T', '>'};

// Builds the packet into `out`; its length, 0 when the frame is empty, too long or `out` too small.
size_t build_app_packet(std::span<const uint8_t> frame, std::span<uint8_t> out);
// The frame inside one complete packet; nullopt when `packet` is not one.
std::optional<std::span<const uint8_t>> parse_app_packet(std::span<const uint8_t> packet);
