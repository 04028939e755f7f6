// The serial driver under the DFU's SLIP layer: the BLE chip's port "/dev/<name>" opened raw 8N1 at
// the BLE link's speed, through the frame port every serial line of the box uses. 0 on success,
// 1 on failure (with the error text logged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t kUartPortNameMax = 14;  // "ttyHSL2" and the like
inline constexpr unsigned kUartReadTimeoutMs = 5000;
inline constexpr unsigned kUartWriteWaitMs = 5000;  // a port that takes no byte this long has failed

// 115200 when the BLE link runs at 115200, 38400 otherwise.
int uart_drv_baud(int link_baud);

int uart_drv_open(const char* port_name);
int uart_drv_close();
// Writes all of `bytes`, waiting while the port's output buffer is full, and drains the output.
int uart_drv_send(std::span<const uint8_t> bytes);
// Waits up to 5 seconds for the first byte, then takes what has arrived, at most out.size() bytes;
// `length` is the count read.
int uart_drv_receive(std::span<uint8_t> out, size_t& length);
