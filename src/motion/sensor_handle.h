// Inertial sensor access (two kernel input devices: accelerometer and gyroscope) and the motion
// thread that turns pitch changes into fall, movement and theft alarms.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "support/device_api.h"
#include "support/upcall.h"

// ---- the sensor ---------------------------------------------------------------------------------
inline constexpr uint8_t kNoDevice = 0xFF;
inline constexpr int kInputDevices = 4;  // input0..input3 are searched
inline constexpr const char* kInputDir = "/sys/devices/virtual/input/input%d/";
inline constexpr const char* kCodecPowerPath = "/sys/bus/i2c/drivers/bmi160/codec_power";

// Finds and switches on both devices and starts the motion thread; 1, or 0 when one is missing.
int sensor_mdm_init();
int open_sensor_mdm();   // sensor_mdm_init again; 0
int close_sensor_mdm();  // sensor off, motion thread cancelled; 0
int check_mdm_gsensor_enable();  // 0

// Device numbers found (kNoDevice when not), and whether both were switched on.
uint8_t get_accel_fid();
uint8_t get_gyro_fid();
int get_mdm_gsensor_enable();

// Setters: 1, 0 when the attribute cannot be written, -1 for a value out of range.
int fw_gsensor_set_threshold(int v);          // 1..255
int fw_gsensor_set_duration(int v);           // 0..3
int fw_gsensor_set_sampled_frequency(int v);  // 5..12
int fw_gsensor_set_measure_range(int v);      // 0..3, sets the scale
int fw_gyroscope_set_measure_range(int v);    // 0..4, sets the scale
int fw_gyroscope_set_sampled_frequency(int v);  // 5..12
// Getters: 1 and the value, or 0 (nothing stored).
int fw_gsensor_get_sampled_frequency(int* out);
int gsensor_get_measure_range(int* out);  // sets the scale
int gyroscope_get_measure_range(int* out);  // sets the scale
int fw_gyroscope_get_sampled_frequency(int* out);
int nx_gsensor_get_temp_info(float* out);

void update_acc_value(int range);
void update_gyro_value(int range);
float get_gsensor_acc_value();
float get_gsensor_gyro_value();

// Reads: 1 or 0; on failure the record is left as it was.
int fw_gsensor_get_info(gsensor_info_t* out);
int fw_gsensor_source_info(float out[3]);
int fw_gyroscope_get_info(gyroscope_info_t* out);
int fw_gyroscope_source_info(gyroscope_info_t* out);
// The facade's reads; a failed acceleration read reports zeros.
int get_mdm_measure_gsensor_info(gsensor_info_t* out);
int get_mdm_gyroscope_info(gyroscope_info_t* out);
int opencpu_get_gsensor_info(gsensor_info_t* out);
int opencpu_get_gyroscope_info(gyroscope_info_t* out);

int set_mdm_measure_gsensor_para_cmd(int level);
int get_mdm_measure_gsensor_para(int* level);
int iot_set_mcu_locked_mdm(const void* flag);
int fw_set_enable_gyroscope_log_output_threshold(int v);
void set_gsensor_level(int level);
int get_gsensor_level();
void set_iot_sensor_type(int v);
int get_iot_sensor_type();

// ---- the motion thread and its alarms (sensor_loop.cpp) ---------------------------------------
int load_sensor_loop();
int sensor_handle_thread_create();
int sensor_handle_thread_destroy();  // 0; the thread ends at its next pass
int sensor_handle_threads_alive();   // motion threads not yet ended
void sensor_handle_loop();
int publish_fall_alarm_msg();  // 0, or -1 when suppressed by the spacing
int publish_move_alarm_msg();  // 0 or -1; also tells the bike of the theft
int get_ebike_move_status();
void set_ebike_move_status(int v);
float get_pitch_offset(float angle);
// What the motion thread asks of the layers above, installed by the service: the power manager's
// low-power switch and state, and the cloud's event report (kEventFall / kEventMove).
extern Upcall<int(int)> motion_low_power_ctl;
extern Upcall<int()> motion_low_power_status;
extern Upcall<int(int)> motion_event_report;

inline constexpr int kEventFall = 1;
inline constexpr int kEventMove = 2;
inline constexpr uint8_t kAlarmFallBit = 0x01;
inline constexpr uint8_t kAlarmTheftBit = 0x02;
void raise_alarm_bits(uint8_t bits);

VELORA_EXPORT int get_alarm_info_t(uint8_t* out);
VELORA_EXPORT int clear_alarm_info_t();
