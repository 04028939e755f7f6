// Periodic report tasks: the tidy-data and battery-data records on their intervals, and the event
// record sent by whoever notices the event.
#pragma once

#include <cstdint>

#include "support/device_api.h"

// Starts the tidy-data, battery-data and system-backup tasks (once); 1.
int init_rx820x();

// Thread bodies.
void tidy_data_report_task();
void battery_data_report_task();
void rk820_recovery_handle_task();

// One tidy-data check and one battery-data check, as the tasks run them once a second.
void tidy_data_report_loop();
void battery_data_report_loop();
// Sets both report times to now and prints "init_time =  ...".
void reset_report_time();

// Gathers and publishes one tidy-data record; the publish result.
int post_iot_tidy_data_message();
// Publishes one battery-data record per battery present.
void post_iot_battery_data_message();
// Builds and publishes one event record of the given type (low 8 bits); the publish result.
int post_iot_event_trigger_message(int type);

// What the reports ask of the rest of the box: the MQTT session (online), the cellular layer
// (IMEI, serving cell, signal, network standard), the SDK facade (GNSS fix) and the low-power
// control. The defaults are those layers; tests install their own.
struct report_link_t {
    int (*get_iot_online_status)();
    int (*get_modem_imei)(char* out);
    int (*get_lte_cellinfo)(int* mcc, int* mnc, uint32_t* cell_id, uint32_t* tac, int* signal);
    int (*get_lte_csq)(uint8_t* out);
    int (*get_network_standard)();
    int (*iot_get_gps_info)(iot_gps_info* out);
    int (*get_lowPower_status)();
};
void set_report_link(const report_link_t* link);  // nullptr: the defaults again
