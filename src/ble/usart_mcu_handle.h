// The BLE-microcontroller serial link: port, reader and handler threads, the exchange of this line,
// the receive entry with the phone-connection tracking, the phone-app channel, the key line and sleep
// notifications, the poller, the midnight battery refresh and the control frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "ble/mcu_frame.h"
#include "serial/bus_frame.h"
#include "serial/exchange_slot.h"
#include "serial/message_ids.h"
#include "platform/platform.h"
#include "support/device_api.h"

// ---- link (usart_mcu_handle.cpp) ----------------------------------------------------------------

inline constexpr const char* kMcuUsartDevice = "/dev/ttyHSL2";
inline constexpr int kMcuBaud = 38400;          // DFU and boot-mode switch reopen the line with it
inline constexpr size_t kMcuAnswerSize = kExchangeAnswerSize;  // answer buffers of the exchange

int init_mcu_usart();
int OpenMCUCom();
int CloseMCUCom();

int write_com(const void* data, int len);                // bytes written, 0 while the port is closed
int write_data_to_mcu(const void* data, int len);        // 1
int write_data_to_bluetooth(const void* data, int len);  // 1; the registry's send-to-bluetooth slot

// One exchange at a time: sends `frame`, waits up to 2 seconds for the answer with message id `id`,
// copies it into `answer` (kMcuAnswerSize bytes) and returns its length; 0 on any failure.
int request_mcu_data(MsgId id, const void* frame, int len, void* answer);
// For the handlers of the phone-app router: 1 when the pending exchange awaits `id`.
int request_mcu_awaits(MsgId id);
// For the handlers: stores the frame as the answer when the pending exchange awaits `id`; 1 when stored.
int request_mcu_catch(MsgId id, const void* frame, int len);

int opencpu_bluetooth_recv_register(frame_recv_cb_t cb);
void dev_bluetooth_recv_handler(const char* frame, int len);

int ble_read_thread_create();    // poller
int ble_read_thread_destroy();
int ble_recv_thread_create();    // reader
int ble_recv_thread_destroy();
// The line's locks live as long as the process; these two are kept for the host and release nothing.
void com_lock_deinit();
void request_mcu_mutex_deinit();

int mcu_set_dfu_uart_status(int v);
void app_init_success();
int get_app_init_success();

// ---- phone-app channel (usart_mcu_handle.cpp) -------------------------------------------------

// 1 while a phone is connected.
uint8_t get_iot_ble_proto_info();
// The connection state as the BLE microcontroller reports it (its answer 0xF416).
void set_iot_ble_proto_info(uint8_t connected);
// The phone-app channel: 0 sent, -1 no phone connected (or the frame does not fit a packet).
int post_BlePackageProtocol(const void* frame, int len);

// The packet codec (build_app_packet, parse_app_packet) is in ble/mcu_frame.h.

// ---- key line, sleep notification, version (usart_mcu_handle_ctl.cpp) ------------------------

inline constexpr MsgId kIdKeyLine = MsgId::KEY_LINE;
inline constexpr MsgId kIdReadyToSleep = MsgId::LOW_POWER_THRESHOLD;

int notify_ble_ctl_key_line(int v);  // 1 confirmed, 0 not
VELORA_EXPORT int set_power_key_line(int p);
VELORA_EXPORT int notify_ble_ready_to_sleep();
VELORA_EXPORT int ping_ble_status();

// ---- control frames (usart_mcu_handle_ctl.cpp) --------------------------------------------------

// The control-frame codec (McuCtlFrame, build_mcu_ctl_frame, parse_mcu_ctl_frame) is in ble/mcu_frame.h.
inline constexpr size_t kForwardMax = 200;  // data of one forward to the phone

int forward_date_lte2bt(const void* data, int len);  // 1 sent, 0 refused (no data, above 200 bytes)
int get_bt_mac_info_cmd();
int disconnect_bt_device();
int reboot_bt_device();

// ---- poller and midnight battery refresh (usart_mcu_handle_poll.cpp) ---------------------------

// The four data-less polls of the BLE microcontroller, sent in this order, 2 seconds apart.
inline constexpr size_t kBleReadRows = 4;
using BleReadRow = std::array<uint8_t, kFrameOverhead>;
extern const std::array<BleReadRow, kBleReadRows> ble_read;
// The frame the poller sends for one row (its checksum filled in).
BleReadRow build_ble_read_frame(const BleReadRow& row);

// Once a second from the supervision loop: starts the refresh in low power just after midnight.
void check_lowPower();
// The decision of check_lowPower for a given low-power state and local time; 1 when it started
// the refresh thread.
int check_lowPower_at(int low_power, const tm& local);
// The refresh itself, on the caller's thread: reopen the bike bus, three rounds of state-of-charge
// requests to the three packs, close the bike bus.
void lowPower_soc_loop();

// ---- phone-app router entry point from the bike bus (bt_handle_router.cpp) ---------------------
// Frames from the bike bus addressed to the phone app.
void router_ble_data(const void* frame, int len);
