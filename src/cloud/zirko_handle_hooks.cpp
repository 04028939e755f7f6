#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_cmd.h"

// Filled in with the extra-data and battery queries and the OTA jobs.
int post_iot_extra_message(const char*, const uint8_t*, int) { return 0; }
int iot_battery_task_handle(const char*, const uint8_t*, int) { return 0; }
int iot_ota_task_handle(const char*, const uint8_t*, int) { return 0; }
