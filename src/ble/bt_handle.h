// The Bluetooth message pool, the BLE MAC-address wait, and the entry points of the phone-app router.
#pragma once

#include <cstddef>
#include <cstdint>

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

// ---- phone-app router (filled in with the router) ---------------------------------------------
// Frames from the BLE line whose destination is not the box.
void router_app_frame(const char* frame, int len);
// Frames from the BLE line addressed to the box.
void local_OpenCPU_frame(const char* frame, int len);
