// The GD32 serial link: an instance of the shared frame line (port, reader, FIFO, handler thread,
// exchange) behind the link's named entry points, the poller and the communication mode.
#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_link.h"
#include "bikebus/usart_lock_handle_state.h"
#include "bikebus/bike_hooks.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "serial/frame_line.h"
#include "serial/message_ids.h"
#include "cellular/lte_handle.h"
#include "gnss/gps_handle.h"
#include "support/device_api.h"
#include "support/nuvix_common.h"
#include "support/nuvix_string.h"
#include "support/service_thread.h"

namespace {

using namespace std::chrono_literals;

// Spacing bounds how fresh a polled value can be: 78 rows at 300 ms make a full pass last at least
// 23.4 s, so a request that stands in the table once repeats no faster than that.
constexpr unsigned kPollSpacingMs = 300;
constexpr unsigned kPollPausedS = 1;
// Counted in calls of check_communication_mode(), not read from a clock, so it is an hour only
// while that function is called once a second.
constexpr int kModeAgeLimitS = 3600;
constexpr unsigned kExchangeShortMs = 100;
constexpr int kDumpMax = 254;  // longer frames (firmware blocks) are not dumped

// Frames for the phone app go from the reader straight to the relay, never to the handler table.
bool to_phone_app(std::span<const uint8_t> frame) {
    if (frame_dst(frame) != NodeAddress::APP) return false;
    // The frame counts as taken whatever the relay does with it: with no hook installed the
    // default does nothing, and true still keeps the frame from the handler table.
    bike_bus_hooks().relay_to_phone(frame.data(), static_cast<int>(frame.size()));
    return true;
}

constexpr FrameLineConfig kBusLine{
    .box_path = kLockUsartDevice,
    .reader_name = "bus-reader",
    .handler_name = "bus-handler",
    .baud = 38400,
    .fifo_size = 2048,  // gd32_uart_msg: 2047 bytes usable
    .byte_wait = 2000ms,
    .handler_wait = 2000ms,
    .shortcut = to_phone_app,
};

// State shared by the entry points, the poller and the line's own threads. The poller's lifetime
// hangs on the generation and the port's on the task status, so the two can change separately.
struct Link {
    // The port, reader, FIFO (lock_com_fifo), handler, exchange slot (request_com_*) and the write
    // lock (lock_com_mutex) of the line.
    FrameLine line{kBusLine};
    // 1 while the link counts as open, 0 once closed. Open acts only on 0 and close only on 1,
    // which makes a repeated call of either harmless to the port and the CAN line.
    std::atomic<int> lock_uart_task_status{0};
    std::atomic<unsigned> poller_generation{0};  // a poller runs while its generation is current
    // Set by the first init_lock_usart() and not cleared by a close, so reopening the link does
    // not repeat the start-up resets.
    bool initialised = false;

    std::mutex lock_task_mutex;  // open and close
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
// These five follow each of the ten groups, so they make up 50 of the 78 rows, and each comes
// round again after 6 to 8 rows, about 2 s, instead of once a pass.
constexpr std::array<PollEntry, 5> kPollTail{{
    {NodeAddress::BROADCAST, MsgId::LTE_SIGNAL},
    {NodeAddress::BROADCAST, MsgId::GPS_VALID},
    {NodeAddress::BROADCAST, MsgId::GPS_SIGNAL},
    motor(MsgId::MOTOR_LIGHT),
    motor(MsgId::MOTOR_LOCK),
}};

// Has to agree with the byte counts in build_poll_frame(). A non-zero length is also what makes
// the poller fetch modem and GPS readings, so a new data-carrying id left out here would be sent
// with default values.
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

// Id and length go low byte first: an id of 0x1234 is stored as 0x34, 0x12. The two bytes before
// the end mark hold the checksum's place and stay 0, because build_poll_frame() builds the real
// frame anew from the row's addresses and id.
constexpr PollRow make_row(const PollEntry& e) {
    return {kFrameStart, wire(e.dst), wire(NodeAddress::BOX),
            static_cast<uint8_t>(wire(e.id) & 0xFF), static_cast<uint8_t>(wire(e.id) >> 8), poll_data_length(e.id), 0, 0, 0,
            kFrameEnd};
}

// Flattens the schedule in sending order: a group's used slots, then the tail, ten times over.
// Nothing here checks n against kPollRows; the static_assert on count_rows() does, since too few
// entries would leave all-zero rows at the end and too many would run past the array.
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

// Counts by the same rule as make_ebike_send(): 28 used group slots (nine groups of 3 and one of
// 1) plus 10 × 5 tail rows give 78. Change both functions together.
constexpr size_t count_rows() {
    size_t n = 0;
    for (const auto& group : kPollGroups)
        for (const auto& e : group) n += e.id != MsgId{} ? 1 : 0;
    return n + kPollGroups.size() * kPollTail.size();
}
static_assert(count_rows() == kPollRows, "the polling table has 78 rows");

// ---- poller -------------------------------------------------------------------------------------

PollValues read_poll_values() {
    PollValues v{};
    get_lte_csq(&v.lte_csq);
    iot_gps_info gps;
    memset(&gps, 0xFF, sizeof gps);
    // Only the return value matters; the position data in the struct is dropped.
    v.gps_valid = iot_get_gps_info(&gps) == 1;
    char lon_letter = 0, lat_letter = 0;
    // get_gps_list() takes all eight outputs, but only the signal value is used. Starting from 0
    // gives a defined reading if the call leaves it untouched.
    uint32_t lon = 0, lat = 0, speed = 0, snr = 0, altitude = 0, course = 0;
    get_gps_list(&lon_letter, &lon, &lat_letter, &lat, &speed, &snr, &altitude, &course);
    v.gps_snr = static_cast<uint16_t>(snr);
    return v;
}

bool poller_current(unsigned generation) { return bus.poller_generation.load() == generation; }

// One pass over the table. Generation and mode are checked before each row, so a stop or a mode
// change takes effect at the next row, not at the end of the pass.
void ebike_send_task(unsigned generation) {
    for (const PollRow& row : ebike_send) {
        if (!poller_current(generation)) return;
        if (get_communication_mode() != CommunicationMode::NORMAL) {
            // Without this sleep the calling loop would spin for as long as another mode lasts.
            // After the return polling starts again from the first row, not from where it stopped.
            platform::clock::sleep_s(kPollPausedS);
            return;
        }
        std::array<uint8_t, kPollFrameMax> frame{};
        // Only the three broadcasts carry data; the other rows need no readings.
        const PollValues values = row[kFrameLenOffset] != 0 ? read_poll_values() : PollValues{};
        const size_t n = build_poll_frame(row, values, frame);
        // The result is not looked at: a row that fails to go out is not repeated here, and its
        // turn comes again later in the schedule.
        dev_send_to_GD32(frame.data(), static_cast<int>(n));
        platform::clock::sleep_ms(kPollSpacingMs);
    }
}

void communication_with_gd32_loop(unsigned generation) {
    mlog(LOG_DEBUG, "communication_with_gd32_loop \r");
    while (poller_current(generation)) ebike_send_task(generation);
}

// ---- exchange -----------------------------------------------------------------------------------

int request_exchange(MsgId id, const void* frame, int len, std::chrono::milliseconds wait, void* answer) {
    mlog(LOG_DEBUG, " request_gd_data ready send ");
    if (frame == nullptr || answer == nullptr) {
        mlog(LOG_ERROR, "%d/%s data is NULL.\n", __LINE__, __func__);
        return 0;
    }
    std::array<uint8_t, kRequestAnswerSize> got{};
    size_t n = 0;
    // A partial write counts as not sent, so the exchange does not wait for an answer to a
    // truncated frame.
    const auto sent = [&] { return write_data_to_GD(frame, len) >= len; };
    switch (bus.line.exchange(id, sent, wait, got, n)) {
        case FrameLine::Exchange::ANSWERED:
            // The answer's size is not passed in, so the caller's buffer must have room for
            // kRequestAnswerSize bytes. In the other two outcomes it is left as it was.
            memcpy(answer, got.data(), n);
            break;
        case FrameLine::Exchange::NOT_SENT:
            mlog(LOG_ERROR, "%d/%s write_com data .\n", __LINE__, __func__);
            break;
        case FrameLine::Exchange::NO_ANSWER:
            mlog(LOG_ERROR, "----%d/%s---wait cond faild----\n", __LINE__, __func__);
            break;
    }
    return static_cast<int>(n);
}

// Returns 0 for a null or empty frame without touching the port. The length limit affects only the
// dump: a frame of 255 bytes is still written.
int write_frame(const char* title, const void* data, int len) {
    if (data == nullptr || len <= 0) return 0;
    if (len <= kDumpMax) dhex(title, data, len);
    return bus.line.write({static_cast<const uint8_t*>(data), static_cast<size_t>(len)});
}

}  // namespace

// Only the addresses and id are taken from the row; length and checksum are worked out afresh.
// LTE_SIGNAL becomes 11 bytes, the two GPS frames 12, and a plain request the bare 10 bytes of
// overhead.
size_t build_poll_frame(const PollRow& row, const PollValues& values, std::span<uint8_t, kPollFrameMax> out) {
    const MsgId id = frame_id(row);
    std::array<uint8_t, 2> data{};
    size_t n = 0;
    switch (id) {
        case MsgId::LTE_SIGNAL:
            data[0] = values.lte_csq;
            n = 1;
            break;
        case MsgId::GPS_VALID:
            data[0] = values.gps_valid ? 1 : 0;
            // Two bytes although only the first is set; the second is 0 from the array's
            // initialisation.
            n = 2;
            break;
        case MsgId::GPS_SIGNAL:
            // Low byte first, as elsewhere in the frame: 300 (0x012C) goes out as 0x2C, 0x01.
            data[0] = static_cast<uint8_t>(values.gps_snr & 0xFF);
            data[1] = static_cast<uint8_t>(values.gps_snr >> 8);
            n = 2;
            break;
        default:
            break;
    }
    return build_bus_frame(frame_dst(row), frame_src(row), id, std::span(data).first(n), out);
}

// ---- link control -------------------------------------------------------------------------------

int init_lock_usart() {
    // Later calls change nothing and also report 1.
    if (bus.initialised) return 1;
    bus.initialised = true;
    clear_battery_info_t();
    clear_mc_info_t();
    init_error_fifo();
    lock_open_com();
    bus.lock_uart_task_status.store(1);
    set_stolen_switch(1);
    // Has to come before the poller starts, which sends nothing in any other mode.
    set_communication_mode(CommunicationMode::NORMAL);
    // The handler starts before the reader, so frames have a consumer from the first one on; the
    // poller comes last, when its answers can be received.
    bus.line.start_handler();
    bus.line.start_reader();
    com_uart_read_thread_create();
    return 1;
}

int lock_open_com() {
    if (!bus.line.port().open()) {
        // Logged before the close below, which could overwrite errno.
        mlog(LOG_ERROR, "start open com usart_lock_fd[%d][%s]---------------------- .\n", errno, strerror(errno));
        bus.line.port().close();
        return 0;
    }
    mlog(LOG_DEBUG, "open com success :%s.\n", kLockUsartDevice);
    return 1;
}

int lock_usart_CloseCom() {
    bus.line.port().close();  // once the reader and any writer have let go of the descriptor
    return 1;
}

// The reader is stopped before the port it reads from is closed. The result is 0 whether or not
// there was anything to close, so callers cannot tell the two apart.
int close_lock_uart_task() {
    std::lock_guard guard(bus.lock_task_mutex);
    if (bus.lock_uart_task_status.load() != 1) return 0;
    mlog(LOG_DEBUG, "close_lock_uart_task \r");
    bus.line.stop_reader();  // exit_lock_recv
    bus.lock_uart_task_status.store(0);
    bike_bus_hooks().close_can_line();
    lock_usart_CloseCom();
    com_uart_read_thread_destroy();
    return 0;
}

int open_lock_uart_task() {
    std::lock_guard guard(bus.lock_task_mutex);
    if (bus.lock_uart_task_status.load() != 0) return 0;
    bus.lock_uart_task_status.store(1);
    mlog(LOG_DEBUG, "open_lock_uart_task \r");
    // The transceiver line is taken before the port opens, and the port opens before a reader
    // starts on it.
    bike_bus_hooks().open_can_line();
    lock_open_com();
    bus.line.start_reader();  // once the previous reader has ended
    return 0;
}

int com_uart_read_thread_create() {
    // The new number retires any older poller: with generation 1 running, a second call makes it
    // 2, and the first thread ends at its next check. The thread keeps its own number by value to
    // compare with.
    const unsigned generation = ++bus.poller_generation;
    start_detached_service_thread("bus-poller", [generation] { communication_with_gd32_loop(generation); });
    return 0;
}

int com_uart_read_thread_destroy() {
    // Does not wait for the thread, which may still be sending or sleeping on return. No poller
    // carries the new number; the next create moves on to another.
    ++bus.poller_generation;  // the running poller ends before its next row
    return 0;
}

// ---- sending and receiving ----------------------------------------------------------------------

int write_data_to_GD(const void* data, int len) { return write_frame("write_data_to_GD:", data, len); }
int write_data_to_lock(const void* data, int len) { return write_frame("write_data_to_lock req:", data, len); }

int opencpu_GD32_recv_register(frame_recv_cb_t cb) {
    bus.line.set_receiver(cb);
    return 0;
}

int request_lock_com(MsgId id, const void* frame, int len, int timeout_s, void* answer) {
    // A negative timeout is treated as 0.
    return request_exchange(id, frame, len, std::chrono::seconds(timeout_s > 0 ? timeout_s : 0), answer);
}

int request_lock_ms_data(MsgId id, const void* frame, int len, void* answer) {
    return request_exchange(id, frame, len, std::chrono::milliseconds(kExchangeShortMs), answer);
}

int request_com_awaits(MsgId id) { return bus.line.slot().awaits(id) ? 1 : 0; }

int request_com_catch(MsgId id, const void* frame, int len) {
    if (frame == nullptr || len <= 0) return 0;
    // Hands a received frame to the thread waiting in request_exchange(); 0 means the slot did not
    // take it.
    return bus.line.slot().store(id, {static_cast<const uint8_t*>(frame), static_cast<size_t>(len)}) ? 1 : 0;
}

// ---- communication mode -------------------------------------------------------------------------

void check_communication_mode() {
    if (get_communication_mode() == CommunicationMode::NORMAL) {
        // Only a return to NORMAL clears the count, so going from one special mode straight to
        // another does not buy a further hour.
        bus.communication_mode_cnt = 0;
        return;
    }
    // The 3600th call in a row that finds another mode restores NORMAL, so a mode nobody ends
    // cannot stop polling for good.
    if (++bus.communication_mode_cnt >= kModeAgeLimitS) {
        set_communication_mode(CommunicationMode::NORMAL);
        bus.communication_mode_cnt = 0;
    }
}

// ---- the reader's own routing, for driving the line stage by stage ----------------------------------

bool bike_bus_reader_shortcut(std::span<const uint8_t> frame) { return !frame.empty() && to_phone_app(frame); }
