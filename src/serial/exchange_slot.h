// The request/answer slot of a serial line: armed with the awaited message id, filled by the line's
// handlers, waited on by the caller.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "serial/message_ids.h"

inline constexpr size_t kExchangeAnswerSize = 256;  // answer buffers of every exchange

// The wait ends on the stored answer itself, so an answer stored before the caller begins to wait
// still counts.
class ExchangeSlot {
public:
    void arm(MsgId id);
    void disarm();
    bool awaits(MsgId id);
    // Stores the frame when the slot awaits `id`; true when stored.
    bool store(MsgId id, std::span<const uint8_t> frame);
    // Waits up to `device_wait` (device time) for a stored answer, disarms the slot and copies
    // (low length byte + 10) modulo 256 bytes of it into `out`; returns that count, 0 on time-out.
    size_t wait(std::chrono::milliseconds device_wait, std::span<uint8_t, kExchangeAnswerSize> out);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    MsgId tag_{};  // 0: nothing awaited
    bool stored_ = false;
    std::array<uint8_t, kExchangeAnswerSize> buf_{};
};
