// The BLE-microcontroller link: port set-up, writers, byte-wise reader, handler thread, the
// request/answer exchange, the receive entry with the phone-connection tracking, the phone-app channel.
#include "ble/usart_mcu_handle.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "serial/frame_port.h"
#include "ble/bt_handle.h"
#include "support/nuvix_common.h"
#include "support/nuvix_string.h"

namespace {

constexpr size_t kRecvFifoSize = 256;      // the ring keeps one byte free: 255 usable
constexpr unsigned kByteWaitMs = 2000;     // reader: the silence that ends a partial frame
constexpr unsigned kHandlerWaitMs = 2000;  // handler: wake-up without a signal
constexpr unsigned kExchangeWaitMs = 2000;
constexpr unsigned kDfuSettleS = 1;
constexpr uint8_t kDisconnectLimit = 6;    // frames not from the phone before it counts as gone

struct Link {
    std::atomic<int> hCom{0};  // 0: closed
    std::atomic<frame_recv_cb_t> bluetooth_recv_cb{nullptr};
    std::atomic<unsigned> reader_generation{0};  // a reader runs while its generation is current
    bool started = false;

    // Reader to handler.
    std::array<uint8_t, kRecvFifoSize> ble_uart_msg{};
    ring_fifo_t ble_com_fifo{};
    std::mutex buf_mutex;
    std::condition_variable usart_buf_cond;
    bool buf_signalled = false;

    // The one exchange slot.
    std::mutex request_mcu_mutex;  // one exchange at a time; taken before mcu_com_mutex
    std::mutex slot_mutex;
    std::condition_variable request_mcu_cond;
    uint16_t request_mcu_cond_tag = 0;  // 0: nothing awaited
    bool answer_stored = false;
    std::array<uint8_t, kMcuAnswerSize> request_mcu_resp_buf{};

    std::mutex mcu_com_mutex;  // writes

    // Written by the handler thread; read by any sender.
    std::atomic<uint8_t> iot_ble{0};
    std::atomic<uint8_t> ble_disconnect_cnt{0};

    std::atomic<int> app_init_ok{0};
    std::atomic<int> g_dfu_uart_status{0};
};
// Never destroyed: detached threads use it until the process ends.
Link& ble = *new Link;


void signal_handler_thread() {
    {
        std::lock_guard guard(ble.buf_mutex);
        ble.buf_signalled = true;
    }
    ble.usart_buf_cond.notify_one();
}

void lte_uart_recv_loop(unsigned generation) {
    BusFrameAssembler assembler;
    while (ble.reader_generation.load() == generation) {
        uint8_t byte = 0;
        if (!read_frame_byte(ble.hCom.load(), kByteWaitMs, byte)) {
            assembler.discard();
            continue;
        }
        const auto frame = assembler.push(byte);
        if (frame.empty() || !check_zirko_msg_valid(frame.data(), static_cast<int>(frame.size()))) continue;
        for (uint8_t b : frame) ring_fifo_push(&ble.ble_com_fifo, b);
        signal_handler_thread();
    }
}

void lte_uart_handle_loop() {
    BusFrameAssembler assembler;  // persists across wake-ups: a frame may still be arriving
    for (;;) {
        {
            std::unique_lock lock(ble.buf_mutex);
            ble.usart_buf_cond.wait_for(lock, platform::clock::host_duration(std::chrono::milliseconds(kHandlerWaitMs)),
                                        [] { return ble.buf_signalled; });
            ble.buf_signalled = false;
        }
        while (!ring_fifo_isEmpty(&ble.ble_com_fifo)) {
            uint8_t byte = 0;
            ring_fifo_pop(&ble.ble_com_fifo, &byte);
            const auto frame = assembler.push(byte);
            if (frame.empty() || !check_zirko_msg_valid(frame.data(), static_cast<int>(frame.size()))) continue;
            if (auto cb = ble.bluetooth_recv_cb.load())
                cb(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()));
        }
    }
}

void log_short_write(const char* func, int wanted, int written) {
    if (wanted != written)
        mlog(LOG_ERROR, "%d/%s -----write to com failed---%d---%d---\n", __LINE__, func, wanted, written);
}

// The phone is gone after kDisconnectLimit + 1 frames in a row that do not come from it.
void track_phone_connection(uint8_t src) {
    if (src == static_cast<uint8_t>(NodeAddress::APP)) {
        ble.iot_ble.store(1);
        ble.ble_disconnect_cnt.store(0);
        return;
    }
    const uint8_t count = ble.ble_disconnect_cnt.load();
    if (count < kDisconnectLimit) {
        ble.ble_disconnect_cnt.store(static_cast<uint8_t>(count + 1));
    } else {
        ble.iot_ble.store(0);
        ble.ble_disconnect_cnt.store(0);
    }
}

constexpr std::array<uint8_t, kAppPacketHeader> kAppPacketHead{'A', 'T', '>', 0x00, 0x05, 0x00};
constexpr std::array<uint8_t, 2> kAppPacketTail{0x0D, 0x0A};

}  // namespace

// ---- port ---------------------------------------------------------------------------------------

int init_mcu_usart() {
    ble.app_init_ok.store(0);
    if (ble.started) return 1;
    ring_fifo_init(&ble.ble_com_fifo, ble.ble_uart_msg.data(), static_cast<uint32_t>(ble.ble_uart_msg.size()));
    if (!OpenMCUCom()) {
        mlog(LOG_ERROR, "%d/%s open com failed.\n", __LINE__, __func__);
        return 0;
    }
    ble.started = true;
    ble_recv_thread_create();
    std::thread(lte_uart_handle_loop).detach();
    ble_read_thread_create();
    return 1;
}

int OpenMCUCom() {
    static_assert(kMcuBaud == 38400, "the frame port runs at 38400 baud");
    const int fd = open_frame_port(kMcuUsartDevice);
    if (fd < 0) {
        mlog(LOG_ERROR, "start open com hCom[%d][%s]------ .\n", errno, strerror(errno));
        return 0;
    }
    {
        // A reopen replaces the old descriptor; never under a write.
        std::lock_guard guard(ble.mcu_com_mutex);
        const int old = ble.hCom.exchange(fd);
        if (old > 0) close(old);
    }
    mlog(LOG_DEBUG, "%s open com success :%s.\n", __func__, kMcuUsartDevice);
    return 1;
}

int CloseMCUCom() {
    std::lock_guard guard(ble.mcu_com_mutex);
    const int fd = ble.hCom.exchange(0);
    if (fd > 0) close(fd);
    return 1;
}

// ---- writing ------------------------------------------------------------------------------------

int write_com(const void* data, int len) {
    if (data == nullptr || len <= 0) return 0;
    std::lock_guard guard(ble.mcu_com_mutex);
    const int fd = ble.hCom.load();
    if (fd <= 0) return 0;
    tcflush(fd, TCIFLUSH);
    const ssize_t n = write(fd, data, static_cast<size_t>(len));
    return n > 0 ? static_cast<int>(n) : 0;
}

int write_data_to_mcu(const void* data, int len) {
    log_short_write(__func__, len, write_com(data, len));
    return 1;
}

int write_data_to_bluetooth(const void* data, int len) {
    dhex("--->>> write_data_to_bluetooth <<<---", data, len);
    log_short_write(__func__, len, write_com(data, len));
    return 1;
}

// ---- exchange -----------------------------------------------------------------------------------

int request_mcu_data(uint16_t id, const void* frame, int len, void* answer) {
    std::lock_guard exchange(ble.request_mcu_mutex);
    if (frame == nullptr || len <= 0 || answer == nullptr) {
        mlog(LOG_ERROR, "%d/%s data is NULL.\n", __LINE__, __func__);
        return 0;
    }
    {
        std::lock_guard slot(ble.slot_mutex);
        ble.request_mcu_cond_tag = id;
        ble.answer_stored = false;
    }
    int result = 0;
    if (write_com(frame, len) != len) {
        mlog(LOG_ERROR, "%d/%s write mcu data failed.\n", __LINE__, __func__);
    } else {
        dhex("--->>> request_bluetooth_data <<<---", frame, len);
        std::unique_lock slot(ble.slot_mutex);
        // The predicate sees an answer stored before the wait began.
        const auto wait = platform::clock::host_duration(std::chrono::milliseconds(kExchangeWaitMs));
        if (ble.request_mcu_cond.wait_for(slot, wait, [] { return ble.answer_stored; })) {
            ble.request_mcu_cond_tag = 0;
            const size_t n = (ble.request_mcu_resp_buf[kFrameLenOffset] + kFrameOverhead) % 256;
            memcpy(answer, ble.request_mcu_resp_buf.data(), n);
            result = static_cast<int>(n);
        } else {
            mlog(LOG_ERROR, "----%d/%s---wait cond faild----\n", __LINE__, __func__);
        }
    }
    std::lock_guard slot(ble.slot_mutex);
    ble.request_mcu_cond_tag = 0;
    ble.answer_stored = false;
    return result;
}

int request_mcu_awaits(uint16_t id) {
    std::lock_guard slot(ble.slot_mutex);
    return id != 0 && ble.request_mcu_cond_tag == id ? 1 : 0;
}

int request_mcu_catch(uint16_t id, const void* frame, int len) {
    if (frame == nullptr || len <= 0) return 0;
    {
        std::lock_guard slot(ble.slot_mutex);
        if (id == 0 || ble.request_mcu_cond_tag != id) return 0;
        ble.request_mcu_resp_buf.fill(0);
        memcpy(ble.request_mcu_resp_buf.data(), frame, std::min(static_cast<size_t>(len), kMcuAnswerSize));
        ble.answer_stored = true;
    }
    ble.request_mcu_cond.notify_all();
    return 1;
}

// ---- receiving ----------------------------------------------------------------------------------

int opencpu_bluetooth_recv_register(frame_recv_cb_t cb) {
    ble.bluetooth_recv_cb.store(cb);
    return 0;
}

void dev_bluetooth_recv_handler(const char* frame, int len) {
    if (frame == nullptr || len < static_cast<int>(kFrameOverhead)) return;
    dhex("--->>> ble_recv <<<---", frame, len);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    track_phone_connection(bytes[kFrameSrcOffset]);
    if (bytes[kFrameDstOffset] == static_cast<uint8_t>(NodeAddress::BOX))
        local_OpenCPU_frame(frame, len);
    else
        router_app_frame(frame, len);
}

int ble_recv_thread_create() {
    const unsigned generation = ++ble.reader_generation;
    std::thread(lte_uart_recv_loop, generation).detach();
    return 1;
}

int ble_recv_thread_destroy() {
    ++ble.reader_generation;  // the running reader ends after its current byte wait
    return 1;
}

void com_lock_deinit() {}
void request_mcu_mutex_deinit() {}

// ---- flags --------------------------------------------------------------------------------------

int mcu_set_dfu_uart_status(int v) {
    ble.g_dfu_uart_status.store(v);
    platform::clock::sleep_s(kDfuSettleS);
    return 1;
}

void app_init_success() { ble.app_init_ok.store(1); }
int get_app_init_success() { return ble.app_init_ok.load(); }

// ---- phone-app channel --------------------------------------------------------------------------

uint8_t get_iot_ble_proto_info() { return ble.iot_ble.load(); }
void set_iot_ble_proto_info(uint8_t connected) { ble.iot_ble.store(connected); }

size_t build_app_packet(std::span<const uint8_t> frame, std::span<uint8_t> out) {
    const size_t total = frame.size() + kAppPacketOverhead;
    if (frame.empty() || frame.size() > kAppFrameMax || out.size() < total) return 0;
    std::copy(kAppPacketHead.begin(), kAppPacketHead.end(), out.begin());
    out[kAppPacketHeader - 1] = static_cast<uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), out.begin() + kAppPacketHeader);
    std::copy(kAppPacketTail.begin(), kAppPacketTail.end(), out.begin() + kAppPacketHeader + frame.size());
    return total;
}

std::optional<std::span<const uint8_t>> parse_app_packet(std::span<const uint8_t> packet) {
    if (packet.size() <= kAppPacketOverhead) return std::nullopt;
    if (!std::equal(kAppPacketHead.begin(), kAppPacketHead.end() - 1, packet.begin())) return std::nullopt;
    const size_t n = packet[kAppPacketHeader - 1];
    if (packet.size() != n + kAppPacketOverhead) return std::nullopt;
    if (!std::equal(kAppPacketTail.begin(), kAppPacketTail.end(), packet.end() - kAppPacketTail.size()))
        return std::nullopt;
    return packet.subspan(kAppPacketHeader, n);
}

int post_BlePackageProtocol(const void* frame, int len) {
    if (get_iot_ble_proto_info() == 0) return -1;
    if (frame == nullptr || len <= 0) return -1;
    std::array<uint8_t, kAppFrameMax + kAppPacketOverhead> packet{};
    const size_t n = build_app_packet({static_cast<const uint8_t*>(frame), static_cast<size_t>(len)}, packet);
    if (n == 0) return -1;
    dev_send_to_bluetooth(packet.data(), static_cast<int>(n));
    return 0;
}
