/*
 * Gives the service one route to the device functions: each forwarding wrapper calls its slot in a
 * single installed table and passes the result back unchanged. A table has to be registered first,
 * because until then, and for an empty slot, a forwarded call returns 0 and does nothing. Posting
 * to MQTT is the one wrapper that adds work of its own, feeding the count of a library on trial.
 */
#include "service/iot_common.h"

#include <utility>

#include "update/zirko_trial.h"

namespace {

// Written once at entry, before any other thread exists; only read afterwards.
const iot_dev_t* m_dev = nullptr;

// Routes one call through a slot: 0 when no table is installed or the slot is empty.
template <auto Slot, typename... Args>
int route(Args&&... args) {
    if (!m_dev || !(m_dev->*Slot)) return 0;
    return (m_dev->*Slot)(std::forward<Args>(args)...);
}

}  // namespace

int dev_opencpu_register(const iot_dev_t* table) {
    // The first table wins: a second registration returns 0 and changes nothing until the first is
    // unregistered.
    if (m_dev) return 0;
    // Only the pointer is kept, so the table must outlive its registration.
    m_dev = table;
    return 1;
}

int dev_opencpu_unregister() {
    if (m_dev) {
        // Runs while the table is still installed, so registry calls made during deinit still
        // reach their slots.
        if (m_dev->deinit) m_dev->deinit();
        m_dev = nullptr;
    }
    return 1;
}

int dev_opencpu_init() { return route<&iot_dev_t::init>(); }
int dev_opencpu_deinit() { return route<&iot_dev_t::deinit>(); }
int dev_mqtt_connect(const mqtt_conf* conf) { return route<&iot_dev_t::mqtt_connect>(conf); }
int dev_mqtt_disconnect() { return route<&iot_dev_t::mqtt_disconnect>(); }
int dev_mqtt_pub(const char* data, int len) { return route<&iot_dev_t::mqtt_pub>(data, len); }
int dev_mqtt_post(const char* topic, const char* payload, int len) {
    const int handed_over = route<&iot_dev_t::mqtt_post>(topic, payload, len);
    // Exactly 1 counts as handed over; a missing table or empty slot yields 0 and is not counted.
    if (handed_over == 1) trial_note_published();  // a library on trial counts its first record
    return handed_over;
}
int dev_mqtt_recv_register(yun_recv_cb_t cb) { return route<&iot_dev_t::mqtt_recv_register>(cb); }
int dev_send_to_bluetooth(const void* data, int len) { return route<&iot_dev_t::send_to_bluetooth>(data, len); }
int dev_send_to_GD32(const void* data, int len) { return route<&iot_dev_t::send_to_GD32>(data, len); }
int dev_send_to_ECU(const void* data, int len) { return route<&iot_dev_t::send_to_ECU>(data, len); }
int dev_bluetooth_recv_register(frame_recv_cb_t cb) { return route<&iot_dev_t::bluetooth_recv_register>(cb); }
int dev_GD32_recv_register(frame_recv_cb_t cb) { return route<&iot_dev_t::GD32_recv_register>(cb); }
int dev_ECU_recv_register(frame_recv_cb_t cb) { return route<&iot_dev_t::ECU_recv_register>(cb); }
int dev_get_gsensor_info(gsensor_info_t* out) { return route<&iot_dev_t::get_gsensor_info>(out); }
int dev_get_gyroscope_info(gyroscope_info_t* out) { return route<&iot_dev_t::get_gyroscope_info>(out); }
