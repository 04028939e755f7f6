// The Bluetooth message pool and the MAC-address wait.
#pragma once

int mcu_bt_init();
void mcu_bt_deinit();
