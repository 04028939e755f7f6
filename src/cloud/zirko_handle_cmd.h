// Remote command handlers: the command table behind `iot_cmd_task_handle`, the common frame every
// handler runs (body copy, action, response record, publish), and the broker-change parser.
#pragma once

#include <cstdint>

inline constexpr int kCmdBodyBufSize = 1024;
inline constexpr int kCmdResponseBufSize = 1024;

// Copies N body bytes into the shared body buffer (cleared first, so it is zero beyond N) under
// the body mutex; `out` points at the buffer, `out_len` gets N (at most the buffer size).
void get_request_cmdValue(const uint8_t* body, int n, uint8_t** out, int* out_len);
// The command response for `request` with M result bytes, in the shared response buffer; `out`
// points at it and `out_len` gets 13 + M (0 when it does not fit).
void build_cmd_response(const uint8_t* request, int request_len, const uint8_t* result, int m, uint8_t** out,
                        int* out_len);
// The parser of the broker change on the text in reading order: host ":" port, optionally
// "," user "," password. Writes the settings and returns 1, or changes nothing and returns 0.
int handle_mqtt_info(char* text, int* len);

// One handler per command number; (request id, decoded request record, its length).
int handle_bike_control(const char* id, const uint8_t* request, int len);
int handle_motor_lock(const char* id, const uint8_t* request, int len);
int handle_light_control(const char* id, const uint8_t* request, int len);
int handle_skip_display_password_input(const char* id, const uint8_t* request, int len);
int handle_diagnosis_message(const char* id, const uint8_t* request, int len);
int handle_report_interval(const char* id, const uint8_t* request, int len);
int handle_tidy_report_interval(const char* id, const uint8_t* request, int len);
int handle_switch_servers(const char* id, const uint8_t* request, int len);
int handle_OpenCPU_sleep_interval(const char* id, const uint8_t* request, int len);
int handle_battery_report_interval(const char* id, const uint8_t* request, int len);
int handle_bike_stolen_switch_cmd(const char* id, const uint8_t* request, int len);
int handle_low_power_switch_cmd(const char* id, const uint8_t* request, int len);
int handle_bike_auto_lock_cmd(const char* id, const uint8_t* request, int len);
int handle_cfg_motor_sn_cmd(const char* id, const uint8_t* request, int len);

// Where the handlers read the IMEI of their response topic; nullptr: the cellular layer's
// `get_modem_imei` again. Tests install their own.
using cmd_imei_reader_t = int (*)(char* out);
void set_cmd_imei_reader(cmd_imei_reader_t reader);

// ---- operations of other subsystems the handlers call -------------------------------------------
// Enter (1) or leave (0) the low-power state (power subsystem).
int lowPower_ctl(int on);
