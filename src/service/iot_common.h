// The device-function registry: the one table through which the service reaches the MQTT client,
// the three serial links and the inertial sensor without naming their implementations.
#pragma once

#include "config/iot_config.h"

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
