// The serial frame of the bike bus, the BLE line and the factory line, and its checksum. Pure:
// bytes in, typed results out; velora-sim uses the same code for its side of each line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

enum class NodeAddress : uint8_t {
    MOTOR = 0x01,
    DISPLAY = 0x03,
    APP = 0x04,
    BATTERY1 = 0x05,
    BOX = 0x06,
    BLE_MCU = 0x07,
    GD32 = 0x08,
    HUB_LOCK = 0x09,
    BATTERY2 = 0x15,
    BATTERY3 = 0x25,
    UPDATER = 0xAA,
    BROADCAST = 0xFF,
};

enum class CommunicationMode : uint8_t { NORMAL = 0, SLAVE = 1, FACTORY = 2, UPDATE = 4 };

inline constexpr uint8_t kFrameStart = 0x02;
inline constexpr uint8_t kFrameEnd = 0x03;
inline constexpr size_t kFrameOverhead = 10;  // start, dst, src, id(2), len(2), crc(2), end

uint16_t crc16_ccitt(const void* data, int len);
// 1 when `data` holds exactly one complete frame with a correct checksum, else 0.
int check_zirko_msg_valid(const void* data, int total);

// Builds a frame into `out`; returns its length, 0 when `out` is too small.
size_t build_bus_frame(uint8_t dst, uint8_t src, uint16_t id, std::span<const uint8_t> data, std::span<uint8_t> out);

struct BusFrameView {
    uint8_t dst;
    uint8_t src;
    uint16_t id;
    std::span<const uint8_t> data;
};
// The fields of one complete, valid frame; nullopt otherwise.
std::optional<BusFrameView> parse_bus_frame(std::span<const uint8_t> frame);
