#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_cmd.h"

// Filled in with the extra-data and battery queries.
int post_iot_extra_message(const char*, const uint8_t*, int) { return 0; }
int iot_battery_task_handle(const char*, const uint8_t*, int) { return 0; }

// The low-power state is not built yet: nothing is switched.
int lowPower_ctl(int on) { return on; }
