/*
 * Restarts the BLE chip into its bootloader and checks which program answers on its line. A
 * detached thread collects incoming bytes into a shared buffer and calls an answer finished after
 * a second of silence; the requesting thread clears that buffer, writes, and waits on the
 * condition for the finished mark. Each opening of the port needs its own receive thread, started
 * after the open, or requests time out.
 */
#include "update/dfu_uart.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ble/usart_mcu_handle.h"
#include "platform/platform.h"
#include "serial/bus_frame.h"
#include "serial/frame_port.h"
#include "serial/message_ids.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFastBaud = 115200;
constexpr int kSlowBaud = 38400;
// Must stay longer than the reader's one-second silence, because an answer is reported only after
// that silence. If the last byte comes 0.3 s after the request, the answer is complete at about
// 1.3 s.
constexpr auto kAnswerWait = 2000ms;
constexpr int kByteWaitS = 1;
constexpr int kSwitchTries = 3;
constexpr int kProbeTries = 3;
constexpr unsigned kLinkCloseSettleS = 1;
constexpr unsigned kReaderStartS = 1;
constexpr unsigned kChipRestartS = 3;
constexpr int kVersionTries = 3;
constexpr size_t kVersionSize = 4;  // big-endian, as the application answers it

// The channel: one port, one receive thread per opening, one request outstanding at a time.
struct Channel {
    FramePort port{kDfuComDevice, kSlowBaud};
    std::mutex mutex;
    std::condition_variable answered_cond;
    std::array<uint8_t, kDfuRecvBufSize> buf{};
    size_t len = 0;
    // Set by the receive thread once the line falls silent; cleared by a new byte, a new request
    // or a new opening.
    bool answered = false;
    uint64_t opening = 0;  // which opening a receive thread belongs to
    // Held for a whole request and taken before `mutex`; the receive thread never takes it, so it
    // can keep filling the buffer meanwhile.
    std::mutex request_mutex;
};
// Never destroyed: the detached receive threads use it.
Channel& ch = *new Channel;

uint64_t current_opening() {
    std::lock_guard guard(ch.mutex);
    return ch.opening;
}

void start_receiver() {
    start_detached_service_thread("dfu-reader", dfu_uart_recv_loop);  // ends by itself once its opening is closed
}

}  // namespace

int OpenDfuCom(int speed) {
    ch.port.set_baud(speed == kFastBaud ? kFastBaud : kSlowBaud);
    if (!ch.port.open()) {  // raw 8N1, non-blocking, pending input discarded
        mlog(LOG_ERROR, "start open com hCom[%d][%s]------ .\n", errno, strerror(errno));
        return 0;
    }
    {
        // The new number retires a receive thread left from an earlier opening, even though the
        // port is open again when that thread next looks.
        std::lock_guard guard(ch.mutex);
        ++ch.opening;
        ch.len = 0;
        ch.answered = false;
    }
    mlog(LOG_DEBUG, "%s open com success :%s.\n", __func__, kDfuComDevice);
    return 1;
}

void CloseDfuCom() { ch.port.close(); }  // wakes the receive thread, which ends

int write_dfucom(const void* data, int len) {
    if (data == nullptr || len <= 0) return 0;
    return ch.port.discard_and_write({static_cast<const uint8_t*>(data), static_cast<size_t>(len)});
}

int read_dfu_byte(uint8_t* byte, int seconds) {
    uint8_t b = 0;
    if (byte == nullptr || ch.port.read_byte(std::chrono::seconds(seconds), b) != FramePort::Read::BYTE)
        return 0;  // silence, or woken by a close
    *byte = b;
    return 1;
}

void dfu_uart_recv_loop() {
    // Remembered once for the life of the thread and compared after each read.
    const uint64_t opening = current_opening();
    if (!ch.port.is_open()) {
        mlog(LOG_ERROR, "%d/%s  ---- \r\n", __LINE__, __func__);
        return;
    }
    for (;;) {
        uint8_t byte = 0;
        const int got = read_dfu_byte(&byte, kByteWaitS);
        // Checked between the read and the store, because the read may have blocked for a second
        // while the port was closed or reopened. A byte obtained across such a change is dropped
        // instead of landing in the next opening's buffer.
        if (!ch.port.is_open() || current_opening() != opening) {
            mlog(LOG_DEBUG, "%d/%s  break exit ... \r\n", __LINE__, __func__);
            mlog(LOG_DEBUG, "delete %d/%s  ---- \r\n", __LINE__, __func__);
            return;
        }
        std::lock_guard guard(ch.mutex);
        if (got) {
            // Bytes beyond the buffer are dropped, yet they still count as activity and put off
            // the end of the answer.
            if (ch.len < ch.buf.size()) ch.buf[ch.len++] = byte;  // at most 64 bytes per request
            ch.answered = false;
        } else if (ch.len > 0 && !ch.answered) {
            // A second of silence ends the answer, however many pieces it came in.
            mlog(LOG_DEBUG, "%d/%s dfu_recvbuf_len %zu.\n", __LINE__, __func__, ch.len);
            ch.answered = true;
            ch.answered_cond.notify_all();
        }
    }
}

int request_dfu_data(const void* data, int len, uint8_t* answer) {
    if (data == nullptr || len <= 0 || answer == nullptr) return 0;
    std::lock_guard one_at_a_time(ch.request_mutex);
    {
        // Reset before the write; doing it afterwards could erase the first bytes of a quick
        // answer.
        std::lock_guard guard(ch.mutex);
        ch.len = 0;
        ch.answered = false;
    }
    mlog(LOG_DEBUG, "request_dfu_data:");
    mlogHex(LOG_DEBUG, data, len);
    if (write_dfucom(data, len) != len) {  // the port discards stale input before it writes
        mlog(LOG_ERROR, "%d/%s write_com data .\n", __LINE__, __func__);
        return 0;
    }
    std::unique_lock lock(ch.mutex);
    // The wait releases the mutex so the receive thread can store bytes. The predicate covers
    // spurious wakeups and an answer that was finished before the wait began.
    if (!ch.answered_cond.wait_for(lock, platform::clock::host_duration(kAnswerWait), [] { return ch.answered; })) {
        mlog(LOG_ERROR, "----%d/%s---wait cond faild----\n", __LINE__, __func__);
        return 0;
    }
    const size_t n = ch.len;
    // `len` never exceeds kDfuRecvBufSize, which is why the caller's buffer must hold that many
    // bytes.
    std::copy_n(ch.buf.begin(), n, answer);
    lock.unlock();
    mlog(LOG_DEBUG, "dfu_recv_data:");
    mlogHex(LOG_DEBUG, answer, static_cast<int>(n));
    return static_cast<int>(n);
}

int call_mcu_switch_to_boot() {
    const std::array<uint8_t, 2> data = {kSwitchToBootCode, 0x00};
    std::array<uint8_t, kFrameOverhead + data.size()> frame{};
    const size_t n = build_bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX,
                                     kSwitchToBootId, data, frame);
    std::array<uint8_t, kDfuRecvBufSize> answer{};
    const int got = request_dfu_data(frame.data(), static_cast<int>(n), answer.data());
    // The length is tested first, so at least 8 bytes must have arrived before index 7 is read; a
    // shorter answer counts as no confirmation.
    if (got > static_cast<int>(kSwitchAnswerCodeAt) && answer[kSwitchAnswerCodeAt] == kSwitchToBootCode) {
        mlog(LOG_DEBUG, "%d/%s get success.\n", __LINE__, __func__);
        return 1;
    }
    return 0;
}

int check_mcu_boot_mode() {
    mlog(LOG_DEBUG, "%d/%s entry.\n", __LINE__, __func__);
    std::array<uint8_t, kDfuRecvBufSize> answer{};
    const int got = request_dfu_data(kBootProbe.data(), static_cast<int>(kBootProbe.size()), answer.data());
    mlog(LOG_DEBUG, "%d/%s request_dfu_data rtn:.\n", __LINE__, __func__);
    // Needs at least two bytes, the second being the opcode 0x09 from the start of the probe.
    if (got > static_cast<int>(kProbeAnswerOpAt) && answer[kProbeAnswerOpAt] == kBootProbe[0]) {
        mlog(LOG_DEBUG, "%d/%s get success.\n", __LINE__, __func__);
        return 1;
    }
    return 0;
}

int switch_mcu_to_boot() {
    CloseMCUCom();
    // Leaves time between closing the BLE link and opening the same line for this channel.
    platform::clock::sleep_s(kLinkCloseSettleS);

    if (!OpenDfuCom(kMcuBaud)) {
        mlog(LOG_ERROR, "%d/%s open com failed.\n", __LINE__, __func__);
        return 0;
    }
    start_receiver();
    // Gives the new thread time to record its opening and begin reading before the first request
    // goes out.
    platform::clock::sleep_s(kReaderStartS);

    // Running out of tries is not an error here: the sequence goes on to reopen the port, and only
    // the bootloader probe decides the result.
    for (int i = 0; i < kSwitchTries; ++i) {
        if (call_mcu_switch_to_boot()) {
            mlog(LOG_DEBUG, "%d/%s call_mcu_switch_to_boot success.\n", __LINE__, __func__);
            break;
        }
    }

    // The chip restarts into its bootloader; the receive thread of this opening ends meanwhile.
    CloseDfuCom();
    platform::clock::sleep_s(kChipRestartS);
    if (!OpenDfuCom(kMcuBaud)) {
        mlog(LOG_ERROR, "%d/%s open com failed.\n", __LINE__, __func__);
        return 0;
    }
    start_receiver();

    for (int i = 0; i < kProbeTries; ++i) {
        if (check_mcu_boot_mode()) {
            mlog(LOG_DEBUG, "%d/%s check_mcu_boot_mode success.\n", __LINE__, __func__);
            CloseDfuCom();
            return 1;
        }
        mlog(LOG_ERROR, "%d/%s check_mcu_boot_mode %d.\n", __LINE__, __func__, i);
    }
    CloseDfuCom();
    mlog(LOG_ERROR, "%d/%s check_mcu_boot_mode failed.\n", __LINE__, __func__);
    return 0;
}

int check_mcu_app_version(const uint32_t* version) {
    if (!OpenDfuCom(kMcuBaud)) {
        mlog(LOG_ERROR, "%d/%s open com failed.\n", __LINE__, __func__);
        return 0;
    }
    start_receiver();
    platform::clock::sleep_s(kReaderStartS);
    std::array<uint8_t, kFrameOverhead> frame{};
    const size_t n = build_bus_frame(NodeAddress::BLE_MCU, NodeAddress::BOX,
                                     MsgId::BLE_APP_VERSION, {}, frame);
    // 0 means no usable answer yet, 1 a match and -1 another version. Both nonzero values end the
    // retries, since asking again would not change a valid answer; the caller sees -1 as 0.
    int result = 0;
    for (int i = 0; i < kVersionTries && result == 0; ++i) {
        std::array<uint8_t, kDfuRecvBufSize> answer{};
        const int got = request_dfu_data(frame.data(), static_cast<int>(n), answer.data());
        const auto f = parse_bus_frame(std::span<const uint8_t>(answer.data(), static_cast<size_t>(std::max(got, 0))));
        if (!f || f->id != MsgId::BLE_APP_VERSION || f->data.size() < kVersionSize) {
            mlog(LOG_ERROR, "%d/%s no application answer %d.\n", __LINE__, __func__, i);
            continue;
        }
        // The first byte is the highest: 00 01 02 03 gives 0x00010203, or 66051. The casts keep
        // the shifts in unsigned arithmetic.
        const uint32_t running = static_cast<uint32_t>(f->data[0]) << 24 | static_cast<uint32_t>(f->data[1]) << 16 |
                                 static_cast<uint32_t>(f->data[2]) << 8 | f->data[3];
        mlog(LOG_ERROR, "%d/%s application version %u, expected %d.\n", __LINE__, __func__, running,
             version ? static_cast<int>(*version) : -1);
        result = !version || running == *version ? 1 : -1;
    }
    CloseDfuCom();
    return result == 1 ? 1 : 0;
}
