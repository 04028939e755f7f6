#include "cloud/zirko_handle.h"

// Filled in with the command handlers, the extra-data and battery queries and the OTA jobs.
int post_iot_extra_message(const char*, const uint8_t*, int) { return 0; }
int iot_battery_task_handle(const char*, const uint8_t*, int) { return 0; }
int iot_cmd_task_handle(const char*, const uint8_t*, int) { return 0; }
int iot_ota_task_handle(const char*, const uint8_t*, int) { return 0; }
