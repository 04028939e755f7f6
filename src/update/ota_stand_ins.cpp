// Stand-in until the BLE update module lands: it reports failure, so the job answers 0 rather than
// claiming an update that did not happen.
#include "update/ota_stand_ins.h"

int uart_mcu_update(const char*, const char*) { return 1; }
