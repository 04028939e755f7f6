// The BLE chip's boot-mode switch: with the BLE link closed, a small request/answer channel of its
// own on the chip's line (port, receive thread, wait condition) asks the application to restart
// into the DFU bootloader and probes that the bootloader answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "serial/message_ids.h"

inline constexpr const char* kDfuComDevice = "/dev/ttyHSL2";
inline constexpr size_t kDfuRecvBufSize = 64;

// The switch request: a bus frame to the BLE chip, id 0x0007, data 0x20 0x00.
inline constexpr MsgId kSwitchToBootId = MsgId::BOOT_MESSAGE;
inline constexpr uint8_t kSwitchToBootCode = 0x20;
inline constexpr size_t kSwitchAnswerCodeAt = 7;  // the first data byte of the answer
// The bootloader probe: a SLIP-terminated DFU ping with id 1.
inline constexpr std::array<uint8_t, 3> kBootProbe = {0x09, 0x01, 0xC0};
inline constexpr size_t kProbeAnswerOpAt = 1;  // the echoed ping opcode

// 1 when the bootloader answered the probe, 0 otherwise. The BLE link stays closed on return.
int switch_mcu_to_boot();

// With the BLE link closed: asks the chip's application for its version (a bus frame, id 0xF413)
// on the channel of the switch. 1 when the application answers with `version` (any version when
// `version` is empty), 0 when it is silent (still in a bootloader) or answers another one.
int check_mcu_app_version(const uint32_t* version);

int OpenDfuCom(int speed);
void CloseDfuCom();
int write_dfucom(const void* data, int len);  // bytes written
// 1 when a byte arrived within `seconds`.
int read_dfu_byte(uint8_t* byte, int seconds);
void dfu_uart_recv_loop();
// Sends the request and waits up to 2 seconds for the answer (bytes until a second of silence);
// its length, 0 on failure. `answer` takes kDfuRecvBufSize bytes.
int request_dfu_data(const void* data, int len, uint8_t* answer);
int call_mcu_switch_to_boot();
int check_mcu_boot_mode();
