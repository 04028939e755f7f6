// The bike bus: the GD32 serial link, the bike state and its handlers.
#pragma once

#include "platform/platform.h"
#include "service/iot_common.h"

int init_lock_usart();
int write_data_to_GD(const void* data, int len);
int opencpu_GD32_recv_register(frame_recv_cb_t cb);
void dev_GD32_recv_handler(const char* frame, int len);
void check_sys_status();

VELORA_EXPORT int enable_mainpower_out();
VELORA_EXPORT int set_bms_standby_time(int time);
