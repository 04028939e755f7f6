// The GD32 serial link: port set-up, writer, byte-wise reader, handler thread, the request/answer
// exchange, the poller and the communication mode.
#include "bikebus/usart_lock_handle.h"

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
#include "serial/message_ids.h"
#include "ble/usart_mcu_handle.h"
#include "cellular/lte_handle.h"
#include "gnss/gps_handle.h"
#include "power/lpm_handle.h"
#include "service/iotsdk_main.h"
#include "support/nuvix_common.h"
#include "support/nuvix_string.h"

namespace {

constexpr size_t kRecvFifoSize = 2048;
constexpr unsigned kByteWaitMs = 2000;     // reader: the silence that ends a partial frame
constexpr unsigned kHandlerWaitMs = 2000;  // handler: wake-up without a signal
constexpr unsigned kPollSpacingMs = 300;
constexpr unsigned kPollPausedS = 1;
constexpr int kModeAgeLimitS = 3600;
constexpr unsigned kExchangeShortMs = 100;
constexpr unsigned kReaderEndPollMs = 100;
constexpr int kDumpMax = 254;  // longer frames (firmware blocks) are not dumped

struct Link {
    std::atomic<int> fd{0};  // 0: closed
    std::atomic<int> lock_uart_task_status{0};
    std::atomic<bool> exit_lock_recv{false};
    std::atomic<bool> reader_running{false};
    std::atomic<unsigned> poller_generation{0};  // a poller runs while its generation is current
    std::atomic<frame_recv_cb_t> recv_cb{nullptr};
    bool initialised = false;

    // Reader to handler.
    std::array<uint8_t, kRecvFifoSize> gd32_uart_msg{};
    ring_fifo_t lock_com_fifo{};
    std::mutex buf_mutex;
    std::condition_variable usart_lock_buf_cond;
    bool buf_signalled = false;

    // The one exchange slot.
    std::mutex request_com_mutex;  // one exchange at a time; taken before lock_com_mutex
    ExchangeSlot request_com_slot;

    std::mutex lock_com_mutex;   // writes
    std::mutex lock_task_mutex;  // open and close
    std::mutex communication_mode_mutex;
    std::atomic<CommunicationMode> communication_mode_flag{CommunicationMode::NORMAL};
    int communication_mode_cnt = 0;  // only the supervision thread touches it
};
// Never destroyed: detached threads use it until the process ends.
Link& bus = *new Link;

// ---- polling schedule ---------------------------------------------------------------------------

struct PollEntry {
    NodeAddress dst;
    MsgId id{};  // none: an unused slot
};

constexpr PollEntry motor(MsgId id) { return {NodeAddress::MOTOR, id}; }
constexpr PollEntry bat1(MsgId id) { return {NodeAddress::BATTERY1, id}; }
constexpr PollEntry bat2(MsgId id) { return {NodeAddress::BATTERY2, id}; }
constexpr PollEntry bat3(MsgId id) { return {NodeAddress::BATTERY3, id}; }

// Each group's own requests; every group then sends the shared tail below.
constexpr std::array<std::array<PollEntry, 3>, 10> kPollGroups{{
    {motor(MsgId::ODOMETER), motor(MsgId::ERROR), motor(MsgId::SUPPORT_LEVEL)},
    {motor(MsgId::MOTOR_POWER), motor(MsgId::RIDER_POWER), motor(MsgId::RANGE)},
    {motor(MsgId::DISPLAY_STATUS), PollEntry{}, PollEntry{}},
    {bat1(MsgId::BATTERY_TEMPERATURE), bat1(MsgId::BATTERY_VOLTAGE), bat1(MsgId::BATTERY_CURRENT)},
    {bat1(MsgId::BATTERY_SOC), bat1(MsgId::BATTERY_REMAINING), bat1(MsgId::BATTERY_CHARGING)},
    {bat1(MsgId::ERROR), bat2(MsgId::BATTERY_SOC), bat2(MsgId::BATTERY_TEMPERATURE)},
    {bat2(MsgId::BATTERY_VOLTAGE), bat2(MsgId::BATTERY_CURRENT), bat2(MsgId::BATTERY_REMAINING)},
    {bat2(MsgId::BATTERY_CHARGING), bat2(MsgId::ERROR), bat3(MsgId::BATTERY_SOC)},
    {bat3(MsgId::BATTERY_TEMPERATURE), bat3(MsgId::BATTERY_VOLTAGE), bat3(MsgId::BATTERY_CURRENT)},
    {bat3(MsgId::BATTERY_REMAINING), bat3(MsgId::BATTERY_CHARGING), bat3(MsgId::ERROR)},
}};
constexpr std::array<PollEntry, 5> kPollTail{{
    {NodeAddress::BROADCAST, MsgId::LTE_SIGNAL},
    {NodeAddress::BROADCAST, MsgId::GPS_VALID},
    {NodeAddress::BROADCAST, MsgId::GPS_SIGNAL},
    motor(MsgId::MOTOR_LIGHT),
    motor(MsgId::MOTOR_LOCK),
}};

constexpr uint8_t poll_data_length(MsgId id) {
    switch (id) {
        case MsgId::LTE_SIGNAL:
            return 1;
        case MsgId::GPS_VALID:
        case MsgId::GPS_SIGNAL:
            return 2;
        default:
            return 0;
    }
}

constexpr PollRow make_row(const PollEntry& e) {
    return {kFrameStart, static_cast<uint8_t>(e.dst), static_cast<uint8_t>(NodeAddress::BOX),
            static_cast<uint8_t>(wire(e.id) & 0xFF), static_cast<uint8_t>(wire(e.id) >> 8), poll_data_length(e.id), 0, 0, 0,
            kFrameEnd};
}

constexpr std::array<PollRow, kPollRows> make_ebike_send() {
    std::array<PollRow, kPollRows> rows{};
    size_t n = 0;
    for (const auto& group : kPollGroups) {
        for (const auto& e : group)
            if (e.id != MsgId{}) rows[n++] = make_row(e);
        for (const auto& e : kPollTail) rows[n++] = make_row(e);
    }
    return rows;
}

}  // namespace

const std::array<PollRow, kPollRows> ebike_send = make_ebike_send();

namespace {

constexpr size_t count_rows() {
    size_t n = 0;
    for (const auto& group : kPollGroups)
        for (const auto& e : group) n += e.id != MsgId{} ? 1 : 0;
    return n + kPollGroups.size() * kPollTail.size();
}
static_assert(count_rows() == kPollRows, "the polling table has 78 rows");

// ---- port ---------------------------------------------------------------------------------------


void signal_handler_thread() {
    {
        std::lock_guard guard(bus.buf_mutex);
        bus.buf_signalled = true;
    }
    bus.usart_lock_buf_cond.notify_one();
}

void deliver_to_handler(std::span<const uint8_t> frame) {
    for (uint8_t b : frame) ring_fifo_push(&bus.lock_com_fifo, b);
    signal_handler_thread();
}

void lock_uart_recv_loop() {
    BusFrameAssembler assembler;
    for (;;) {
        uint8_t byte = 0;
        if (!read_frame_byte(bus.fd.load(), kByteWaitMs, byte)) {
            if (bus.exit_lock_recv.load()) break;
            assembler.discard();
            continue;
        }
        const auto frame = assembler.push(byte);
        if (frame.empty()) continue;
        if (!check_zirko_msg_valid(frame.data(), static_cast<int>(frame.size()))) continue;
        if (frame[kFrameDstOffset] == static_cast<uint8_t>(NodeAddress::APP))
            router_ble_data(frame.data(), static_cast<int>(frame.size()));
        else
            deliver_to_handler(frame);
    }
    bus.reader_running.store(false);
}

void lock_uart_handle_loop() {
    BusFrameAssembler assembler;  // persists across wake-ups: a frame may still be arriving
    for (;;) {
        {
            std::unique_lock lock(bus.buf_mutex);
            const auto wait = platform::clock::host_duration(std::chrono::milliseconds(kHandlerWaitMs));
            bus.usart_lock_buf_cond.wait_for(lock, wait, [] { return bus.buf_signalled; });
            bus.buf_signalled = false;
        }
        while (!ring_fifo_isEmpty(&bus.lock_com_fifo)) {
            uint8_t byte = 0;
            ring_fifo_pop(&bus.lock_com_fifo, &byte);
            const auto frame = assembler.push(byte);
            if (frame.empty()) continue;
            if (!check_zirko_msg_valid(frame.data(), static_cast<int>(frame.size()))) continue;
            if (auto cb = bus.recv_cb.load())
                cb(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()));
        }
    }
}

void start_reader() {
    bus.reader_running.store(true);
    std::thread(lock_uart_recv_loop).detach();
}

// ---- poller -------------------------------------------------------------------------------------

PollValues read_poll_values() {
    PollValues v{};
    get_lte_csq(&v.lte_csq);
    iot_gps_info gps;
    memset(&gps, 0xFF, sizeof gps);
    v.gps_valid = iot_get_gps_info(&gps) == 1;
    char lon_letter = 0, lat_letter = 0;
    uint32_t lon = 0, lat = 0, speed = 0, snr = 0, altitude = 0, course = 0;
    get_gps_list(&lon_letter, &lon, &lat_letter, &lat, &speed, &snr, &altitude, &course);
    v.gps_snr = static_cast<uint16_t>(snr);
    return v;
}

bool poller_current(unsigned generation) { return bus.poller_generation.load() == generation; }

void ebike_send_task(unsigned generation) {
    for (const PollRow& row : ebike_send) {
        if (!poller_current(generation)) return;
        if (get_communication_mode() != CommunicationMode::NORMAL) {
            platform::clock::sleep_s(kPollPausedS);
            return;
        }
        std::array<uint8_t, kPollFrameMax> frame{};
        // Only the three broadcasts carry data; the other rows need no readings.
        const PollValues values = row[kFrameLenOffset] != 0 ? read_poll_values() : PollValues{};
        const size_t n = build_poll_frame(row, values, frame);
        dev_send_to_GD32(frame.data(), static_cast<int>(n));
        platform::clock::sleep_ms(kPollSpacingMs);
    }
}

void communication_with_gd32_loop(unsigned generation) {
    mlog(LOG_DEBUG, "communication_with_gd32_loop \r");
    while (poller_current(generation)) ebike_send_task(generation);
}

// ---- exchange -----------------------------------------------------------------------------------

int request_exchange(uint16_t id, const void* frame, int len, std::chrono::milliseconds wait, void* answer) {
    mlog(LOG_DEBUG, " request_gd_data ready send ");
    std::lock_guard exchange(bus.request_com_mutex);
    if (frame == nullptr || answer == nullptr) {
        mlog(LOG_ERROR, "%d/%s data is NULL.\n", __LINE__, __func__);
        return 0;
    }
    bus.request_com_slot.arm(id);
    int result = 0;
    if (write_data_to_GD(frame, len) < len) {
        mlog(LOG_ERROR, "%d/%s write_com data .\n", __LINE__, __func__);
    } else {
        std::array<uint8_t, kRequestAnswerSize> got{};
        const size_t n = bus.request_com_slot.wait(wait, got);
        if (n > 0)
            memcpy(answer, got.data(), n);
        else
            mlog(LOG_ERROR, "----%d/%s---wait cond faild----\n", __LINE__, __func__);
        result = static_cast<int>(n);
    }
    bus.request_com_slot.disarm();
    return result;
}

int write_frame(const char* title, const void* data, int len) {
    if (data == nullptr || len <= 0) return 0;
    if (len <= kDumpMax) dhex(title, data, len);
    std::lock_guard guard(bus.lock_com_mutex);
    const int fd = bus.fd.load();
    if (fd <= 0) return 0;
    tcflush(fd, TCIFLUSH);
    const ssize_t n = write(fd, data, static_cast<size_t>(len));
    return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace

size_t build_poll_frame(const PollRow& row, const PollValues& values, std::span<uint8_t, kPollFrameMax> out) {
    const uint16_t id = static_cast<uint16_t>(row[kFrameIdOffset] | (row[kFrameIdOffset + 1] << 8));
    std::array<uint8_t, 2> data{};
    size_t n = 0;
    switch (id) {
        case wire(MsgId::LTE_SIGNAL):
            data[0] = values.lte_csq;
            n = 1;
            break;
        case wire(MsgId::GPS_VALID):
            data[0] = values.gps_valid ? 1 : 0;
            n = 2;
            break;
        case wire(MsgId::GPS_SIGNAL):
            data[0] = static_cast<uint8_t>(values.gps_snr & 0xFF);
            data[1] = static_cast<uint8_t>(values.gps_snr >> 8);
            n = 2;
            break;
        default:
            break;
    }
    return build_bus_frame(row[kFrameDstOffset], row[kFrameSrcOffset], id, std::span(data).first(n), out);
}

// ---- link control -------------------------------------------------------------------------------

int init_lock_usart() {
    if (bus.initialised) return 1;
    bus.initialised = true;
    clear_battery_info_t();
    clear_mc_info_t();
    ring_fifo_init(&bus.lock_com_fifo, bus.gd32_uart_msg.data(), static_cast<uint32_t>(bus.gd32_uart_msg.size()));
    init_error_fifo();
    lock_open_com();
    bus.lock_uart_task_status.store(1);
    set_stolen_switch(1);
    set_communication_mode(CommunicationMode::NORMAL);
    std::thread(lock_uart_handle_loop).detach();
    start_reader();
    com_uart_read_thread_create();
    return 1;
}

int lock_open_com() {
    const int fd = open_frame_port(kLockUsartDevice);
    if (fd < 0) {
        mlog(LOG_ERROR, "start open com usart_lock_fd[%d][%s]---------------------- .\n", errno, strerror(errno));
        bus.fd.store(0);
        return 0;
    }
    bus.fd.store(fd);
    mlog(LOG_DEBUG, "open com success :%s.\n", kLockUsartDevice);
    return 1;
}

int lock_usart_CloseCom() {
    std::lock_guard guard(bus.lock_com_mutex);  // never under a write
    const int fd = bus.fd.exchange(0);
    if (fd > 0) close(fd);
    return 1;
}

int close_lock_uart_task() {
    std::lock_guard guard(bus.lock_task_mutex);
    if (bus.lock_uart_task_status.load() != 1) return 0;
    mlog(LOG_DEBUG, "close_lock_uart_task \r");
    bus.exit_lock_recv.store(true);
    bus.lock_uart_task_status.store(0);
    close_can_gpio();
    lock_usart_CloseCom();
    com_uart_read_thread_destroy();
    return 0;
}

int open_lock_uart_task() {
    std::lock_guard guard(bus.lock_task_mutex);
    if (bus.lock_uart_task_status.load() != 0) return 0;
    bus.lock_uart_task_status.store(1);
    mlog(LOG_DEBUG, "open_lock_uart_task \r");
    init_can_gpio();
    // The previous reader ends at its next empty wait; it must be gone before the new port opens,
    // or it would go on reading the new port and never see an empty wait.
    while (bus.reader_running.load()) platform::clock::sleep_ms(kReaderEndPollMs);
    lock_open_com();
    bus.exit_lock_recv.store(false);
    start_reader();
    return 0;
}

int com_uart_read_thread_create() {
    const unsigned generation = ++bus.poller_generation;
    std::thread(communication_with_gd32_loop, generation).detach();
    return 0;
}

int com_uart_read_thread_destroy() {
    ++bus.poller_generation;  // the running poller ends before its next row
    return 0;
}

// ---- sending and receiving ----------------------------------------------------------------------

int write_data_to_GD(const void* data, int len) { return write_frame("write_data_to_GD:", data, len); }
int write_data_to_lock(const void* data, int len) { return write_frame("write_data_to_lock req:", data, len); }

int opencpu_GD32_recv_register(frame_recv_cb_t cb) {
    bus.recv_cb.store(cb);
    return 0;
}

int request_lock_com(uint16_t id, const void* frame, int len, int timeout_s, void* answer) {
    return request_exchange(id, frame, len, std::chrono::seconds(timeout_s > 0 ? timeout_s : 0), answer);
}

int request_lock_ms_data(uint16_t id, const void* frame, int len, void* answer) {
    return request_exchange(id, frame, len, std::chrono::milliseconds(kExchangeShortMs), answer);
}

int request_com_awaits(uint16_t id) { return bus.request_com_slot.awaits(id) ? 1 : 0; }

int request_com_catch(uint16_t id, const void* frame, int len) {
    if (frame == nullptr || len <= 0) return 0;
    return bus.request_com_slot.store(id, {static_cast<const uint8_t*>(frame), static_cast<size_t>(len)}) ? 1 : 0;
}

// ---- exchange slot ------------------------------------------------------------------------------

void ExchangeSlot::arm(uint16_t id) {
    std::lock_guard guard(mutex_);
    tag_ = id;
    stored_ = false;
}

void ExchangeSlot::disarm() {
    std::lock_guard guard(mutex_);
    tag_ = 0;
    stored_ = false;
}

bool ExchangeSlot::awaits(uint16_t id) {
    std::lock_guard guard(mutex_);
    return id != 0 && tag_ == id;
}

bool ExchangeSlot::store(uint16_t id, std::span<const uint8_t> frame) {
    {
        std::lock_guard guard(mutex_);
        if (id == 0 || tag_ != id) return false;
        buf_.fill(0);
        std::copy_n(frame.begin(), std::min(frame.size(), buf_.size()), buf_.begin());
        stored_ = true;
    }
    cond_.notify_all();
    return true;
}

size_t ExchangeSlot::wait(std::chrono::milliseconds device_wait, std::span<uint8_t, kRequestAnswerSize> out) {
    std::unique_lock lock(mutex_);
    if (!cond_.wait_for(lock, platform::clock::host_duration(device_wait), [this] { return stored_; })) return 0;
    // Disarmed before copying, so no later frame can overwrite the answer.
    tag_ = 0;
    stored_ = false;
    const size_t n = (buf_[kFrameLenOffset] + kFrameOverhead) % 256;
    std::copy_n(buf_.begin(), n, out.begin());
    return n;
}

// ---- communication mode -------------------------------------------------------------------------

CommunicationMode get_communication_mode() { return bus.communication_mode_flag.load(); }

void set_communication_mode(CommunicationMode mode) {
    std::lock_guard guard(bus.communication_mode_mutex);
    bus.communication_mode_flag.store(mode);
}

void check_communication_mode() {
    if (get_communication_mode() == CommunicationMode::NORMAL) {
        bus.communication_mode_cnt = 0;
        return;
    }
    if (++bus.communication_mode_cnt >= kModeAgeLimitS) {
        set_communication_mode(CommunicationMode::NORMAL);
        bus.communication_mode_cnt = 0;
    }
}
