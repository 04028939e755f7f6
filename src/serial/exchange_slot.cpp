/*
 * Pairs a request with its answer across two threads: the caller arms the slot with an id before
 * sending and then waits, while the line's handler stores the matching frame and wakes it. One
 * mutex guards the id, the flag and the buffer.
 */
#include "serial/exchange_slot.h"

#include <algorithm>

#include "platform/platform.h"
#include "serial/bus_frame.h"

void ExchangeSlot::arm(MsgId id) {
    std::lock_guard guard(mutex_);
    tag_ = id;
    stored_ = false;
}

void ExchangeSlot::disarm() {
    std::lock_guard guard(mutex_);
    tag_ = MsgId{};
    stored_ = false;
}

bool ExchangeSlot::awaits(MsgId id) {
    std::lock_guard guard(mutex_);
    return wire(id) != 0 && tag_ == id;
}

bool ExchangeSlot::store(MsgId id, std::span<const uint8_t> frame) {
    {
        std::lock_guard guard(mutex_);
        if (wire(id) == 0 || tag_ != id) return false;
        // Clears the previous answer, since wait() copies by the length byte and may read past a
        // shorter frame.
        buf_.fill(0);
        std::copy_n(frame.begin(), std::min(frame.size(), buf_.size()), buf_.begin());
        stored_ = true;
    }
    cond_.notify_all();
    return true;
}

size_t ExchangeSlot::wait(std::chrono::milliseconds device_wait, std::span<uint8_t, kExchangeAnswerSize> out) {
    std::unique_lock lock(mutex_);
    // A time-out leaves the slot armed, so a late answer is still stored until disarm() or the
    // next arm().
    if (!cond_.wait_for(lock, platform::clock::host_duration(device_wait), [this] { return stored_; })) return 0;
    // Disarmed before copying, so no later frame can overwrite the answer.
    tag_ = MsgId{};
    stored_ = false;
    const size_t n = (buf_[kFrameLenOffset] + kFrameOverhead) % 256;
    std::copy_n(buf_.begin(), n, out.begin());
    return n;
}
