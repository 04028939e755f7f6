// The byte pipe under every framed serial link: a termios port that is opened, read byte by byte
// (what the device holds is taken in one call and handed out a byte at a time),
// written and closed. Protocol layers (frame assembly, the FIFO, handlers, the exchange) sit on top
// of it in FrameLine; a line that needs the device for a while (a DFU transfer) closes the port and
// reopens it afterwards, and the threads above idle meanwhile.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include <sys/types.h>

// Opens the box device `box_path` raw 8N1 at `baud` (38400, 115200, ...), non-blocking, with a
// 5-second read time-out and pending input discarded. The descriptor, or -1 with errno set
// (EINVAL for a speed the port cannot run).
int open_frame_port(const char* box_path, int baud = 38400);

// One port. The descriptor is used under a lease: the reader holds one while it selects and reads,
// a writer while it writes, and close() hands the descriptor back to the system only after every
// lease has ended, so nobody ever selects, reads or writes a number that was closed and given out
// again. close() wakes a reader that waits for a byte instead of waiting out its time-out.
class FramePort {
public:
    enum class Read : uint8_t { BYTE, SILENCE, WOKEN };

    FramePort(std::string box_path, int baud);
    ~FramePort();
    FramePort(const FramePort&) = delete;
    FramePort& operator=(const FramePort&) = delete;

    // Opens the device (a reopen replaces the descriptor the port holds); false with errno set.
    bool open();
    // Closes the descriptor once nobody uses it; nothing when the port is closed.
    void close();
    bool is_open() const;
    const std::string& box_path() const { return box_path_; }
    int baud() const;
    // The speed of the next open (a DFU transfer may run the device at another one).
    void set_baud(int baud);
    // The descriptor as it is now, -1 while closed; for diagnostics and tests, never for I/O.
    int descriptor() const;

    // Writes `bytes` under the write lock; the count written, 0 while the port is closed or the write
    // fails. Unread input stays for the line's reader: discarding it could cut a frame arriving then.
    int write(std::span<const uint8_t> bytes);
    // The same after discarding unread input, for request/answer channels whose caller reads the
    // answer itself, so that a late answer to an earlier request is not taken for this one's.
    int discard_and_write(std::span<const uint8_t> bytes);
    // Writes all of `bytes` after discarding unread input: a short write goes on when the port can
    // take more, waiting up to `device_wait` each time, and the output is drained. The count written
    // (short only when the port stayed full or failed).
    int discard_and_write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds device_wait);

    // Waits up to `device_wait` for one byte. SILENCE after that time (also while the port stays
    // closed, or when the peer is gone and the port reports data it cannot deliver); WOKEN at once
    // after wake(), close() or open(), so the caller can look at its own state again.
    Read read_byte(std::chrono::milliseconds device_wait, uint8_t& byte);
    // Ends a running read_byte (or the next one) with WOKEN.
    void wake();

private:
    // The descriptor for one use, -1 when there is none; end_use() ends that use.
    int begin_use();
    void end_use();
    void wake_locked();
    void drain_wake_locked();
    int write_locked(std::span<const uint8_t> bytes, bool discard_input);
    // Drops unread input: the device's and the bytes read ahead.
    void discard_input_now(int fd);
    // One read of what the device holds: the first byte into `byte`, the rest kept ahead. read()'s result.
    ssize_t read_ahead_locked(int fd, uint8_t& byte);
    void close_locked(std::unique_lock<std::mutex>& lock);

    const std::string box_path_;
    int baud_;
    int wake_fd_ = -1;  // eventfd: interrupts the reader's select

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // uses ended, port opened, wake requested
    int fd_ = -1;
    int uses_ = 0;
    bool closing_ = false;
    bool wake_pending_ = false;

    // Bytes one read took beyond the byte it was for, served before the descriptor is asked again;
    // dropped with the input a write discards and at every open and close.
    static constexpr size_t kReadAhead = 64;
    std::array<uint8_t, kReadAhead> ahead_{};
    size_t ahead_at_ = 0;
    size_t ahead_end_ = 0;

    std::mutex write_mutex_;  // one write at a time
};
