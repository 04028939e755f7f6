// The factory station's serial link ("/dev/ttyHSL3", 115200 baud): an instance of the shared frame
// line whose frames carry the full 16-bit data length, its send operation and its receive entry.
// Started only by the host (init_factory_usart); the service's own start-up leaves it alone.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "support/device_api.h"

inline constexpr const char* kEcuUsartDevice = "/dev/ttyHSL3";
inline constexpr int kEcuBaud = 115200;

// Bytes written, 0 while the port is closed. Discards pending input first; under the line's lock.
int write_data_to_ecu(const void* data, int len);
// Stores the callback (registry slot); the line never calls it: its own handler thread serves it.
int opencpu_ECU_recv_register(frame_recv_cb_t cb);
void dev_ECU_recv_handler(const char* frame, int len);
// The line's handler: logs the frame and runs the factory command of its id.
void factory_uart_handle(const char* frame, int len);
// Frames the reader dropped for exceeding the receive buffer (for status and tests).
uint64_t factory_frames_too_long();
// Frames the reader could not queue because every receive buffer was taken ("-push failed---").
uint64_t factory_frames_not_queued();

// 1 when the port is open and both threads run (also when they already do), 0 when the port
// cannot be opened.
VELORA_EXPORT int init_factory_usart();
