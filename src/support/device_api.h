// The device-function table and the SDK facade as every layer names them: the receive callbacks,
// the sensor and position records, and the calls the subsystems, the settings and the cloud make.
// The table and the facade are the service's; only their names sit this low.
#pragma once

#include <cstdint>

struct mqtt_conf;

using yun_recv_cb_t = void (*)(const char* topic, const void* payload, int len);
using frame_recv_cb_t = void (*)(const char* frame, int len);

struct gsensor_info_t {  // acceleration in g; the fourth value is always 0
    float x, y, z, w;
};
struct gyroscope_info_t {  // angular rate in rad/s
    float x, y, z;
};

struct iot_dev_t {
    int (*init)();
    int (*deinit)();
    int (*mqtt_connect)(const mqtt_conf* conf);
    int (*mqtt_disconnect)();
    int (*mqtt_pub)(const char* data, int len);
    int (*mqtt_post)(const char* topic, const char* payload, int len);
    int (*mqtt_recv_register)(yun_recv_cb_t cb);
    int (*send_to_bluetooth)(const void* data, int len);
    int (*send_to_GD32)(const void* data, int len);
    int (*send_to_ECU)(const void* data, int len);
    int (*bluetooth_recv_register)(frame_recv_cb_t cb);
    int (*GD32_recv_register)(frame_recv_cb_t cb);
    int (*ECU_recv_register)(frame_recv_cb_t cb);
    int (*get_gsensor_info)(gsensor_info_t* out);
    int (*get_gyroscope_info)(gyroscope_info_t* out);
};

int dev_opencpu_register(const iot_dev_t* table);
int dev_opencpu_unregister();

int dev_opencpu_init();
int dev_opencpu_deinit();
int dev_mqtt_connect(const mqtt_conf* conf);
int dev_mqtt_disconnect();
int dev_mqtt_pub(const char* data, int len);
int dev_mqtt_post(const char* topic, const char* payload, int len);
int dev_mqtt_recv_register(yun_recv_cb_t cb);
int dev_send_to_bluetooth(const void* data, int len);
int dev_send_to_GD32(const void* data, int len);
int dev_send_to_ECU(const void* data, int len);
int dev_bluetooth_recv_register(frame_recv_cb_t cb);
int dev_GD32_recv_register(frame_recv_cb_t cb);
int dev_ECU_recv_register(frame_recv_cb_t cb);
int dev_get_gsensor_info(gsensor_info_t* out);
int dev_get_gyroscope_info(gyroscope_info_t* out);

// The installed table of the box.
extern const iot_dev_t dev_opencpu;
int opencpu_init();
int opencpu_deinit();
int opencpu_mqtt_disconnect();

// ---- the SDK facade ----------------------------------------------------------------------------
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

int iot_get_ver(int kind, char* out);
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

// ---- start-up ------------------------------------------------------------------------------------
// Which library image the launcher loaded, from its path.
enum LibImage : int { LIB_UNKNOWN = 0, LIB_VELORA = 1, LIB_VELORA_EX = 2 };
int get_lib_load_velora_name_type();
