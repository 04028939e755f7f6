// Motor-controller firmware update: the HEX loaders and bootloader procedures of the RM18 and RM72.
#pragma once

int init_zirko_ecu();

// Load "/iot/conf/RM18.hex" / "/iot/conf/RM72.hex" into the motor images; the outcome shows in the
// log only.
void OnOpenControllerFirmwareButtonClick();
void OnOpenRM72FirmwareButtonClick();
// Flash the loaded image: 1 on success, 0 on failure.
int Update_ZQ_Motor_Firmware();
int Update_RM72_Firmware();
