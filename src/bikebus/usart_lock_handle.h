// The bike bus: the GD32 serial link to the bike's parts. This is what other folders call: the
// link's life and its exchanges, the frame handler start-up registers and the once-a-second status
// check. The bike state, the handlers' answers, the control requests and the component queries have
// headers of their own beside their files (usart_lock_handle_state.h, _msgs.h, _ctrl.h, _query.h);
// the link's internals are usart_lock_handle_link.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serial/bus_frame.h"  // callers build the frames they exchange
#include "serial/exchange_slot.h"
#include "platform/platform.h"
#include "support/device_api.h"

inline constexpr const char* kLockUsartDevice = "/dev/ttyHSL1";
inline constexpr size_t kRequestAnswerSize = kExchangeAnswerSize;  // answer buffers of the exchange

int init_lock_usart();
int open_lock_uart_task();
int close_lock_uart_task();
int com_uart_read_thread_create();
int com_uart_read_thread_destroy();

int write_data_to_GD(const void* data, int len);
int write_data_to_lock(const void* data, int len);

// One exchange at a time: sends `frame`, waits for the answer with message id `id`, copies it into
// `answer` (kRequestAnswerSize bytes) and returns its length; 0 on any failure.
int request_lock_com(MsgId id, const void* frame, int len, int timeout_s, void* answer);
int request_lock_ms_data(MsgId id, const void* frame, int len, void* answer);
// For the handlers: stores the frame as the answer when the pending exchange awaits `id`; 1 when stored.
int request_com_catch(MsgId id, const void* frame, int len);

int opencpu_GD32_recv_register(frame_recv_cb_t cb);

// The handler of every frame the bus reader delivers (registered at start-up).
void dev_GD32_recv_handler(const char* frame, int len);
// What the bike is doing, from its status bytes (the bits are in usart_lock_handle_state.h).
uint8_t get_bike_status1();
uint8_t get_bike_status2();
int get_BikeOnStatus();
int get_MotorLockStatus();
int get_MotorLightStatus();
// The box's low-power flag as the bike sees it (status byte 2).
void set_LowPowerStatus(int v);

// The once-a-second check that ages the bike state and raises its events.
void check_sys_status();
