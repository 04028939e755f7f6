#include "cloud/rx820_handle.h"

// Filled in with the tidy-data and battery report tasks and the system-backup task.
int init_rx820x() { return 1; }
