// The SLIP layer of the DFU transfer: whole packets over the serial driver. 0 on success, 1 on
// failure (with the error text logged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t kDfuRequestMax = 128;   // request buffer
inline constexpr size_t kDfuResponseMax = 128;  // response buffer, decoded
inline constexpr size_t kSlipBufferSize = 257;  // encoded packets, both ways

int uart_slip_open(const char* port_name);
int uart_slip_close();
// Encodes and sends one packet of at most kDfuRequestMax bytes.
int uart_slip_send(std::span<const uint8_t> packet);
// Receives one packet into `out` (kDfuResponseMax bytes); `length` is its decoded size. A packet
// that decodes to more than `out` holds is an invalid response, never written past it.
int uart_slip_receive(std::span<uint8_t> out, size_t& length);
