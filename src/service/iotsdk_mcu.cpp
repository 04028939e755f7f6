// Facade, inertial-sensor side.
#include "motion/sensor_handle.h"
#include "service/iotsdk_main.h"

int iot_get_gsensor_info(gsensor_info_t* out) { return opencpu_get_gsensor_info(out); }

// Only a result of 1 counts as success and any other becomes 0; the accelerometer call passes its
// result through.
int iot_get_gyroscope_info(gyroscope_info_t* out) { return opencpu_get_gyroscope_info(out) == 1 ? 1 : 0; }

int iot_set_mcu_locked(const void* flag, int) {
    set_iot_sensor_type(flag ? 1 : 0);
    return 1;
}
