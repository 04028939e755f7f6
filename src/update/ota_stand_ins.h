// Entry points of the HEX loaders, the component bootloader procedures and the BLE serial update,
// which the OTA jobs call. Declared here until those modules land; their own headers replace this.
#pragma once

#include <cstdint>

// HEX loaders: fill their image buffers; no result.
void OnOpenControllerFirmwareButtonClick();
void OnOpenRM72FirmwareButtonClick();
void OnOpenHX52FirmwareButtonClick();
void OnOpenHX65FirmwareButtonClick();
void OnOpenGd32FirmwareButtonClick();
// CRC-32/MPEG-2 over bytes, with initial value and final XOR as given.
uint32_t CRCCCITT8bit(const uint8_t* data, uint32_t len, uint32_t init, uint32_t xorout);

// Bootloader procedures: 1 success, 0 failure.
int Update_ZQ_Motor_Firmware();
int Update_RM72_Firmware();
int UpdateHX52Firmware();
int UpdateHx65Firmware();
int UpdateGd32Firmware();
int enable_display_master_mode();

// BLE serial update: 0 on success, otherwise an error code.
int uart_mcu_update(const char* port, const char* package);
