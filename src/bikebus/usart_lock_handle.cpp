#include "bikebus/usart_lock_handle.h"

// Filled in with the bike-bus link, state model and handlers.
int init_lock_usart() { return 1; }
int write_data_to_GD(const void*, int) { return 0; }
int opencpu_GD32_recv_register(frame_recv_cb_t) { return 0; }
void dev_GD32_recv_handler(const char*, int) {}
void check_sys_status() {}

int enable_mainpower_out() { return 0; }
int set_bms_standby_time(int) { return 1; }
