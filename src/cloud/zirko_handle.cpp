#include "cloud/zirko_handle.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "cloud/zirko_records.h"
#include "platform/platform.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

namespace {

enum BufState : int { BUF_FREE = 0, BUF_FILLING = 1, BUF_READY = 2 };

constexpr unsigned kWaitMs = 2000;
constexpr int kRequestIdSize = kRequestIdMax + 1;

constexpr cloud_handlers_t kDefaultHandlers{post_iot_extra_message, iot_battery_task_handle, iot_cmd_task_handle,
                                            iot_ota_task_handle};

struct Route {
    TopicKind kind;
    const char* tag;
    cloud_handler_t cloud_handlers_t::*handler;
    bool batched;  // the handler's console text may wait for its answer; the others print as they go
};
constexpr std::array<Route, 4> kRouteTags{{
    {TopicKind::EXTRA_DATA_REQUEST, " ## extra_data \r", &cloud_handlers_t::extra_data, false},
    {TopicKind::BATTERY_REQUEST, " ## battery \r", &cloud_handlers_t::battery, false},
    {TopicKind::CMD_REQUEST, " ## cmd \r", &cloud_handlers_t::cmd, true},
    {TopicKind::OTA_REQUEST, " ## ota \r", &cloud_handlers_t::ota, false},
}};

using Pool = std::array<cloud_recv_info_t, kCloudBufCount>;

struct Queue {
    std::unique_ptr<Pool> cloudbuf_list;  // allocated once by init_zirko_handle
    std::array<int, kCloudBufCount> cloudbuf_list_v{};
    pthread_mutex_t cloud_cmd_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cloud_recv_cond = PTHREAD_COND_INITIALIZER;  // timed waits on the real-time clock
    pthread_mutex_t body_get_mutex = PTHREAD_MUTEX_INITIALIZER;
    std::array<char, kRequestIdSize> last_id{};  // the worker's own
    std::atomic<const cloud_handlers_t*> handlers{&kDefaultHandlers};
    bool started = false;
};
Queue q;

class PoolLock {
public:
    PoolLock() { pthread_mutex_lock(&q.cloud_cmd_mutex); }
    ~PoolLock() { pthread_mutex_unlock(&q.cloud_cmd_mutex); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
};

// Index of a pool buffer, or -1.
int index_of(const cloud_recv_info_t* buf) {
    if (!q.cloudbuf_list) return -1;
    for (int i = 0; i < kCloudBufCount; ++i)
        if (&(*q.cloudbuf_list)[static_cast<size_t>(i)] == buf) return i;
    return -1;
}

// The ready buffer with the lowest index; call with the pool lock held.
cloud_recv_info_t* first_ready() {
    if (!q.cloudbuf_list) return nullptr;
    for (int i = 0; i < kCloudBufCount; ++i)
        if (q.cloudbuf_list_v[static_cast<size_t>(i)] == BUF_READY) return &(*q.cloudbuf_list)[static_cast<size_t>(i)];
    return nullptr;
}

void push_ready(cloud_recv_info_t* buf) {
    {
        PoolLock lock;
        const int i = index_of(buf);
        if (i < 0) {
            printf("%d/%s  -push failed--- \r\n", __LINE__, __func__);
            return;
        }
        q.cloudbuf_list_v[static_cast<size_t>(i)] = BUF_READY;
    }
    pthread_cond_signal(&q.cloud_recv_cond);
}

// A repeat is the same id as the last routed one, or an empty id.
bool same_as_last(const char* id) {
    const size_t len = strlen(id);
    return len == 0 || (len == strlen(q.last_id.data()) &&
                        compare_u8_arrays(reinterpret_cast<const uint8_t*>(id),
                                          reinterpret_cast<const uint8_t*>(q.last_id.data()), static_cast<int>(len)));
}

void route_one(cloud_recv_info_t* buf) {
    console_printf(" topic: %s \r\n", buf->topic);
    std::array<char, kRequestIdSize> id{};
    if (get_request_id(buf->topic, id.data(), static_cast<int>(id.size())) < 0) {
        console_printf(" parse id failed \r");
        return;
    }
    if (same_as_last(id.data())) {
        console_printf(" same id \r");
        return;
    }
    const TopicKind kind = route_request_topic(buf->topic);
    const cloud_handlers_t& handlers = *q.handlers.load();
    for (const auto& route : kRouteTags) {
        if (route.kind != kind) continue;
        console_printf("%s", route.tag);
        if (cloud_handler_t h = handlers.*route.handler) {
            if (route.batched) {
                h(id.data(), buf->data, buf->len);
            } else {
                const ConsolePause as_they_go;
                h(id.data(), buf->data, buf->len);
            }
        }
        break;
    }
    q.last_id = id;
}

// The worker's console text of one message is written once, after the handler has handed its
// answer to the client: the receive thread may hold the console meanwhile.
void handle_one(cloud_recv_info_t* buf) {
    const ConsoleBatch batch;
    route_one(buf);
}

void* cloud_recv_thread(void*) { handle_cloud_recv_loop(); }

}  // namespace

int init_zirko_queue() {
    PoolLock lock;
    if (q.cloudbuf_list) return 1;
    q.cloudbuf_list = std::make_unique<Pool>();
    q.cloudbuf_list_v.fill(BUF_FREE);
    return 1;
}

int init_zirko_handle() {
    if (q.started) return 1;
    init_zirko_queue();
    start_detached_service_thread("mqtt-worker", [] { cloud_recv_thread(nullptr); });
    q.started = true;
    return 1;
}

void get_new_cloudbuf(cloud_recv_info_t** out) {
    if (!out) return;
    *out = nullptr;
    PoolLock lock;
    if (!q.cloudbuf_list) return;
    for (int i = 0; i < kCloudBufCount; ++i) {
        if (q.cloudbuf_list_v[static_cast<size_t>(i)] != BUF_FREE) continue;
        cloud_recv_info_t* buf = &(*q.cloudbuf_list)[static_cast<size_t>(i)];
        memset(buf, 0, sizeof *buf);
        q.cloudbuf_list_v[static_cast<size_t>(i)] = BUF_FILLING;
        *out = buf;
        return;
    }
}

void free_new_cloudbuf(cloud_recv_info_t* buf) {
    PoolLock lock;
    const int i = index_of(buf);
    if (i < 0) return;
    memset(buf, 0, sizeof *buf);
    q.cloudbuf_list_v[static_cast<size_t>(i)] = BUF_FREE;
}

int compare_u8_arrays(const uint8_t* a, const uint8_t* b, int len) {
    if (a == b || len == 0) return 1;
    if (!a || !b) return 0;
    return memcmp(a, b, static_cast<size_t>(len)) == 0 ? 1 : 0;
}

void dev_yun_recv_handler(const char* topic, const void* payload, int len) {
    if (!topic || !payload) return;
    // Messages that do not fit a buffer are dropped whole rather than cut.
    const size_t topic_len = strlen(topic);
    if (topic_len >= static_cast<size_t>(kCloudTopicSize)) {
        printf(" cloud topic too long: %zu \r\n", topic_len);
        return;
    }
    if (len > kCloudPayloadMax) {
        printf(" cloud payload too long: %d \r\n", len);
        return;
    }
    cloud_recv_info_t* buf = nullptr;
    get_new_cloudbuf(&buf);
    if (!buf) {
        printf(" cloud get new buf failed ");
        return;
    }
    memcpy(buf->topic, topic, topic_len + 1);
    buf->len = hex_to_record(static_cast<const char*>(payload), len, std::span<uint8_t>(buf->data));
    push_ready(buf);
    // After the hand-over: a console line costs a write, and the worker need not wait for it.
    printf(" cloud_recv_info_t: %x \n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf)));
}

int handle_cloud_recv_step(unsigned wait_ms) {
    cloud_recv_info_t* buf = nullptr;
    {
        PoolLock lock;
        // Wait only while nothing is ready, so a message queued while the worker was busy
        // is not left behind until the next one arrives.
        if (!(buf = first_ready())) {
            platform::clock::cond_timedwait_ms(&q.cloud_recv_cond, &q.cloud_cmd_mutex, wait_ms);
            if (!(buf = first_ready())) return 0;
        }
    }
    handle_one(buf);
    free_new_cloudbuf(buf);
    return 1;
}

void handle_cloud_recv_loop() {
    for (;;) handle_cloud_recv_step(kWaitMs);
}

void body_get_lock() { pthread_mutex_lock(&q.body_get_mutex); }
void body_get_unlock() { pthread_mutex_unlock(&q.body_get_mutex); }

void set_cloud_handlers(const cloud_handlers_t* handlers) { q.handlers = handlers ? handlers : &kDefaultHandlers; }
