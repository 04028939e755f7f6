// Facade, Bluetooth side.
#include "ble/usart_mcu_handle.h"
#include "service/iotsdk_main.h"

int sent2bt(const void* data, int len) { return forward_date_lte2bt(data, len) == 1 ? 1 : 0; }

// Fixed answer: the MAC address reaches the host by other ways.
int iot_get_bt_mac(char*) { return 1; }
