// Facade, GNSS side.
#include "gnss/gps_handle.h"
#include "service/iotsdk_main.h"

// Converts millionths of a degree to signed degrees: lon 13400000 with letter 'W' becomes -13.4.
// On a 0 return the output is left untouched.
int make_gps_info(const gps_fix_values& fix, iot_gps_info* out) {
    double longitude = fix.lon / 1000000.0;
    double latitude = fix.lat / 1000000.0;
    if (fix.lon_letter == 'W') longitude = -longitude;
    if (fix.lat_letter == 'S') latitude = -latitude;
    // Needs at least three satellites. Only both coordinates at zero mean no position, so a point
    // on the equator or the zero meridian alone passes; a negated zero still compares equal to
    // 0.0.
    if (!out || fix.satellites <= 2 || (latitude == 0.0 && longitude == 0.0)) return 0;
    out->azimuth = fix.course;
    out->snr_sum = fix.snr_sum;
    out->reserved0 = 0;
    out->speed = static_cast<float>(fix.speed);
    // The altitude travels as the bits of a signed value: below sea level stays negative.
    out->altitude = static_cast<float>(static_cast<int32_t>(fix.altitude));
    out->longitude = longitude;
    out->latitude = latitude;
    out->reserved1 = 0;
    out->reserved2 = 0;
    out->satellites = fix.satellites;
    return 1;
}

int iot_get_gps_info(iot_gps_info* out) {
    gps_fix_values fix{};
    int used = get_gps_list(&fix.lon_letter, &fix.lon, &fix.lat_letter, &fix.lat, &fix.speed, &fix.snr_sum,
                            &fix.altitude, &fix.course);
    // A negative count cast straight to unsigned would be huge and pass the satellite check; as 0
    // it is rejected.
    fix.satellites = used > 0 ? static_cast<uint32_t>(used) : 0;
    return make_gps_info(fix, out);
}

int iot_get_positioning_info(char* out) { return rx820_get_excellent_gpgsa_data(out); }

int iot_get_gps_snr_data(void* out) { return get_gps_snr_data(out) ? 1 : 0; }
