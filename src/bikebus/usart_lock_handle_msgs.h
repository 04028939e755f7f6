// What the message handlers (usart_lock_handle_msgs.cpp) answer with: the box position and identity.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bikebus/usart_lock_handle.h"

// The 0xF40A answer for a fix: longitude, then latitude, in millionths of a degree as unsigned
// 32-bit values; west and south become 0.
void pack_box_position(const iot_gps_info& fix, std::span<uint8_t, 8> out);

// Box identity texts the handlers answer with.
inline constexpr std::array<uint8_t, 4> kBoxSoftwareVersion{0x01, 0x03, 0x05, 0x03};
inline constexpr const char* kBoxModelText = "Nubo30";
inline constexpr const char* kBoxHardwareText = "KT41QM";
