#include "ble/bt_handle.h"

// Filled in with the Bluetooth message pool.
int mcu_bt_init() { return 1; }
void mcu_bt_deinit() {}
