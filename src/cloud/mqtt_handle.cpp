#include "cloud/mqtt_handle.h"

// Filled in with the MQTT session.
int init_mqtt() { return 1; }
void check_mqtt_connected() {}
int opencpu_mqtt_connect(const mqtt_conf*) { return 0; }
int opencpu_mqtt_pub(const char*, int) { return 0; }
int opencpu_mqtt_post(const char*, const char*, int) { return 0; }
int opencpu_mqtt_recv_register(yun_recv_cb_t) { return 0; }
