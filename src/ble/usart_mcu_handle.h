// The BLE-microcontroller serial link.
#pragma once

#include "platform/platform.h"
#include "service/iot_common.h"

int init_mcu_usart();
int write_data_to_bluetooth(const void* data, int len);
int opencpu_bluetooth_recv_register(frame_recv_cb_t cb);
void dev_bluetooth_recv_handler(const char* frame, int len);
void check_lowPower();
int disconnect_bt_device();
int reboot_bt_device();
void app_init_success();
int get_app_init_success();
int forward_date_lte2bt(const void* data, int len);

VELORA_EXPORT int set_power_key_line(int p);
VELORA_EXPORT int notify_ble_ready_to_sleep();
VELORA_EXPORT int ping_ble_status();
