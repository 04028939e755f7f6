// Test seam for the bike bus: a device-function table that records what the module sends.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "serial/bus_frame.h"
#include "serial/message_ids.h"
#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_ctrl.h"
#include "bikebus/usart_lock_handle_link.h"
#include "bikebus/usart_lock_handle_msgs.h"
#include "bikebus/usart_lock_handle_query.h"
#include "bikebus/usart_lock_handle_state.h"
#include "service/iot_common.h"

namespace bus_test {

using Bytes = std::vector<uint8_t>;

struct Post {
    std::string topic;
    std::string payload;
};

// One mutex guards all three lists, since the module may send from its own threads while a test
// reads. Entries stay until they are taken, also from one test to the next in the same process.
struct Captured {
    std::mutex mutex;
    std::vector<Bytes> gd32;
    std::vector<Bytes> ble;
    std::vector<Post> posts;
};
inline Captured& captured() {
    // Never deleted, so a thread that still sends while the process exits finds it intact.
    static Captured* c = new Captured;
    return *c;
}

// The bytes are copied, so the entry does not depend on the sender's buffer. The result is the
// number of bytes, as for a complete write, where the other two captures return 1.
inline int capture_gd32(const void* d, int n) {
    std::lock_guard g(captured().mutex);
    captured().gd32.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    return n;
}
inline int capture_ble(const void* d, int n) {
    std::lock_guard g(captured().mutex);
    captured().ble.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    return 1;
}
inline int capture_post(const char* topic, const char* payload, int len) {
    std::lock_guard g(captured().mutex);
    // The payload's extent comes from len, not from a terminating zero.
    captured().posts.push_back({topic, std::string(payload, static_cast<size_t>(len))});
    return 1;
}

// Only these three calls are filled in; the rest of the table stays zero-initialised. It lives as
// long as the process, so its address can be registered by every test.
inline const iot_dev_t kCaptureTable = [] {
    iot_dev_t t{};
    t.mqtt_post = capture_post;
    t.send_to_bluetooth = capture_ble;
    t.send_to_GD32 = capture_gd32;
    return t;
}();

inline size_t gd32_count() {
    std::lock_guard g(captured().mutex);
    return captured().gd32.size();
}
inline std::vector<Bytes> take_gd32() {
    std::lock_guard g(captured().mutex);
    // Hands over the entries and leaves an empty list in one locked step, so nothing sent
    // meanwhile is lost or returned twice.
    return std::exchange(captured().gd32, {});
}
inline std::vector<Bytes> take_ble() {
    std::lock_guard g(captured().mutex);
    return std::exchange(captured().ble, {});
}
inline std::vector<Post> take_posts() {
    std::lock_guard g(captured().mutex);
    return std::exchange(captured().posts, {});
}

inline Bytes frame(NodeAddress dst, NodeAddress src, MsgId id, const Bytes& data = {}) {
    // Sized for the data plus the full overhead, then cut to the length the builder reports.
    Bytes out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(dst, src, id, data, out));
    return out;
}

inline void deliver(const Bytes& f) {
    // Runs the handler on the calling thread.
    dev_GD32_recv_handler(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()));
}

// The state as the link start leaves it, without the link's threads.
inline void fresh_bike_state() {
    // This clearing keeps the pack addresses, so they carry over from an earlier test.
    clear_battery_info_t();
    clear_mc_info_t();
    init_error_fifo();
}

}  // namespace bus_test
