// Display firmware update: the HEX loaders and bootloader procedures of the HX52, HX61 and HX65,
// which share one image buffer, and the display's bus mode around motor-controller updates.
#pragma once

void OnOpenHX52FirmwareButtonClick();
void OnOpenHX61FirmwareButtonClick();
void OnOpenHX65FirmwareButtonClick();
// Flash the loaded image: 1 on success, 0 on failure (also when the buffer holds another model's image).
int UpdateHX52Firmware();
int UpdateHx61Firmware();
int UpdateHx65Firmware();

// 1 when the display confirmed the mode.
int enable_display_slave_mode();
int enable_display_master_mode();
