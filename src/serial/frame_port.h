// The serial port of a frame line (bike bus, BLE line): how it is opened and read byte by byte.
#pragma once

#include <cstdint>

// Opens the box device `box_path` raw 8N1 at 38400 baud, non-blocking, with a 5-second read time-out
// and pending input discarded. The descriptor, or -1 with errno set.
int open_frame_port(const char* box_path);

// One byte from `fd` within `wait_ms` device milliseconds; false after that silence. A closed port
// (fd <= 0) or one that reports data it cannot deliver (peer gone) waits the whole time instead of spinning.
bool read_frame_byte(int fd, unsigned wait_ms, uint8_t& byte);
