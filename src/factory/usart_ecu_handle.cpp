// The factory line on the shared frame line: the reader cuts frames with the 16-bit-length
// assembler, the FIFO between reader and handler holds five full receive buffers, and the handler
// thread runs the factory command table.
#include "factory/usart_ecu_handle.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "factory/factory_frame.h"
#include "factory/factory_test.h"
#include "serial/frame_line.h"
#include "support/nuvix_common.h"
#include "support/nuvix_string.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kLogFrameMax = 254;  // longer frames are not dumped

std::atomic<uint64_t> too_long{0};  // frames dropped for exceeding the receive buffer

void log_drop(const FactoryDrop& drop) {
    mlog(LOG_ERROR, "%d/%s frame of %zu bytes exceeds the %zu-byte receive buffer, dropped\n", __LINE__, "push",
         drop.total, drop.capacity);
}

std::unique_ptr<FrameAssembler> make_counted_assembler() {
    return std::make_unique<FactoryFrameAssembler>(&too_long, log_drop);
}

std::atomic<uint64_t> not_queued{0};  // frames the full receive buffers could not take

void push_failed(std::span<const uint8_t>) {
    not_queued.fetch_add(1);
    mlog(LOG_ERROR, "%d/%s  -push failed--- \r\n", __LINE__, "factory_uart_recv_loop");
}

// The check of both stages: start and end bytes and the checksum; logs "check_error" otherwise.
bool check_factory_frame(std::span<const uint8_t> frame) {
    if (check_bus_frame(frame) == FrameCheck::OK) return true;
    mlog(LOG_ERROR, "%d/%s check_error \n", __LINE__, "check_factory_frame");
    return false;
}

constexpr FrameLineConfig kFactoryLine{
    .box_path = kEcuUsartDevice,
    .reader_name = "fac-reader",
    .handler_name = "fac-handler",
    .baud = kEcuBaud,
    .fifo_size = kFactoryBuffers * kFactoryBufferSize + 1,  // five full buffers; the ring keeps one byte free
    .byte_wait = 100ms,
    .handler_wait = 2000ms,
    .make_assembler = make_counted_assembler,
    .check = check_factory_frame,
    .overflow = push_failed,
};

struct Link {
    FrameLine line{kFactoryLine};
    std::mutex start_mutex;
    bool started = false;  // under start_mutex
    std::atomic<frame_recv_cb_t> callback{nullptr};
};
// Never destroyed: detached threads use it until the process ends.
Link& ecu = *new Link;

}  // namespace

int write_data_to_ecu(const void* data, int len) {
    if (data == nullptr || len <= 0) return 0;
    dhex("write_data_to_DealerTool:", data, len);
    return ecu.line.write({static_cast<const uint8_t*>(data), static_cast<size_t>(len)});
}

int opencpu_ECU_recv_register(frame_recv_cb_t cb) {
    ecu.callback.store(cb);
    return 0;
}

void dev_ECU_recv_handler(const char*, int) {}

void factory_uart_handle(const char* frame, int len) {
    if (frame == nullptr || len < static_cast<int>(kFrameOverhead)) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    if (len <= static_cast<int>(kLogFrameMax)) {
        dhex("--->>> factory_mode_recv <<<---", frame, len);
        mlog(LOG_DEBUG, "[factory_mode] ## msg_id =%x \r\n", get_le16({bytes, static_cast<size_t>(len)}, kFrameIdOffset));
    }
    handle_factory_frame(frame, len);
}

uint64_t factory_frames_too_long() { return too_long.load(); }
uint64_t factory_frames_not_queued() { return not_queued.load(); }

int init_factory_usart() {
    std::lock_guard guard(ecu.start_mutex);
    if (ecu.started) return 1;
    if (!ecu.line.port().open()) {
        const int err = errno;
        mlog(LOG_ERROR, "start open com usart_ecu_fd[%d][%s]---------------------- .\n", err, strerror(err));
        mlog(LOG_ERROR, "%d/%s open_com_failed.\n", __LINE__, __func__);
        return 0;
    }
    mlog(LOG_DEBUG, "open com success :%s.\n", kEcuUsartDevice);
    mlog(LOG_DEBUG, "\n ecu_open_com return:%d\n", 1);
    ecu.line.set_receiver(factory_uart_handle);
    ecu.line.start_handler();
    ecu.line.start_reader();
    ecu.started = true;
    return 1;
}
