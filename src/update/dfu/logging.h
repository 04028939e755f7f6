// Messages of the DFU transfer: errors go to the standard error stream and the last one is kept,
// so the job that ran the transfer can report why it failed; progress messages have three levels
// (1: steps, 2: objects and streaming, 3: every SLIP packet) and print only up to the DFU log level.
#pragma once

#include <span>
#include <string>
#include <cstdint>

inline constexpr int kDfuLogLevel = 0;  // progress messages are not printed

void dfu_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dfu_info(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "SLIP: --> [1, 2, 3]" at level 3.
void dfu_log_packet(const char* direction, std::span<const uint8_t> packet);

// The text of the last error since dfu_clear_error(), empty when there was none.
std::string dfu_last_error();
void dfu_clear_error();
