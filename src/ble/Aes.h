// BLE security: key agreement and the encrypted wheel-hub lock command.
#pragma once

#include "platform/platform.h"

VELORA_EXPORT int aes_key_init();
VELORA_EXPORT int ctrl_wheel_hub_lock(int state);
VELORA_EXPORT void bt_token_ctl(int v);
