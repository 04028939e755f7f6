#include "gnss/gps_handle.h"

// Filled in with the positioning subsystem.
int init_gps() { return 1; }
int get_gps_list(char*, uint32_t*, char*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*) { return 0; }
int rx820_get_excellent_gpgsa_data(char*) { return 0; }
int get_gps_snr_data(void*) { return 0; }
void deinit_gps() {}
