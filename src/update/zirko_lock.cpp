/*
 * Hands the GD32 target to the shared loader and bootloader procedure.
 */
#include "update/zirko_lock.h"

#include "update/bootloader.h"

void OnOpenGd32FirmwareButtonClick() { load_target_image(HexTarget::GD32); }
int UpdateGd32Firmware() { return run_bootloader_update(HexTarget::GD32); }
