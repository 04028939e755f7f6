// The box-value and settings answers both routers give, written once over a reply sink.
#include "bikebus/usart_lock_handle_answers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "bikebus/usart_lock_handle_msgs.h"
#include "support/low_power_status.h"
#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "support/nuvix_common.h"

namespace {

constexpr size_t kTextMax = 63;  // texts stored in settings
// A text shorter than this counts as no ICCID, but only for a sink with identity_required; the
// bike bus sends it as it is, even empty.
constexpr size_t kIccidMinLength = 5;
constexpr double kSensorScale = 10000.0;
constexpr size_t kFrameBufSize = kFrameMaxReceived + kFrameOverhead;

using FrameBuf = std::array<uint8_t, kFrameBufSize>;

int32_t scaled_sensor(float v) { return static_cast<int32_t>(std::lround(v * kSensorScale)); }

// A box value is answered when the sink answers this request at all.
bool answers(const Msg& m, const ReplySink& sink) { return !(sink.queries_only && with_data(m)); }

// ---- box values ---------------------------------------------------------------------------------

int answer_iccid(const Msg& m, const ReplySink& sink) {
    if (!answers(m, sink)) return 0;
    // Zero-filled, so the buffer reads as an empty text if the getter writes nothing into it.
    std::array<char, 64> iccid{};
    get_iccid(iccid.data());
    if (sink.identity_required && strnlen(iccid.data(), iccid.size()) < kIccidMinLength) return 0;
    reply(m, sink, text_bytes(iccid.data()));
    return 0;
}

int answer_gps_signal(const Msg& m, const ReplySink& sink) {
    if (!answers(m, sink)) return 0;
    // Stays 0 without a usable fix, and that 0 is sent as well, so the requester is not left
    // waiting.
    uint16_t snr = 0;
    if (const auto fix = current_fix())
        snr = static_cast<uint16_t>(fix->snr_sum);
    else
        mlog(LOG_DEBUG, "gps_info failed \r");
    mlog(LOG_DEBUG, "gps_signal   --  %d   --- \r\n", snr);
    reply_u16(m, sink, snr);
    return 0;
}

int answer_position(const Msg& m, const ReplySink& sink) {
    if (!answers(m, sink)) return 0;
    // Without a fix the eight bytes go out as zeros; with one, the sink's own packer decides how
    // west and south are written.
    std::array<uint8_t, 8> data{};
    if (const auto fix = current_fix()) sink.pack_position(*fix, data);
    reply(m, sink, data);
    return 0;
}

int answer_lte_signal(const Msg& m, const ReplySink& sink) {
    if (!answers(m, sink)) return 0;
    uint8_t csq = 0;
    get_lte_csq(&csq);
    mlog(LOG_DEBUG, "4g_signal   --  %d   --- \r\n", csq);
    const std::array<uint8_t, 1> data{csq};
    reply(m, sink, data);
    return 0;
}

int answer_module_sn(const Msg& m, const ReplySink& sink) {
    if (!answers(m, sink)) return 0;
    modem_info_t info{};
    get_modem_info(&info);
    // One byte longer than the modem's field, which may be filled to its end without a terminator.
    // strnlen bounds the copy and the spare zero byte ends the text for the log and for
    // text_bytes.
    std::array<char, sizeof info.sn + 1> sn{};
    memcpy(sn.data(), info.sn, strnlen(info.sn, sizeof info.sn));
    mlog(LOG_DEBUG, "SN_buf %s\r\n", sn.data());
    reply(m, sink, text_bytes(sn.data()));
    return 0;
}

int answer_software_version(const Msg& m, const ReplySink& sink) {
    if (answers(m, sink)) reply(m, sink, kBoxSoftwareVersion);
    return 0;
}

int answer_lte_network(const Msg& m, const ReplySink& sink) {
    if (!answers(m, sink)) return 0;
    int mcc = 0, mnc = 0, signal = 0;
    uint32_t cell_id = 0, tac = 0;
    get_lte_cellinfo(&mcc, &mnc, &cell_id, &tac, &signal);
    mlog(LOG_DEBUG, "cell_id   --  %d   --- \r\n", static_cast<int>(cell_id));
    mlog(LOG_DEBUG, "lac_id    --  %d   --- \r\n", static_cast<int>(tac));
    // Only the country and network codes are sent, low byte first: mcc 262 goes out as 06 01. The
    // cell id and area code are fetched for the log alone.
    std::array<uint8_t, 4> data{};
    put_le16(&data[0], static_cast<uint16_t>(mcc));
    put_le16(&data[2], static_cast<uint16_t>(mnc));
    reply(m, sink, data);
    return 0;
}

// These two answer any request, data or not.
int answer_communication_mode(const Msg& m, const ReplySink& sink) {
    const std::array<uint8_t, 2> data{static_cast<uint8_t>(get_communication_mode()), 0};
    reply(m, sink, data);
    return 0;
}

int answer_hardware_model(const Msg& m, const ReplySink& sink) {
    reply(m, sink, text_bytes(kBoxHardwareText));
    return 0;
}

// ---- settings -----------------------------------------------------------------------------------
// With data: store and echo; a value the store refuses is answered without data, so the sender
// can tell. No data: the current value.

// Two-byte settings written only when the value changes.
template <int (*Get)(), int (*Set)(int)>
int store_changed(const Msg& m, const ReplySink& sink) {
    // A one-byte value is neither stored nor answered. answer_shared drops the -1, so the sender
    // sees only silence.
    if (m.data.size() < 2) return -1;
    const int v = get_le16(m.data, 0);
    // The setter runs only when the value differs, and an unchanged value counts as success. With
    // 60 stored, a request for 60 is echoed without a write; a request for 90 calls Set(90), and
    // any result but 1 gives the empty answer.
    if (v != Get() && Set(v) != 1) {
        reply(m, sink, {});
        return 0;
    }
    reply_echo(m, sink);
    return 0;
}

// The getter and setter are template arguments, so every setting gets a plain function of its own
// that fits the table's handler pointer.
template <int (*Get)(), int (*Set)(int)>
int answer_changed_setting(const Msg& m, const ReplySink& sink) {
    if (!with_data(m)) {
        reply_u16(m, sink, Get());
        return 0;
    }
    return store_changed<Get, Set>(m, sink);
}

// In low power the fixed interval applies, whatever is stored.
int tidy_interval_in_force() {
    return low_power_on() ? kLowPowerReportIntervalS : get_tidyData_report_interval();
}

int answer_tidy_interval(const Msg& m, const ReplySink& sink) {
    if (!with_data(m)) {
        reply_u16(m, sink, tidy_interval_in_force());
        return 0;
    }
    // The new value is compared with the stored interval, not with the one in force. A write
    // during low power therefore changes the store, while a query still gives the fixed interval
    // until low power ends.
    return store_changed<get_tidyData_report_interval, set_tidyData_report_interval>(m, sink);
}

// Written whether or not it changes.
int answer_backup_capacity(const Msg& m, const ReplySink& sink) {
    if (!with_data(m)) {
        reply_u16(m, sink, get_backupbattery_capacity());
        return 0;
    }
    if (m.data.size() < 2) return -1;
    if (set_backupbattery_capacity(get_le16(m.data, 0)) == 1)
        reply_echo(m, sink);
    else
        reply(m, sink, {});
    return 0;
}

int answer_backup_bms_model(const Msg& m, const ReplySink& sink) {
    if (!with_data(m)) {
        std::array<char, kTextMax + 1> text{};
        get_backup_bms_model(text.data());
        reply(m, sink, text_bytes(text.data()));
        return 0;
    }
    // The whole text comes back on success, unlike the number settings, whose echo carries just
    // two data bytes.
    if (store_text_setting(m, set_backup_bms_model))
        reply(m, sink, m.data);
    else
        reply(m, sink, {});
    return 0;
}

// ---- the table ----------------------------------------------------------------------------------

struct AnswerItem {
    MsgId id;
    // The result goes unused in answer_shared; a handler tells the requester something only
    // through the sink.
    int (*handler)(const Msg&, const ReplySink&);
};

// The rows must stand in the order of kSharedAnswerIds in the header. A new row needs its id added
// there at the same place, or the build stops at the assertion below.
constexpr std::array kSharedAnswers{
    // box values
    AnswerItem{MsgId::ICCID, answer_iccid},
    AnswerItem{MsgId::GPS_SIGNAL, answer_gps_signal},
    AnswerItem{MsgId::POSITION, answer_position},
    AnswerItem{MsgId::LTE_SIGNAL, answer_lte_signal},
    AnswerItem{MsgId::MODULE_SN, answer_module_sn},
    AnswerItem{MsgId::BOX_SOFTWARE_VERSION, answer_software_version},
    AnswerItem{MsgId::LTE_NETWORK, answer_lte_network},
    AnswerItem{MsgId::COMMUNICATION_MODE, answer_communication_mode},
    AnswerItem{MsgId::HARDWARE_MODEL, answer_hardware_model},
    // settings
    AnswerItem{MsgId::REPORT_INTERVAL, answer_changed_setting<get_mqtt_report_interval, set_mqtt_report_interval>},
    AnswerItem{MsgId::TIDY_INTERVAL, answer_tidy_interval},
    AnswerItem{MsgId::BATTERY_INTERVAL,
               answer_changed_setting<get_battery_report_interval, set_battery_report_interval>},
    AnswerItem{MsgId::AUTO_LOCK, answer_changed_setting<get_auto_lock_status, set_auto_lock_status>},
    AnswerItem{MsgId::BACKUP_CAPACITY, answer_backup_capacity},
    AnswerItem{MsgId::BACKUP_BMS_MODEL, answer_backup_bms_model},
};

// find_shared returns the first match, so a second row with the same id would never run.
static_assert(ids_unique(kSharedAnswers), "message ids of the shared answers must be unique");

constexpr bool ids_published() {
    // The sizes are compared first because the loop indexes both arrays with one counter.
    if (kSharedAnswers.size() != kSharedAnswerIds.size()) return false;
    for (size_t i = 0; i < kSharedAnswers.size(); ++i)
        if (kSharedAnswers[i].id != kSharedAnswerIds[i]) return false;
    return true;
}
static_assert(ids_published(), "kSharedAnswerIds lists the shared table's ids in its order");

// Points into the constant table, so the result stays valid; null when no row has the id.
const AnswerItem* find_shared(MsgId id) {
    const auto item = std::find_if(kSharedAnswers.begin(), kSharedAnswers.end(),
                                   [id](const AnswerItem& a) { return a.id == id; });
    return item == kSharedAnswers.end() ? nullptr : &*item;
}

}  // namespace

// A Msg owns no bytes: its raw span is the caller's buffer, which has to outlive it.
std::optional<Msg> as_msg(std::span<const uint8_t> raw) {
    const auto view = parse_bus_frame(raw);
    if (!view) return std::nullopt;
    return Msg{view->dst, view->src, static_cast<MsgId>(view->id), view->declared_length, view->data, raw};
}

std::optional<iot_gps_info> current_fix() {
    iot_gps_info gps;
    // Filled with 0xFF beforehand, so a field the getter leaves alone does not pass for a
    // plausible zero. Only a return of 1 counts as a fix.
    memset(&gps, 0xFF, sizeof gps);
    if (iot_get_gps_info(&gps) != 1) return std::nullopt;
    return gps;
}

// The addresses are swapped, so the answer appears to come from whichever address the request was
// sent to. Nothing is sent when the frame cannot be built.
void reply(const Msg& m, const ReplySink& sink, std::span<const uint8_t> data) {
    FrameBuf out{};
    const size_t n = build_bus_frame(m.src, m.dst, m.id, data, out);
    if (n) sink.send(out.data(), static_cast<int>(n));
}

void reply_u16(const Msg& m, const ReplySink& sink, int value) {
    std::array<uint8_t, 2> data{};
    // Only the low 16 bits go out: 70000 would be sent as 4464.
    put_le16(data.data(), static_cast<uint16_t>(value));
    reply(m, sink, data);
}

size_t build_two_byte_copy(const Msg& m, NodeAddress dst, NodeAddress src, std::span<uint8_t> out) {
    std::array<uint8_t, 2> first{};
    // A one-byte request leaves the second byte 0, and the clamp keeps the copy inside the
    // request's data.
    std::copy_n(m.data.begin(), std::min<size_t>(m.data.size(), 2), first.begin());
    const size_t n = build_bus_frame(dst, src, m.id, first, out);
    if (n == 0) return 0;
    // The frame was built with a length of two. Putting the request's own length into it
    // invalidates the checksum, so the checksum must be computed again afterwards. In the 12-byte
    // frame it covers bytes 1 to 8 and is stored in bytes 9 and 10; the first and last bytes stay
    // outside it.
    put_le16(&out[kFrameLenOffset], m.declared_length);
    put_le16(&out[n - 3], crc16_ccitt(&out[1], static_cast<int>(n - 4)));
    return n;
}

void reply_echo(const Msg& m, const ReplySink& sink) {
    FrameBuf out{};
    const size_t n = build_two_byte_copy(m, m.src, m.dst, out);
    if (n) sink.send(out.data(), static_cast<int>(n));
}

int store_text_setting(const Msg& m, int (*setter)(const char*)) {
    const bool clean =
        std::none_of(m.data.begin(), m.data.end(), [](uint8_t c) { return c == 0 || c == '\r' || c == '\n'; });
    // Refused before the setter is called, so the setting keeps its old value.
    if (!clean) return 0;
    std::array<char, kTextMax + 1> text{};
    // At most 63 bytes are copied into 64, so the last one stays zero and ends the text: 70 bytes
    // are stored as their first 63.
    std::copy_n(m.data.begin(), std::min(m.data.size(), kTextMax), text.begin());
    return setter(text.data()) == 1 ? 1 : 0;
}

int answer_accelerometer(const Msg& m, const ReplySink& sink) {
    if (!answers(m, sink)) return 0;
    gsensor_info_t g{};
    // The return code and the fourth value are only logged. The record starts zeroed, so fields
    // the call leaves alone are sent as 0.
    const int ret = iot_get_gsensor_info(&g);
    mlog(LOG_DEBUG, "%d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n", __LINE__, ret, g.x, g.y, g.z, g.w);
    std::array<uint8_t, 12> data{};
    put_le32(&data[0], static_cast<uint32_t>(scaled_sensor(g.x)));
    put_le32(&data[4], static_cast<uint32_t>(scaled_sensor(g.y)));
    put_le32(&data[8], static_cast<uint32_t>(scaled_sensor(g.z)));
    reply(m, sink, data);
    return 0;
}

bool answer_shared(const Msg& m, const ReplySink& sink) {
    const AnswerItem* item = find_shared(m.id);
    if (item == nullptr) return false;
    item->handler(m, sink);
    // True even when the handler sent nothing, for instance for a box value asked with data on the
    // bus. The id belongs to the shared table, so the router must not look further.
    return true;
}
