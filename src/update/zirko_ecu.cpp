#include "update/zirko_ecu.h"

// Filled in with the component bootloader updates.
int init_zirko_ecu() { return 1; }
