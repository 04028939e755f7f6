// Stand-ins for operations of the component queries that this link calls. Each moves to its own
// file when that part is written.
#include "ble/usart_mcu_handle.h"

// The BLE software version query is not built yet: nothing is asked, nothing is filled.
int get_extra_ble_info_t(void*) { return 0; }
