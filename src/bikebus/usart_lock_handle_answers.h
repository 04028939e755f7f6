// The answers the bike-bus handlers and the phone-app router give alike: box values and settings.
// Each router passes its reply sink (where its answers go and the few ways its answers differ),
// looks a frame up here first and then in its own table.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "serial/bus_frame.h"
#include "serial/message_ids.h"
#include "support/device_api.h"

// One received frame.
// A text's bytes without its terminator.
inline std::span<const uint8_t> text_bytes(const char* s) { return {reinterpret_cast<const uint8_t*>(s), strlen(s)}; }

struct Msg {
    NodeAddress dst;
    NodeAddress src;
    MsgId id;
    uint16_t declared_length;
    std::span<const uint8_t> data;  // what the frame carries, whatever its length field says
    std::span<const uint8_t> raw;
};
// The frame's fields; nullopt when it is not one complete, valid frame.
std::optional<Msg> as_msg(std::span<const uint8_t> raw);
inline bool with_data(const Msg& m) { return !m.data.empty(); }

// Where a router's answers go and how they differ between the routers.
struct ReplySink {
    int (*send)(const void* frame, int len);
    // Box values answer data-less requests only (the bike bus); otherwise any request.
    bool queries_only;
    // Identity values the modem cannot give get no answer (the phone app); otherwise an empty text.
    bool identity_required;
    // The 0xF40A answer for a fix: unsigned with west and south as 0 (bike bus) or signed (phone app).
    void (*pack_position)(const iot_gps_info& fix, std::span<uint8_t, 8> out);
};

// The position record, when there is a usable fix.
std::optional<iot_gps_info> current_fix();

// An answer to `m`: destination its source, source its destination, its id, `data`.
void reply(const Msg& m, const ReplySink& sink, std::span<const uint8_t> data);
void reply_u16(const Msg& m, const ReplySink& sink, int value);
// The request's length field and its first two data bytes (0 where missing), in a 12-byte frame.
size_t build_two_byte_copy(const Msg& m, NodeAddress dst, NodeAddress src, std::span<uint8_t> out);
void reply_echo(const Msg& m, const ReplySink& sink);

// Stores the frame's data as a text setting of at most 63 characters; 1 stored, 0 refused. A NUL
// (which would cut the text short) or a line break (which would split the settings line) is
// refused before the store sees it.
int store_text_setting(const Msg& m, int (*setter)(const char*));

// Shared handlers: the bike bus answers the accelerometer as 0xF424, the phone app as 0xF40C.
int answer_accelerometer(const Msg& m, const ReplySink& sink);

// The ids the shared table answers, in its order; a router's own table must not repeat them.
inline constexpr std::array kSharedAnswerIds{
    MsgId::ICCID,           MsgId::GPS_SIGNAL,       MsgId::POSITION,       MsgId::LTE_SIGNAL,
    MsgId::MODULE_SN,       MsgId::BOX_SOFTWARE_VERSION, MsgId::LTE_NETWORK, MsgId::COMMUNICATION_MODE,
    MsgId::HARDWARE_MODEL,  MsgId::REPORT_INTERVAL,  MsgId::TIDY_INTERVAL,  MsgId::BATTERY_INTERVAL,
    MsgId::AUTO_LOCK,       MsgId::BACKUP_CAPACITY,  MsgId::BACKUP_BMS_MODEL,
};

// True when a router's own table of {id, handler} items leaves the shared ids to the shared table.
template <typename Table>
constexpr bool leaves_shared_ids(const Table& table) {
    for (const auto& item : table)
        for (MsgId shared : kSharedAnswerIds)
            if (item.id == shared) return false;
    return true;
}

// Runs the shared handler of m's id; false when the id has none, so the router's own table decides.
bool answer_shared(const Msg& m, const ReplySink& sink);
