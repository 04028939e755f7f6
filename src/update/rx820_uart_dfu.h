// The BLE chip's firmware update over its serial line: switch it into its DFU bootloader, take the
// line over, send the package's images, give the line back to the BLE link.
#pragma once

// 0 on success, otherwise the failing layer's code (1 in general, 2 an offset or CRC mismatch).
// `port_name` is the device under /dev ("ttyHSL2"), `package` the box path of the DFU package.
int uart_mcu_update(const char* port_name, const char* package);
