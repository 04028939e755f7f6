// The MQTT session with the cloud broker: connect, the four request subscriptions, publishing for
// every sender, receiving into the cloud receive queue, and the once-a-second supervision step.
#pragma once

#include "config/iot_config.h"
#include "support/device_api.h"

int init_mqtt();
int connect_mqtt();
void free_mqtt();
int check_mqtt_connected();  // 0 healthy, -1 otherwise

int get_mqtt_subscribel();
void set_mqtt_subscribel_status(int status);
int get_mqtt_connected();
// Waits until the latest published message has been written to the broker, at most `milliseconds`
// of device time; 1 when it has. For answers that must leave before the box restarts.
int mqtt_wait_last_publish(unsigned milliseconds);
int get_iot_online_status();
// The client of the moment, counted: a new client and every teardown move it on.
uint32_t mqtt_session_generation();
// Publishes a record of the outbox with QoS 1 on the client of `session`; the broker's answer goes
// to outbox_acked / outbox_refused with `seq`. 1 when handed to the client.
int mqtt_post_stored(const char* topic, const char* payload, int len, uint64_t seq, uint32_t session);

void mqtt_lock();
void mqtt_unlock();
void mqtt_sub_lock();
void mqtt_sub_unlock();

// Registry slots 2, 4, 5 and 6.
int opencpu_mqtt_connect(const mqtt_conf* conf);
int opencpu_mqtt_pub(const char* data, int len);
int opencpu_mqtt_post(const char* topic, const char* payload, int len);
int opencpu_mqtt_recv_register(yun_recv_cb_t cb);

// What the session asks of the rest of the box: the cellular layer (IMEI, data call, release and
// airplane toggle), the bike bus (communication mode) and the modem layer (WAN address). The
// defaults are those layers; tests install their own.
struct mqtt_link_t {
    int (*get_modem_imei)(char* out);
    int (*get_communication_mode)();
    int (*get_lte_data_status)();
    int (*wan_ipv4_valid)();
    int (*release_lte)();
    int (*network_set_airplane_on)();
    int (*network_set_airplane_off)();
};
void set_mqtt_link(const mqtt_link_t* link);  // nullptr: the defaults again

// Test seam: runs before every subscribe call, on the callback's borrow of the client, with the topic; a non-zero result
// stands for the call's failure code and the call is not made. nullptr (the default): none.
using mqtt_subscribe_gate_t = int (*)(const char* topic);
void set_mqtt_subscribe_gate(mqtt_subscribe_gate_t gate);

// The supervision counters, for diagnostics.
struct mqtt_counters_t {
    int failed_count;
    int retry_count;
    int force_redial;
    int subscribing;  // connect callbacks still making their subscribe calls
};
mqtt_counters_t get_mqtt_counters();
