// GNSS engine control (receiver on/off, LED, the one-second positioning thread) and the current
// fix derived from the NMEA sentences.
#pragma once

#include <cstdint>

#include "gnss/nmea.h"
#include "platform/platform.h"
#include "support/upcall.h"

inline constexpr const char* kGpsLedPath = "/sys/bus/platform/drivers/ledctrl/gps_led";

// Clears the fix, switches the receiver on and starts the positioning thread (once). Returns 1.
int init_gps();
// Switches the receiver off and ends the positioning thread.
VELORA_EXPORT void deinit_gps();
// 1: start navigation and light the LED; 0: stop it and put the LED out. Repeats change nothing.
// Returns 1.
int gps_module_ctl(int on);
int get_gps_enable_flag();

// The six-slot buffer (6 x 201 bytes) through the parser. Returns 0.
int check_gps_nmea_data(const char* buffer);
// One pass of the positioning thread: the low-power exit, then the latest sentences parsed.
void gps_handle_pass();
// Called first in each pass: leaves low power when the bike is on or has moved (installed by the
// service, which sees the bike and the motion state).
extern Upcall<void()> gps_wake_check;

// The current fix values; returns the number of satellites used when the receiver is enabled and
// at least 3 are used, else 0.
int get_gps_list(char* lon_letter, uint32_t* lon, char* lat_letter, uint32_t* lat, uint32_t* speed,
                 uint32_t* snr_sum, uint32_t* altitude, uint32_t* course);
// Count byte (3 x n), then constellation, number and SNR per used satellite; 1, or 0 without a fix.
int rx820_get_excellent_gpgsa_data(char* out);

// The satellite signal list as the facade hands it out: a count, then per satellite its number and
// its SNR as 32-byte texts.
struct gps_snr_entry_t {
    char number[nmea::kFieldSize];
    char snr[nmea::kFieldSize];
};
struct gps_snr_list_t {
    int32_t count;
    gps_snr_entry_t entries[nmea::kMaxSignals];
};
static_assert(sizeof(gps_snr_list_t) == 4 + 32 * 64, "signal list layout");
// From the last complete GSV cycle: 1, or 0 when an extraction failed or no cycle has come.
int get_gps_snr_data(void* out);

// A copy of the fix values (for tests and the factory line).
nmea::Fix gps_current_fix();
