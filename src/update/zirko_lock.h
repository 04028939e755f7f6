// GD32 firmware update: its HEX loader and bootloader procedure, and the local update the bike bus
// starts with message 0xF434.
#pragma once

void OnOpenGd32FirmwareButtonClick();
// Flash the loaded image: 1 on success, 0 on failure.
int UpdateGd32Firmware();
