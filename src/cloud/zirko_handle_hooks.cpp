#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_cmd.h"

// Filled in with the OTA jobs.
int iot_ota_task_handle(const char*, const uint8_t*, int) { return 0; }

// The low-power state is not built yet: nothing is switched.
int lowPower_ctl(int on) { return on; }
