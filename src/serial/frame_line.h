// One framed serial link: the port (a byte pipe) with its protocol layers on top: a reader thread
// that cuts frames out of the bytes and checks them, a ring FIFO to a handler thread that cuts and
// checks them again and hands each to the link's receive callback, and the request/answer exchange.
// The bike bus and the BLE line are instances of it; each is configured by its device, speed, FIFO
// size, frame assembler, time-outs, an optional reader-side shortcut and its receive callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "serial/bus_frame.h"
#include "serial/exchange_slot.h"
#include "serial/frame_port.h"
#include "support/nuvix_string.h"

using FrameReceiver = void (*)(const char* frame, int len);

// The bus frame as both stages see it: reassembled byte-wise, checked with the validation logs.
std::unique_ptr<FrameAssembler> make_bus_frame_assembler();
bool check_bus_frame_logged(std::span<const uint8_t> frame);

struct FrameLineConfig {
    const char* box_path = nullptr;
    // The names of the line's two threads, as top -H, gdb and the crash log show them.
    const char* reader_name = "line-reader";
    const char* handler_name = "line-handler";
    int baud = 38400;
    size_t fifo_size = 256;  // the ring keeps one byte free
    std::chrono::milliseconds byte_wait{2000};     // reader: the silence that ends a partial frame
    std::chrono::milliseconds handler_wait{2000};  // handler: wake-up without a signal
    // One assembler for the reader and one for the handler, and the check both apply.
    std::unique_ptr<FrameAssembler> (*make_assembler)() = make_bus_frame_assembler;
    bool (*check)(std::span<const uint8_t> frame) = check_bus_frame_logged;
    // Called by the reader for every valid frame; true when it took the frame, which then bypasses
    // the FIFO and the handler.
    bool (*shortcut)(std::span<const uint8_t> frame) = nullptr;
    // Called by the reader, outside the FIFO lock, for a valid frame the FIFO could not take whole.
    void (*overflow)(std::span<const uint8_t> frame) = nullptr;
};

class FrameLine {
public:
    enum class Exchange : uint8_t { ANSWERED, NOT_SENT, NO_ANSWER };
    struct Counters {
        uint64_t frames_queued;  // valid frames the reader put into the FIFO
        uint64_t bytes_dropped;  // bytes that did not fit the FIFO
    };

    explicit FrameLine(const FrameLineConfig& config);
    // Stops both threads and waits for them; the service's lines live as long as the process.
    ~FrameLine();
    FrameLine(const FrameLine&) = delete;
    FrameLine& operator=(const FrameLine&) = delete;

    FramePort& port() { return port_; }
    int write(std::span<const uint8_t> frame) { return port_.write(frame); }

    void set_receiver(FrameReceiver receiver) { receiver_.store(receiver); }
    // Starts the handler thread once; later calls do nothing.
    void start_handler();
    // Starts a reader unless one runs; a reader that is stopping is waited for first.
    void start_reader();
    // Asks the reader to end; it ends at once, not at the end of its byte wait.
    void stop_reader();
    bool reader_running() const;

    // One exchange at a time: arms the slot for `id`, calls `send` (true when the whole frame went
    // out; it takes the port's write lock, so the exchange lock always comes first), waits up to
    // `wait` for a handler to store the answer and copies it into `answer` (`length` bytes).
    template <typename Send>
    Exchange exchange(MsgId id, Send&& send, std::chrono::milliseconds wait,
                      std::span<uint8_t, kExchangeAnswerSize> answer, size_t& length);
    ExchangeSlot& slot() { return slot_; }

    Counters counters() const { return {frames_queued_.load(), bytes_dropped_.load()}; }

private:
    void reader_loop();
    void handler_loop();
    void queue(std::span<const uint8_t> frame);

    const FrameLineConfig config_;
    FramePort port_;
    std::atomic<FrameReceiver> receiver_{nullptr};

    mutable std::mutex threads_mutex_;
    std::condition_variable threads_changed_;
    bool reader_running_ = false;
    bool handler_running_ = false;
    bool handler_started_ = false;
    std::atomic<bool> reader_stop_{false};
    bool handler_stop_ = false;  // under fifo_mutex_

    // Reader to handler.
    std::mutex fifo_mutex_;
    std::condition_variable fifo_filled_;
    bool fifo_signalled_ = false;
    std::vector<uint8_t> fifo_storage_;
    ring_fifo_t fifo_{};
    std::atomic<uint64_t> frames_queued_{0};
    std::atomic<uint64_t> bytes_dropped_{0};

    std::mutex exchange_mutex_;  // one exchange at a time; taken before the write lock
    ExchangeSlot slot_;
};

template <typename Send>
FrameLine::Exchange FrameLine::exchange(MsgId id, Send&& send, std::chrono::milliseconds wait,
                                        std::span<uint8_t, kExchangeAnswerSize> answer, size_t& length) {
    std::lock_guard one_at_a_time(exchange_mutex_);
    length = 0;
    slot_.arm(id);
    Exchange result = Exchange::NOT_SENT;
    if (send()) {
        length = slot_.wait(wait, answer);
        result = length > 0 ? Exchange::ANSWERED : Exchange::NO_ANSWER;
    }
    slot_.disarm();  // in every case the slot ends disarmed
    return result;
}
