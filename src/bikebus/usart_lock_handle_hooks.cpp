// Stand-ins for operations of the power and firmware-update subsystems that the bike bus calls.
// Each moves to its own subsystem's file when that subsystem is written.
#include "bikebus/usart_lock_handle.h"

void handle_opencpu_upgrade_task(int, const void*, int) {}
int handle_update_opencpu_task() { return 0; }
void handle_usb_update_ble_task() {}
void handle_usb_update_gd_task() {}
