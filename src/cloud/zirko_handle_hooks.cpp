#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_cmd.h"

// The low-power state is not built yet: nothing is switched.
int lowPower_ctl(int on) { return on; }
