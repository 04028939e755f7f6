// Facade, bike-power side: fixed answers the host relies on.
#include "service/iotsdk_main.h"

int iot_get_battery_info() { return 0; }
int iot_onoff_pwr(int flag) { return flag == 0 ? 1 : 0; }
int iot_get_onoff_pwr(int kind) { return kind == 5 || kind == 9 ? 1 : 0; }
