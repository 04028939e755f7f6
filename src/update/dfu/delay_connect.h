// The pauses of a DFU transfer: the chip restarting into a new bootloader between two images, the
// line settling before the BLE link takes it back.
#pragma once

inline constexpr unsigned kDfuImagePauseS = 5;   // after an image other than the application
inline constexpr unsigned kDfuReopenPauseS = 1;  // between closing the DFU port and reopening the link

// Sleeps `seconds` of device time.
void delay_connect(unsigned seconds);
