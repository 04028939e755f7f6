// The SDK facade: driver start-up and uniform access to GNSS, sensor, BLE and version data.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "power/rx820_handle.h"
#include "service/iot_common.h"

struct iot_cb {
    void (*bt_msg)(const void* data, int len);  // a Bluetooth message from the phone side
    void (*event)(const void* data, int len);   // an event for the host
};

// The position record as returned by iot_get_gps_info (callers fill it with 0xFF first). Packed:
// the coordinates sit at bytes 20 and 28, the count at byte 76.
struct __attribute__((packed)) iot_gps_info {
    uint32_t azimuth;
    uint32_t snr_sum;
    uint32_t reserved0;
    float speed;
    float altitude;
    double longitude;
    double latitude;
    uint8_t unwritten[32];
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t satellites;
};
static_assert(sizeof(iot_gps_info) == 80, "position record is 80 bytes");

// Version texts of the SDK.
inline constexpr const char* kSdkVersion = "iot_zirko_V1.2.2.1-2023.04.10";

int init_iot();
int free_iot();
int init_iotsdk();
int iot_get_ver(int kind, char* out);
VELORA_EXPORT int init_cb(const iot_cb* cbs);
void cb_bt_msg(const void* data, int len);
void cb_event_msg(const void* data, int len);
int set_imei(const char* text);
long long getimei();
int iot_set_measure_gsensor(int level, int a, int b);
int iot_get_measure_gsensor(int* level, int* a, int* b);
int iot_get_battery_info();
int iot_onoff_pwr(int flag);
int iot_get_onoff_pwr(int kind);

// Bluetooth side (iotsdk_bt).
int sent2bt(const void* data, int len);
int iot_get_bt_mac(char* out);

// GNSS side (iotsdk_gps).
struct gps_fix_values {  // as the positioning subsystem holds them
    char lon_letter, lat_letter;
    uint32_t lon, lat;  // millionths of a degree
    uint32_t speed, snr_sum, altitude, course;
    uint32_t satellites;
};
int make_gps_info(const gps_fix_values& fix, iot_gps_info* out);  // 1 when the fix is usable
int iot_get_gps_info(iot_gps_info* out);
int iot_get_positioning_info(char* out);
int iot_get_gps_snr_data(void* out);

// Sensor side (iotsdk_mcu).
int iot_get_gsensor_info(gsensor_info_t* out);
int iot_get_gyroscope_info(gyroscope_info_t* out);
int iot_set_mcu_locked(const void* flag, int value);
