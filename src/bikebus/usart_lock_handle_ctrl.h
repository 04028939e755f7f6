// Bike control requests (usart_lock_handle_ctrl.cpp): power, lock, light, password and motor serial.
#pragma once

#include <cstdint>

#include "bikebus/usart_lock_handle.h"

// Each reads p0 and p1, the first two body bytes, and writes 1 (done and confirmed) or 0 into the
// result slot; the same value is returned. They block their caller up to a minute (power) or ten
// seconds (the others).
int get_ctrl_ecu_info(const uint8_t* body, uint16_t* result);  // p0: 1 on, 0 off
int get_ctrl_lock_info(const uint8_t* body, uint16_t* result);
int get_ctrl_light_info(const uint8_t* body, uint16_t* result);
int ctrl_display_skip_password_input(const uint8_t* body, uint16_t* result);
int get_ctrl_wheelHubLock_info(const uint8_t* body, uint16_t* result);  // sends nothing
int cfg_motor_sn(const uint8_t* sn, int len);  // 1 sent, 0 refused (above 24 bytes)
// Sent once, no answer awaited.
void Notify_Bike_Of_Steal();
int read_battery_soc(uint8_t address);
VELORA_EXPORT int enable_mainpower_out();       // 0
VELORA_EXPORT int set_bms_standby_time(int time);  // 1
