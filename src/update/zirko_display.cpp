/*
 * Binds each display target to the shared loader and bootloader procedure. An image has to be
 * loaded before the update call for the same target can flash it.
 */
#include "update/zirko_display.h"

#include "update/bootloader.h"

void OnOpenHX52FirmwareButtonClick() { load_target_image(HexTarget::HX52); }
void OnOpenHX61FirmwareButtonClick() { load_target_image(HexTarget::HX61); }
void OnOpenHX65FirmwareButtonClick() { load_target_image(HexTarget::HX65); }

int UpdateHX52Firmware() { return run_bootloader_update(HexTarget::HX52); }
int UpdateHx61Firmware() { return run_bootloader_update(HexTarget::HX61); }
int UpdateHx65Firmware() { return run_bootloader_update(HexTarget::HX65); }
