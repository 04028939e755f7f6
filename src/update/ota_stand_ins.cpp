// Stand-ins until the HEX loader, bootloader and BLE update modules land: every procedure reports
// failure, so an OTA job answers 0 rather than claiming an update that did not happen.
#include "update/ota_stand_ins.h"

void OnOpenControllerFirmwareButtonClick() {}
void OnOpenRM72FirmwareButtonClick() {}
void OnOpenHX52FirmwareButtonClick() {}
void OnOpenHX65FirmwareButtonClick() {}
void OnOpenGd32FirmwareButtonClick() {}

// A checksum has no failure value: this one computes the real thing (bitwise; the loader's own is
// table driven), since the self-upgrade checks its trailer with it.
uint32_t CRCCCITT8bit(const uint8_t* data, uint32_t len, uint32_t init, uint32_t xorout) {
    uint32_t crc = init;
    for (uint32_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc ^ xorout;
}

int Update_ZQ_Motor_Firmware() { return 0; }
int Update_RM72_Firmware() { return 0; }
int UpdateHX52Firmware() { return 0; }
int UpdateHx65Firmware() { return 0; }
int UpdateGd32Firmware() { return 0; }
int enable_display_master_mode() { return 0; }

int uart_mcu_update(const char*, const char*) { return 1; }
