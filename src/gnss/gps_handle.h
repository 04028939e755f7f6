// GNSS engine control and the current fix.
#pragma once

#include <cstdint>

#include "platform/platform.h"

int init_gps();
// The current fix values; returns the number of satellites used (0 while the receiver is off or
// fewer than 3 satellites are used).
int get_gps_list(char* lon_letter, uint32_t* lon, char* lat_letter, uint32_t* lat, uint32_t* speed,
                 uint32_t* snr_sum, uint32_t* altitude, uint32_t* course);
int rx820_get_excellent_gpgsa_data(char* out);
int get_gps_snr_data(void* out);

VELORA_EXPORT void deinit_gps();
