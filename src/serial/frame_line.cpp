/*
 * Runs a serial line with two detached threads joined by a byte FIFO. The reader cuts bytes from
 * the port into frames, checks them, offers each to an optional shortcut and queues the rest; the
 * handler reassembles and checks them again before calling the receiver. This keeps slow receivers
 * from holding up the port. One mutex guards the FIFO and its signals, another the thread state
 * that starting, stopping and destruction rely on.
 */
#include "serial/frame_line.h"

#include <thread>

#include "platform/platform.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

// The codec only tells what failed; the line logs it.
int check_zirko_msg_valid(const void* data, int total) {
    if (data == nullptr || total <= 0) return 0;
    std::span<const uint8_t> frame(static_cast<const uint8_t*>(data), static_cast<size_t>(total));
    switch (check_bus_frame(frame)) {
        case FrameCheck::OK:
            return 1;
        case FrameCheck::EMPTY:
            return 0;
        case FrameCheck::BAD_START:
            mlog(LOG_ERROR, "%d/%s start byte %02x error\n", __LINE__, __func__, frame.front());
            return 0;
        case FrameCheck::BAD_END:
            mlog(LOG_ERROR, "%d/%s end byte %02x error\n", __LINE__, __func__, frame.back());
            return 0;
        case FrameCheck::BAD_CRC:
            dhex("check_zirko_msg_valid crc_error ", data, total);
            return 0;
    }
    return 0;
}

std::unique_ptr<FrameAssembler> make_bus_frame_assembler() { return std::make_unique<BusFrameAssembler>(); }

bool check_bus_frame_logged(std::span<const uint8_t> frame) {
    return check_zirko_msg_valid(frame.data(), static_cast<int>(frame.size())) == 1;
}

FrameLine::FrameLine(const FrameLineConfig& config)
    : config_(config), port_(config.box_path, config.baud), fifo_storage_(config.fifo_size) {
    ring_fifo_init(&fifo_, fifo_storage_.data(), static_cast<uint32_t>(fifo_storage_.size()));
}

// Both threads are detached and use this object, so destruction blocks until each has reported its
// end. It must not run on either thread, which would then wait for itself. Frames still in the
// FIFO are not delivered.
FrameLine::~FrameLine() {
    stop_reader();
    {
        std::lock_guard guard(fifo_mutex_);
        // Set under the FIFO mutex, so the handler cannot miss it between testing its condition
        // and going to sleep.
        handler_stop_ = true;
    }
    fifo_filled_.notify_all();
    std::unique_lock lock(threads_mutex_);
    threads_changed_.wait(lock, [this] { return !reader_running_ && !handler_running_; });
}

// ---- threads ------------------------------------------------------------------------------------

void FrameLine::start_handler() {
    std::lock_guard guard(threads_mutex_);
    if (handler_started_) return;
    handler_started_ = true;
    handler_running_ = true;
    // After a failed start no thread would ever clear the flag, and the destructor would wait
    // forever.
    if (start_detached_service_thread(config_.handler_name, [this] { handler_loop(); }) != 0) handler_running_ = false;
}

void FrameLine::start_reader() {
    std::unique_lock lock(threads_mutex_);
    // A stopping reader still owns the reader's state until it has ended.
    threads_changed_.wait(lock, [this] { return !reader_running_ || !reader_stop_.load(); });
    if (reader_running_) return;
    reader_running_ = true;
    // Left over from an earlier stop, a set flag would end the new reader at once.
    reader_stop_.store(false);
    if (start_detached_service_thread(config_.reader_name, [this] { reader_loop(); }) != 0) reader_running_ = false;
}

void FrameLine::stop_reader() {
    {
        std::lock_guard guard(threads_mutex_);
        if (!reader_running_) return;
        // Set before the wake, so the reader finds the request when its read returns. The call
        // does not wait for the reader to end; start_reader and the destructor do.
        reader_stop_.store(true);
    }
    port_.wake();
}

bool FrameLine::reader_running() const {
    std::lock_guard guard(threads_mutex_);
    return reader_running_;
}

void FrameLine::reader_loop() {
    const auto assembler = config_.make_assembler();
    while (!reader_stop_.load()) {
        uint8_t byte = 0;
        const FramePort::Read got = port_.read_byte(config_.byte_wait, byte);
        if (got == FramePort::Read::WOKEN) continue;  // look at the stop request again
        if (got == FramePort::Read::SILENCE) {
            assembler->discard();  // a pause inside a frame loses that frame
            continue;
        }
        const auto frame = assembler->push(byte);
        if (frame.empty() || !config_.check(frame)) continue;
        // The shortcut runs on the reader thread, and a frame it accepts never reaches the
        // handler.
        if (config_.shortcut != nullptr && config_.shortcut(frame)) continue;
        queue(frame);
    }
    // Notified under the lock: once it is released the line may be gone.
    std::lock_guard guard(threads_mutex_);
    reader_running_ = false;
    threads_changed_.notify_all();
}

// Copies the frame into the FIFO, because the assembler's bytes last only until its next push. A
// full FIFO drops bytes instead of blocking the reader, and the loop goes on so that each lost
// byte is counted.
void FrameLine::queue(std::span<const uint8_t> frame) {
    bool cut = false;
    {
        std::lock_guard guard(fifo_mutex_);
        for (uint8_t b : frame) {
            if (ring_fifo_isFull(&fifo_)) {
                bytes_dropped_.fetch_add(1);  // the handler then fails to validate this frame
                cut = true;
                continue;
            }
            ring_fifo_push(&fifo_, b);
        }
        fifo_signalled_ = true;
    }
    frames_queued_.fetch_add(1);
    fifo_filled_.notify_one();
    // Called after the mutex is released, so the handler can drain the FIFO meanwhile.
    if (cut && config_.overflow != nullptr) config_.overflow(frame);
}

void FrameLine::handler_loop() {
    // Persists across wake-ups: a frame may still be arriving.
    const auto assembler = config_.make_assembler();
    // As large as the FIFO storage, so one pass can take everything queued, even when several
    // frames share one signal.
    std::vector<uint8_t> batch(fifo_storage_.size());
    for (;;) {
        size_t n = 0;
        {
            std::unique_lock lock(fifo_mutex_);
            fifo_filled_.wait_for(lock, platform::clock::host_duration(config_.handler_wait),
                                  [this] { return fifo_signalled_ || handler_stop_; });
            if (handler_stop_) break;
            fifo_signalled_ = false;
            while (!ring_fifo_isEmpty(&fifo_) && n < batch.size()) ring_fifo_pop(&fifo_, &batch[n++]);
        }
        // The receive callback runs without any lock of the line held.
        for (size_t i = 0; i < n; ++i) {
            const auto frame = assembler->push(batch[i]);
            // Checked again because a frame cut short by a full FIFO arrives here damaged.
            if (frame.empty() || !config_.check(frame)) continue;
            // Loaded anew for each frame, so a changed receiver applies from the next frame on;
            // with none set the frame is dropped.
            if (const FrameReceiver receiver = receiver_.load())
                receiver(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()));
        }
    }
    // Notified under the lock: once it is released the line may be gone.
    std::lock_guard guard(threads_mutex_);
    handler_running_ = false;
    threads_changed_.notify_all();
}
