// The cloud receive queue: messages from the broker are copied into a fixed pool on the MQTT
// client's thread and handled one at a time by a worker thread, routed by topic kind.
#pragma once

#include <cstdint>

inline constexpr int kCloudBufCount = 20;
inline constexpr int kCloudTopicSize = 128;
inline constexpr int kCloudDataSize = 1024;
inline constexpr int kCloudPayloadMax = 2 * kCloudDataSize;  // hex characters that fit `data`

struct cloud_recv_info_t {
    int32_t len;                   // decoded payload bytes; 0 when the payload was not valid hex
    char topic[kCloudTopicSize];   // NUL-terminated
    uint8_t data[kCloudDataSize];  // the decoded record
};
static_assert(sizeof(cloud_recv_info_t) == 1156);

int init_zirko_handle();
// The pool alone, without the worker thread: for driving the worker one step at a time.
int init_zirko_queue();
// One turn of the worker: waits up to `wait_ms` device milliseconds for a ready buffer, routes it
// to its handler and frees it. 1 when a message was handled, 0 when none came.
int handle_cloud_recv_step(unsigned wait_ms);
void dev_yun_recv_handler(const char* topic, const void* payload, int len);
void get_new_cloudbuf(cloud_recv_info_t** out);
void free_new_cloudbuf(cloud_recv_info_t* buf);
int compare_u8_arrays(const uint8_t* a, const uint8_t* b, int len);
[[noreturn]] void handle_cloud_recv_loop();

// The body mutex shared by the command and OTA handlers.
void body_get_lock();
void body_get_unlock();
// Holds the body mutex for a scope.
class BodyLock {
public:
    BodyLock() { body_get_lock(); }
    ~BodyLock() { body_get_unlock(); }
    BodyLock(const BodyLock&) = delete;
    BodyLock& operator=(const BodyLock&) = delete;
};

// Handlers of the four request kinds: (request id, decoded record, its length).
using cloud_handler_t = int (*)(const char* id, const uint8_t* data, int len);
int post_iot_extra_message(const char* id, const uint8_t* data, int len);
int iot_battery_task_handle(const char* id, const uint8_t* data, int len);
int iot_cmd_task_handle(const char* id, const uint8_t* data, int len);
int iot_ota_task_handle(const char* id, const uint8_t* data, int len);

// The handlers the worker routes to; the defaults are the four above. Tests install their own.
struct cloud_handlers_t {
    cloud_handler_t extra_data;
    cloud_handler_t battery;
    cloud_handler_t cmd;
    cloud_handler_t ota;
};
void set_cloud_handlers(const cloud_handlers_t* handlers);  // nullptr: the defaults again
