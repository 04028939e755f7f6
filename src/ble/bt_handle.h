// The Bluetooth message pool, the BLE MAC-address wait, and the entry points of the phone-app router.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/device_api.h"

inline constexpr size_t kBtMsgBuffers = 4;
inline constexpr size_t kBtMsgSize = 47;  // longer messages are not accepted
inline constexpr size_t kBtMacSize = 6;

int mcu_bt_init();
int mcu_bt_deinit();
// Queues one message for the host's Bluetooth callback; dropped when every buffer is taken.
int bt_msg_arrived_handle(const void* data, int len);
// Stores the MAC address carried at bytes 5 to 10 of a control frame and wakes the waiter.
void handle_bt_mac_info(const void* frame);
// The BLE MAC address (6 bytes) into `out`: 1 when known or learnt within three requests, else 0.
int get_bt_mac_info(uint8_t* out);
int get_bt_name_info();

// ---- phone-app router (bt_handle_router.cpp) ----------------------------------------------------
// Frames from the BLE line whose destination is not the box: to the app, or on to the bike bus.
void router_app_frame(const char* frame, int len);
// Frames from the BLE line addressed to the box: answered through the table of box handlers.
void local_OpenCPU_frame(const char* frame, int len);
// (router_ble_data, for frames from the bike bus to the app, is declared with the BLE link.)

// The 0xF40A answer for the app: longitude, then latitude, in millionths of a degree as signed
// 32-bit values (west and south negative).
void pack_app_position(const iot_gps_info& fix, std::span<uint8_t, 8> out);

// The broker address text "host:port" the phone app reads and writes.
inline constexpr size_t kBrokerHostMax = 63;
inline constexpr size_t kBrokerPortDigitsMax = 4;
// Parses `len` bytes of an address text: the host (1 to 63 characters from 0x20 to 0x7A, no '*')
// into `host` (kBrokerHostMax + 1 bytes, NUL-terminated), the port (1 to 4 decimal digits ending
// the text) into `port`. 1 parsed, 0 not (outputs untouched).
int get_lock_url_info(const uint8_t* text, int len, char* host, int* port);
