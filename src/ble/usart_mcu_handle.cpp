// The BLE-microcontroller link: an instance of the shared frame line (port, reader, FIFO, handler
// thread, exchange) behind the link's named entry points, the receive entry with the
// phone-connection tracking, and the phone-app channel.
#include "ble/usart_mcu_handle.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ble/mcu_frame.h"
#include "serial/frame_line.h"
#include "ble/bt_handle.h"
#include "support/nuvix_common.h"
#include "support/nuvix_string.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kExchangeWait = 2000ms;
constexpr unsigned kDfuSettleS = 1;
constexpr uint8_t kDisconnectLimit = 6;    // frames not from the phone before it counts as gone

constexpr FrameLineConfig kMcuLine{
    .box_path = kMcuUsartDevice,
    .reader_name = "ble-reader",
    .handler_name = "ble-handler",
    .baud = kMcuBaud,
    .fifo_size = 256,  // ble_uart_msg: the ring keeps one byte free, 255 usable
    .byte_wait = 2000ms,
    .handler_wait = 2000ms,
};

struct Link {
    // The port (hCom), reader, FIFO (ble_com_fifo), handler, exchange slot (request_mcu_*) and the
    // write lock (mcu_com_mutex) of the line.
    FrameLine line{kMcuLine};
    bool started = false;

    // Written by the handler thread; read by any sender.
    std::atomic<uint8_t> iot_ble{0};
    std::atomic<uint8_t> ble_disconnect_cnt{0};

    std::atomic<int> app_init_ok{0};
    std::atomic<int> g_dfu_uart_status{0};
};
// Never destroyed: detached threads use it until the process ends.
Link& ble = *new Link;

void log_short_write(const char* func, int wanted, int written) {
    if (wanted != written)
        mlog(LOG_ERROR, "%d/%s -----write to com failed---%d---%d---\n", __LINE__, func, wanted, written);
}

// The phone is gone after kDisconnectLimit + 1 frames in a row that do not come from it.
void track_phone_connection(NodeAddress src) {
    if (src == NodeAddress::APP) {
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

}  // namespace

// ---- port ---------------------------------------------------------------------------------------

int init_mcu_usart() {
    ble.app_init_ok.store(0);
    if (ble.started) return 1;
    if (!OpenMCUCom()) {
        mlog(LOG_ERROR, "%d/%s open com failed.\n", __LINE__, __func__);
        return 0;
    }
    ble.started = true;
    ble_recv_thread_create();
    ble.line.start_handler();
    ble_read_thread_create();
    return 1;
}

int OpenMCUCom() {
    // A reopen replaces the old descriptor once nobody uses it.
    if (!ble.line.port().open()) {
        mlog(LOG_ERROR, "start open com hCom[%d][%s]------ .\n", errno, strerror(errno));
        return 0;
    }
    mlog(LOG_DEBUG, "%s open com success :%s.\n", __func__, kMcuUsartDevice);
    return 1;
}

int CloseMCUCom() {
    ble.line.port().close();  // once the reader and any writer have let go of the descriptor
    return 1;
}

// ---- writing ------------------------------------------------------------------------------------

int write_com(const void* data, int len) {
    if (data == nullptr || len <= 0) return 0;
    return ble.line.write({static_cast<const uint8_t*>(data), static_cast<size_t>(len)});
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

int request_mcu_data(MsgId id, const void* frame, int len, void* answer) {
    if (frame == nullptr || len <= 0 || answer == nullptr) {
        mlog(LOG_ERROR, "%d/%s data is NULL.\n", __LINE__, __func__);
        return 0;
    }
    const auto sent = [&] {
        if (write_com(frame, len) != len) return false;
        dhex("--->>> request_bluetooth_data <<<---", frame, len);
        return true;
    };
    std::array<uint8_t, kMcuAnswerSize> got{};
    size_t n = 0;
    switch (ble.line.exchange(id, sent, kExchangeWait, got, n)) {
        case FrameLine::Exchange::ANSWERED:
            memcpy(answer, got.data(), n);
            break;
        case FrameLine::Exchange::NOT_SENT:
            mlog(LOG_ERROR, "%d/%s write mcu data failed.\n", __LINE__, __func__);
            break;
        case FrameLine::Exchange::NO_ANSWER:
            mlog(LOG_ERROR, "----%d/%s---wait cond faild----\n", __LINE__, __func__);
            break;
    }
    return static_cast<int>(n);
}

int request_mcu_awaits(MsgId id) { return ble.line.slot().awaits(id) ? 1 : 0; }

int request_mcu_catch(MsgId id, const void* frame, int len) {
    if (frame == nullptr || len <= 0) return 0;
    return ble.line.slot().store(id, {static_cast<const uint8_t*>(frame), static_cast<size_t>(len)}) ? 1 : 0;
}

// ---- receiving ----------------------------------------------------------------------------------

int opencpu_bluetooth_recv_register(frame_recv_cb_t cb) {
    ble.line.set_receiver(cb);
    return 0;
}

void dev_bluetooth_recv_handler(const char* frame, int len) {
    if (frame == nullptr || len < static_cast<int>(kFrameOverhead)) return;
    const ConsoleBatch after_the_answer;  // the frame's lines go out in one write once it is served
    dhex("--->>> ble_recv <<<---", frame, len);
    const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(frame), static_cast<size_t>(len)};
    track_phone_connection(frame_src(bytes));
    if (frame_dst(bytes) == NodeAddress::BOX)
        local_OpenCPU_frame(frame, len);
    else
        router_app_frame(frame, len);
}

int ble_recv_thread_create() {
    ble.line.start_reader();
    return 1;
}

int ble_recv_thread_destroy() {
    ble.line.stop_reader();  // the reader ends at once, not after its byte wait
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

int post_BlePackageProtocol(const void* frame, int len) {
    if (get_iot_ble_proto_info() == 0) return -1;
    if (frame == nullptr || len <= 0) return -1;
    std::array<uint8_t, kAppFrameMax + kAppPacketOverhead> packet{};
    const size_t n = build_app_packet({static_cast<const uint8_t*>(frame), static_cast<size_t>(len)}, packet);
    if (n == 0) return -1;
    dev_send_to_bluetooth(packet.data(), static_cast<int>(n));
    return 0;
}
