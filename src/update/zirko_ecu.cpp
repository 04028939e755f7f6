/*
 * Points the shared HEX loader and bootloader procedure at the two motor-controller targets; for
 * each, loading comes before flashing.
 */
#include "update/zirko_ecu.h"

#include "update/bootloader.h"

int init_zirko_ecu() { return 1; }

void OnOpenControllerFirmwareButtonClick() { load_target_image(HexTarget::RM18); }
void OnOpenRM72FirmwareButtonClick() { load_target_image(HexTarget::RM72); }

int Update_ZQ_Motor_Firmware() { return run_bootloader_update(HexTarget::RM18); }
int Update_RM72_Firmware() { return run_bootloader_update(HexTarget::RM72); }
