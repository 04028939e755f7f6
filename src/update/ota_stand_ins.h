// The BLE serial update the OTA job calls, declared here until its module lands.
#pragma once

// BLE serial update: 0 on success, otherwise an error code.
int uart_mcu_update(const char* port, const char* package);
