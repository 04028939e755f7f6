// The Bluetooth message pool between the BLE line and the host's callback, and the MAC-address wait.
#include "ble/bt_handle.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ble/usart_mcu_handle.h"
#include "platform/platform.h"
#include "support/device_api.h"
#include "support/service_thread.h"

namespace {

constexpr int kBufFree = 0;
constexpr int kBufFull = 2;
constexpr unsigned kPoolWaitMs = 2000;
constexpr unsigned kMacWaitMs = 1000;
constexpr int kMacTries = 3;
constexpr size_t kMacFrameOffset = 5;  // MAC bytes inside the control frame that carries them

struct BtBuffer {
    std::array<uint8_t, kBtMsgSize> data{};
    int state = kBufFree;
    int len = 0;
};

// Messages and the MAC address have separate locks and conditions, so waiting for an address does
// not hold up message traffic.
struct Pool {
    std::mutex g_bt_buf_mutex;
    std::condition_variable g_bt_buf_cond;
    std::array<BtBuffer, kBtMsgBuffers> buffers{};
    bool thread_started = false;

    std::mutex mac_mutex;
    std::condition_variable g_mac_info_cond;
    std::array<uint8_t, kBtMacSize> g_bt_mac_info{};
    bool mac_signalled = false;
    bool mac_wait_open = false;  // between mcu_bt_init and mcu_bt_deinit
};
// Never destroyed: the pool thread uses it until the process ends.
Pool& pool = *new Pool;

// Picks by position, not by arrival: a full buffer 0 goes before an older message in buffer 1. The
// caller holds g_bt_buf_mutex.
BtBuffer* lowest_full() {
    for (auto& b : pool.buffers)
        if (b.state == kBufFull) return &b;
    return nullptr;
}

void bt_pool_loop() {
    std::unique_lock lock(pool.g_bt_buf_mutex);
    for (;;) {
        // The condition is tested before sleeping, so a message stored during the last callback is
        // taken at once. A timeout finds no full buffer and just starts the wait again.
        pool.g_bt_buf_cond.wait_for(lock, platform::clock::host_duration(std::chrono::milliseconds(kPoolWaitMs)),
                                    [] { return lowest_full() != nullptr; });
        BtBuffer* b = lowest_full();
        if (b == nullptr) continue;
        // The buffer stays taken during the callback, so no writer touches it meanwhile.
        lock.unlock();
        cb_bt_msg(b->data.data(), b->len);
        lock.lock();
        b->data.fill(0);
        b->len = 0;
        // Freed last and under the lock, so a writer that finds the buffer free also finds it
        // zeroed.
        b->state = kBufFree;
    }
}

// Looks at the first three bytes only, so an address starting with three zeros counts as unknown.
// The caller holds mac_mutex.
bool mac_known() { return pool.g_bt_mac_info[0] != 0 || pool.g_bt_mac_info[1] != 0 || pool.g_bt_mac_info[2] != 0; }

}  // namespace

int mcu_bt_init() {
    {
        std::lock_guard guard(pool.g_bt_buf_mutex);
        for (auto& b : pool.buffers) b = BtBuffer{};
    }
    get_bt_mac_info_cmd();
    {
        std::lock_guard guard(pool.mac_mutex);
        // Zeros make mac_known false, so the next get_bt_mac_info asks again unless an answer has
        // come in first.
        pool.g_bt_mac_info.fill(0);
        pool.mac_signalled = false;
        pool.mac_wait_open = true;
    }
    // The thread outlives mcu_bt_deinit, so a later init reuses it instead of starting a second
    // one.
    if (!pool.thread_started) {
        pool.thread_started = true;
        start_detached_service_thread("bt-pool", bt_pool_loop);
    }
    return 1;
}

int mcu_bt_deinit() {
    std::lock_guard guard(pool.mac_mutex);
    // Stops further tries in get_bt_mac_info. A wait already running is not woken and ends by
    // answer or timeout, and a known address is still handed out.
    pool.mac_wait_open = false;
    return 1;
}

int bt_msg_arrived_handle(const void* data, int len) {
    // The result is 1 for dropped messages too, here and when all buffers are taken, so callers
    // cannot tell a drop from a delivery.
    if (data == nullptr || len <= 0 || static_cast<size_t>(len) > kBtMsgSize) return 1;
    {
        std::lock_guard guard(pool.g_bt_buf_mutex);
        auto free = std::find_if(pool.buffers.begin(), pool.buffers.end(),
                                 [](const BtBuffer& b) { return b.state == kBufFree; });
        if (free == pool.buffers.end()) return 1;
        memcpy(free->data.data(), data, static_cast<size_t>(len));
        free->len = len;
        free->state = kBufFull;
    }
    // Sent after the lock is released, so the woken thread can take it straight away.
    pool.g_bt_buf_cond.notify_one();
    return 1;
}

void handle_bt_mac_info(const void* frame) {
    if (frame == nullptr) return;
    {
        std::lock_guard guard(pool.mac_mutex);
        // No length is passed, so the frame must hold at least kMacFrameOffset + kBtMacSize bytes.
        memcpy(pool.g_bt_mac_info.data(), static_cast<const uint8_t*>(frame) + kMacFrameOffset, kBtMacSize);
        pool.mac_signalled = true;
    }
    pool.g_mac_info_cond.notify_all();
}

int get_bt_mac_info(uint8_t* out) {
    if (out == nullptr) return 0;
    std::unique_lock lock(pool.mac_mutex);
    if (mac_known()) {
        std::copy(pool.g_bt_mac_info.begin(), pool.g_bt_mac_info.end(), out);
        return 1;
    }
    // Up to three requests, each with its own wait of kMacWaitMs, which makes 3000 ms before
    // host_duration converts it. With the window closed no request is sent and the result is 0.
    for (int attempt = 0; attempt < kMacTries && pool.mac_wait_open; ++attempt) {
        // Cleared before the request goes out, so a signal from an earlier answer does not end
        // this wait.
        pool.mac_signalled = false;
        // handle_bt_mac_info needs this mutex to store the answer, so it is not held while the
        // request is sent.
        lock.unlock();
        get_bt_mac_info_cmd();
        lock.lock();
        if (pool.g_mac_info_cond.wait_for(lock, platform::clock::host_duration(std::chrono::milliseconds(kMacWaitMs)),
                                          [] { return pool.mac_signalled; })) {
            std::copy(pool.g_bt_mac_info.begin(), pool.g_bt_mac_info.end(), out);
            return 1;
        }
    }
    return 0;
}

int get_bt_name_info() { return 1; }
