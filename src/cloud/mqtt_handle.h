// The MQTT session with the cloud broker.
#pragma once

#include "config/iot_config.h"
#include "service/iot_common.h"

int init_mqtt();
void check_mqtt_connected();
int opencpu_mqtt_connect(const mqtt_conf* conf);
int opencpu_mqtt_pub(const char* data, int len);
int opencpu_mqtt_post(const char* topic, const char* payload, int len);
int opencpu_mqtt_recv_register(yun_recv_cb_t cb);
