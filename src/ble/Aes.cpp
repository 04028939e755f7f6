#include "ble/Aes.h"

namespace {
int bt_token_flag = 0;  // stored for the host; nothing inside the service reads it
}

// Filled in with the BLE security operations.
int aes_key_init() { return 0; }
int ctrl_wheel_hub_lock(int) { return 0; }
void bt_token_ctl(int v) { bt_token_flag = v; }
