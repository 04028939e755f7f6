#include "ble/usart_mcu_handle.h"

namespace {
int app_init_ok = 0;
}

// Filled in with the BLE-microcontroller link.
int init_mcu_usart() { return 1; }
int write_data_to_bluetooth(const void*, int) { return 0; }
int opencpu_bluetooth_recv_register(frame_recv_cb_t) { return 0; }
void dev_bluetooth_recv_handler(const char*, int) {}
void check_lowPower() {}
int disconnect_bt_device() { return 0; }
int reboot_bt_device() { return 0; }
void app_init_success() { app_init_ok = 1; }
int get_app_init_success() { return app_init_ok; }
int forward_date_lte2bt(const void*, int) { return 0; }

int set_power_key_line(int) { return 0; }
int notify_ble_ready_to_sleep() { return 0; }
int ping_ble_status() { return 0; }
