#include "motion/sensor_handle.h"

#include <atomic>

namespace {
struct SensorState {
    std::atomic<int> gsensor_level{1};  // only stored and read back
    std::atomic<int> sensor_type{0};
    std::atomic<uint8_t> alarm_info{0};  // bit 0 fall, bit 1 theft
};
SensorState s;
}  // namespace

// Device discovery and reading are filled in with the motion subsystem.
int sensor_mdm_init() { return 0; }
int opencpu_get_gsensor_info(gsensor_info_t* out) {
    if (out) *out = {};
    return 0;
}
int opencpu_get_gyroscope_info(gyroscope_info_t* out) {
    if (out) *out = {};
    return 0;
}

void set_gsensor_level(int level) { s.gsensor_level = level; }
int get_gsensor_level() { return s.gsensor_level; }
void set_iot_sensor_type(int v) { s.sensor_type = v; }
int get_iot_sensor_type() { return s.sensor_type; }

int get_alarm_info_t(uint8_t* out) {
    if (out) *out = s.alarm_info;
    return 1;
}
int clear_alarm_info_t() {
    s.alarm_info = 0;
    return 1;
}
