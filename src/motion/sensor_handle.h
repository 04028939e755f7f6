// Inertial sensor access and the alarm record.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "service/iot_common.h"

int sensor_mdm_init();
int opencpu_get_gsensor_info(gsensor_info_t* out);
int opencpu_get_gyroscope_info(gyroscope_info_t* out);
void set_gsensor_level(int level);
int get_gsensor_level();
void set_iot_sensor_type(int v);
int get_iot_sensor_type();

VELORA_EXPORT int get_alarm_info_t(uint8_t* out);
VELORA_EXPORT int clear_alarm_info_t();
