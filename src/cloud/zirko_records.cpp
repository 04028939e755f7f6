/*
 * Translates between the structs the cloud code works with and what travels over MQTT: topic
 * strings, and packed byte records sent as hex text. An answer goes struct, pack function,
 * record_to_hex, with make_topic giving its address; a request comes back through hex_to_record
 * and the unpack functions. Multi-byte integers go through Writer and Reader, which fix the order
 * as little-endian whatever the CPU. The pack functions return the bytes written, and those that
 * take a span return 0 when it is too small. The unpack functions return false for a record that
 * does not fit its layout, and the target struct may then be partly filled. No state is kept
 * between calls.
 */
#include "cloud/zirko_records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/byte_codec.h"
#include "support/nuvix_string.h"

namespace {

// ---- topic table ------------------------------------------------------------------------------------

struct TopicForm {
    TopicKind kind;
    std::string_view segment;    // the level after the IMEI
    std::string_view direction;  // "data", "request" or "response"
};

// One row per topic kind, used in both directions: make_topic looks up by kind, parse_topic by
// segment and direction. The direction word also decides whether a topic carries a request id:
// "data" topics do not, the others do.
constexpr std::array kTopicForms{
    TopicForm{TopicKind::TIDY_DATA, "tidy", "data"},
    TopicForm{TopicKind::EVT_DATA, "evt", "data"},
    TopicForm{TopicKind::BATTERY_DATA, "battery", "data"},
    TopicForm{TopicKind::CMD_REQUEST, "cmd", "request"},
    TopicForm{TopicKind::CMD_RESPONSE, "cmd", "response"},
    TopicForm{TopicKind::OTA_REQUEST, "ota", "request"},
    TopicForm{TopicKind::OTA_RESPONSE, "ota", "response"},
    TopicForm{TopicKind::EXTRA_DATA_REQUEST, "extra_data", "request"},
    TopicForm{TopicKind::EXTRA_DATA_RESPONSE, "extra_data", "response"},
    TopicForm{TopicKind::BATTERY_REQUEST, "battery", "request"},
    TopicForm{TopicKind::BATTERY_RESPONSE, "battery", "response"},
};

// Compares each pair of rows at compile time. find_form and parse_topic stop at the first matching
// row, so a repeated kind or a repeated segment and direction pair would leave the later row
// unreachable.
constexpr bool unique_topic_forms() {
    for (size_t i = 0; i < kTopicForms.size(); ++i)
        for (size_t j = i + 1; j < kTopicForms.size(); ++j)
            if (kTopicForms[i].kind == kTopicForms[j].kind ||
                (kTopicForms[i].segment == kTopicForms[j].segment && kTopicForms[i].direction == kTopicForms[j].direction))
                return false;
    return true;
}
static_assert(unique_topic_forms(), "topic kinds and forms must be unique");

// Gives nullptr for a kind without a row, such as TopicKind::NONE, and callers must check for it.
// The pointer refers to the static table and stays valid.
const TopicForm* find_form(TopicKind kind) {
    for (const auto& f : kTopicForms)
        if (f.kind == kind) return &f;
    return nullptr;
}

// First match wins, as the worker routes.
constexpr std::array<std::pair<std::string_view, TopicKind>, 4> kRoutes{{
    {"extra_data", TopicKind::EXTRA_DATA_REQUEST},
    {"battery", TopicKind::BATTERY_REQUEST},
    {"cmd", TopicKind::CMD_REQUEST},
    {"ota", TopicKind::OTA_REQUEST},
}};

// ---- little-endian writer and reader ----------------------------------------------------------------

class Writer {
public:
    // Appends fields at a running offset and has no bounds check of its own, so each pack function
    // compares the span with the full record size before its first write. The order of the calls
    // is the wire layout; swapping two calls moves fields.
    explicit Writer(std::span<uint8_t> out) : out_(out) {}
    void u8(uint8_t v) { out_[at_++] = v; }
    void u16(uint16_t v) {
        put_le16(&out_[at_], v);
        at_ += 2;
    }
    void u32(uint32_t v) {
        put_le32(&out_[at_], v);
        at_ += 4;
    }
    void bytes(std::span<const uint8_t> b) {
        std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ += b.size();
    }
    void text(std::span<const char> t) {
        for (char c : t) u8(static_cast<uint8_t>(c));
    }
    // Bytes written so far, which the pack functions return as the record length.
    int size() const { return static_cast<int>(at_); }

private:
    std::span<uint8_t> out_;
    size_t at_ = 0;
};

// Mirror of Writer: it takes fields off the front in call order and does not check bounds either.
// Callers test the input size first, and the calls must follow the same order as the matching pack
// function.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    uint8_t u8() { return in_[at_++]; }
    uint16_t u16() {
        const uint16_t v = get_le16(in_, at_);
        at_ += 2;
        return v;
    }
    uint32_t u32() {
        const uint32_t v = get_le32(in_, at_);
        at_ += 4;
        return v;
    }
    void bytes(std::span<uint8_t> out) {
        std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(at_), out.size(), out.begin());
        at_ += out.size();
    }
    void text(std::span<char> out) {
        for (char& c : out) c = static_cast<char>(u8());
    }
    // What is left after the fields read so far, as a view into the input and not a copy.
    std::span<const uint8_t> rest() const { return in_.subspan(at_); }

private:
    std::span<const uint8_t> in_;
    size_t at_ = 0;
};

// The size is tested first, so a short input gives false and the comparison cannot run past its
// end.
bool has_response_head(std::span<const uint8_t> in) {
    return in.size() >= kResponseHead.size() && std::equal(kResponseHead.begin(), kResponseHead.end(), in.begin());
}

// A character that is no hex digit counts as 0 in an ICCID.
int hex_digit(char c) { return std::max(hex_digit_value(c), 0); }

}  // namespace

// ---- topics ---------------------------------------------------------------------------------------------

int make_topic(TopicKind kind, const char* imei, const char* id, char* out, int outsize) {
    // The result is root, IMEI, segment, direction and id. No "/" is put between the root and the
    // IMEI, so the root must bring its own. IMEI 123 gives "123/battery/response/7" after the root
    // for a battery response with id 7, and "123/tidy/data/" for tidy data.
    const TopicForm* f = find_form(kind);
    if (!f || !imei || !out || outsize <= 0) return -1;
    const bool with_id = f->direction != "data";
    // The table's string views are printed with explicit lengths because a view does not promise a
    // terminating NUL. A null id prints as empty text.
    const int n = snprintf(out, static_cast<size_t>(outsize), "%s%s/%.*s/%.*s/%s", kTopicRoot, imei,
                           static_cast<int>(f->segment.size()), f->segment.data(), static_cast<int>(f->direction.size()),
                           f->direction.data(), with_id && id ? id : "");
    // snprintf returns the length the full text needs, so n >= outsize means it was cut. The
    // buffer then holds a cut topic that must not be used.
    return (n < 0 || n >= outsize) ? -1 : n;
}

std::string make_topic(TopicKind kind, std::string_view imei, std::string_view id) {
    const TopicForm* f = find_form(kind);
    if (!f) return {};
    std::string t = std::string(kTopicRoot) + std::string(imei) + "/" + std::string(f->segment) + "/" +
                    std::string(f->direction) + "/";
    // As in the buffer version, an id passed for a "data" topic is dropped and the topic ends in
    // "/". Here an unknown kind gives an empty string in place of -1.
    if (f->direction != "data") t += id;
    return t;
}

int make_evt_data_topic(const char* imei, char* out, int outsize) {
    return make_topic(TopicKind::EVT_DATA, imei, nullptr, out, outsize);
}

// Accepts exactly the shapes make_topic builds. The IMEI in the result is a view into the caller's
// text, so that text must outlive the result.
std::optional<ParsedTopic> parse_topic(std::string_view topic) {
    const std::string_view root = kTopicRoot;
    if (!topic.starts_with(root)) return std::nullopt;
    topic.remove_prefix(root.size());
    // Cuts the text before the next "/" into `level` and drops both from the topic. Without a
    // slash it fails, which is why the slash after the direction is required even when nothing
    // follows it.
    auto take_level = [&topic](std::string_view& level) {
        const size_t slash = topic.find('/');
        if (slash == std::string_view::npos) return false;
        level = topic.substr(0, slash);
        topic.remove_prefix(slash + 1);
        return true;
    };
    ParsedTopic p;
    std::string_view segment, direction;
    if (!take_level(p.imei) || p.imei.empty() || !take_level(segment) || !take_level(direction)) return std::nullopt;
    for (const auto& f : kTopicForms) {
        if (f.segment != segment || f.direction != direction) continue;
        // Only the id is left here. A "data" topic must have nothing left; a request or response
        // may have an empty id, but no further level. A failure can end the search at once because
        // no other row has the same segment and direction.
        if (f.direction == "data" ? !topic.empty() : topic.find('/') != std::string_view::npos) return std::nullopt;
        p.kind = f.kind;
        p.id = topic;
        return p;
    }
    return std::nullopt;
}

TopicKind route_request_topic(std::string_view topic) {
    // A plain substring search over the whole topic, not a parse, so the order of kRoutes decides
    // when several words occur: a topic containing both "battery" and "cmd" goes to
    // BATTERY_REQUEST. The direction level is not looked at.
    for (const auto& [word, kind] : kRoutes)
        if (topic.find(word) != std::string_view::npos) return kind;
    return TopicKind::NONE;
}

int get_request_id(const char* topic, char* out, int outsize) {
    if (!topic || !out || outsize <= 0) return -1;
    // The id is whatever follows the last slash. A topic ending in "/" gives an empty id and the
    // result 0, which differs from the -1 for failure.
    const char* slash = strrchr(topic, '/');
    if (!slash) return -1;
    const size_t len = strlen(slash + 1);
    // An id that is too long is refused, not cut, since a shortened id would no longer match the
    // request it answers. The >= leaves room for the NUL, which the copy of len + 1 bytes brings
    // along.
    if (len > static_cast<size_t>(kRequestIdMax) || len >= static_cast<size_t>(outsize)) return -1;
    memcpy(out, slash + 1, len + 1);
    return static_cast<int>(len);
}

// ---- payload encoding -------------------------------------------------------------------------------------

int record_to_hex(std::span<const uint8_t> record, char* out, int outsize) {
    // Two characters per byte plus the NUL: an 11-byte record needs 23 characters of space and
    // returns 22. A result of 0 means no buffer, too little room, or an empty record.
    const int n = static_cast<int>(record.size());
    if (!out || outsize < 2 * n + 1) return 0;
    const size_t chars = hex_encode_into(record, {out, static_cast<size_t>(outsize)});
    out[chars] = '\0';
    return static_cast<int>(chars);
}

std::string record_to_hex(std::span<const uint8_t> record) { return hex_encode(record); }

int hex_to_record(const char* text, int len, std::span<uint8_t> out) {
    // Half a byte cannot be decoded, so an odd length is refused, as is text that decodes to more
    // than `out` holds; 22 characters need 11 bytes. These early refusals leave `out` untouched.
    if (!text || len <= 0 || len % 2 != 0 || static_cast<size_t>(len / 2) > out.size()) return 0;
    const int n = at_chars_to_hex(text, out.data(), len);
    if (n == 0) std::fill(out.begin(), out.end(), 0);  // a bad digit may leave decoded bytes before it
    return n;
}

// ---- event ------------------------------------------------------------------------------------------------

int pack_event_record(const iot_event_record_t& r, uint8_t out[11]) {
    // 2 + 4 + 1 + 2 + 2 bytes make the 11 of the array parameter. The parameter is really a bare
    // pointer, so the caller must supply the full 11 bytes; nothing here can check it.
    Writer w(std::span<uint8_t>(out, kEventRecordSize));
    w.u16(r.head);
    w.u32(r.utc);
    w.u8(r.type);
    w.u16(r.value_len);
    w.u16(r.value);
    return w.size();
}

bool unpack_event_record(std::span<const uint8_t> in, iot_event_record_t& r) {
    // Fixed-size records must match their length exactly; a longer input is refused too, not read
    // as a prefix.
    if (in.size() != static_cast<size_t>(kEventRecordSize)) return false;
    Reader rd(in);
    r.head = rd.u16();
    r.utc = rd.u32();
    r.type = rd.u8();
    r.value_len = rd.u16();
    r.value = rd.u16();
    return true;
}

// ---- tidy data --------------------------------------------------------------------------------------------

int pack_tidy_record(const tidy_record_t& r, std::span<uint8_t> out) {
    if (out.size() < static_cast<size_t>(kTidyRecordSize)) return 0;
    Writer w(out);
    w.u8(kTidyHead);
    // The second byte tells the reader which of two position blocks follows. Both blocks take 4 +
    // 4 + 2 + 2 = 12 bytes, so csq is at offset 18 either way and the record size is constant. A
    // new field in one block needs its equal in the other.
    w.u8(r.has_fix ? kTidyWithFix : kTidyWithCell);
    w.u32(r.utc);
    if (r.has_fix) {
        // The cast keeps the two's complement bits, so a negative latitude survives: -1 travels as
        // FF FF FF FF and the reader's cast back to int32_t gives -1 again.
        w.u32(static_cast<uint32_t>(r.position.latitude));
        w.u32(static_cast<uint32_t>(r.position.longitude));
        w.u16(r.position.altitude);
        w.u16(r.position.snr_sum);
    } else {
        w.u32(r.cell.mcc);
        w.u32(r.cell.cell_id);
        w.u16(r.cell.tac);
        w.u16(r.cell.mnc);
    }
    w.u8(r.csq);
    w.u32(r.odo);
    w.u16(r.odorange);
    w.u16(static_cast<uint16_t>(r.iot_battery_pack_voltage));
    w.u8(r.status1);
    w.u16(r.fault_code1);
    w.u16(r.fault_code2);
    w.u16(r.tidy_interval);
    w.u8(r.network_standard);
    w.u16(r.mcc);
    w.u8(r.mnc);
    for (uint8_t s : r.soc) w.u8(s);
    w.u8(r.status2);
    return w.size();
}

bool unpack_tidy_record(std::span<const uint8_t> in, tidy_record_t& r) {
    if (in.size() != static_cast<size_t>(kTidyRecordSize) || in[0] != kTidyHead ||
        (in[1] != kTidyWithFix && in[1] != kTidyWithCell))
        return false;
    Reader rd(in.subspan(2));
    // Clears the struct first, so the position block that is not in this record holds its defaults
    // and not values from an earlier record.
    r = tidy_record_t{};
    r.has_fix = in[1] == kTidyWithFix;
    r.utc = rd.u32();
    if (r.has_fix) {
        r.position.latitude = static_cast<int32_t>(rd.u32());
        r.position.longitude = static_cast<int32_t>(rd.u32());
        r.position.altitude = rd.u16();
        r.position.snr_sum = rd.u16();
    } else {
        r.cell.mcc = rd.u32();
        r.cell.cell_id = rd.u32();
        r.cell.tac = rd.u16();
        r.cell.mnc = rd.u16();
    }
    r.csq = rd.u8();
    r.odo = rd.u32();
    r.odorange = rd.u16();
    r.iot_battery_pack_voltage = static_cast<int16_t>(rd.u16());
    r.status1 = rd.u8();
    r.fault_code1 = rd.u16();
    r.fault_code2 = rd.u16();
    r.tidy_interval = rd.u16();
    r.network_standard = rd.u8();
    r.mcc = rd.u16();
    r.mnc = rd.u8();
    for (uint8_t& s : r.soc) s = rd.u8();
    r.status2 = rd.u8();
    return true;
}

// ---- battery data -----------------------------------------------------------------------------------------

int pack_battery_data_record(const battery_data_record_t& r, std::span<uint8_t> out) {
    // The fields below add up to 2 + 4 + 1 + 6 * 2 = 19 bytes; a field added here must also go
    // into kBatteryDataSize and the unpack function.
    if (out.size() < static_cast<size_t>(kBatteryDataSize)) return 0;
    Writer w(out);
    w.u16(kRecordHead);
    w.u32(r.utc);
    w.u8(r.address);
    w.u16(r.capacity);
    w.u16(r.soc);
    w.u16(r.voltage);
    w.u16(static_cast<uint16_t>(r.current));
    w.u16(r.temperature);
    w.u16(r.report_interval);
    return w.size();
}

bool unpack_battery_data_record(std::span<const uint8_t> in, battery_data_record_t& r) {
    if (in.size() != static_cast<size_t>(kBatteryDataSize)) return false;
    Reader rd(in);
    // Consumes the head as well as checking it, so the time is read from the right offset.
    if (rd.u16() != kRecordHead) return false;
    r.utc = rd.u32();
    r.address = rd.u8();
    r.capacity = rd.u16();
    r.soc = rd.u16();
    r.voltage = rd.u16();
    r.current = static_cast<int16_t>(rd.u16());
    r.temperature = rd.u16();
    r.report_interval = rd.u16();
    return true;
}

// ---- requests ---------------------------------------------------------------------------------------------

int pack_request_header(const request_header_t& r, std::span<uint8_t> out) {
    if (out.size() < static_cast<size_t>(kRequestHeaderSize)) return 0;
    Writer w(out);
    w.u32(r.IoTVersion);
    w.u32(r.RequestSerial);
    return w.size();
}

bool unpack_request_header(std::span<const uint8_t> in, request_header_t& r) {
    // Only a minimum length is asked for, because these 8 bytes start longer requests too and the
    // rest belongs to the caller.
    if (in.size() < static_cast<size_t>(kRequestHeaderSize)) return false;
    Reader rd(in);
    r.IoTVersion = rd.u32();
    r.RequestSerial = rd.u32();
    return true;
}

int pack_cmd_request(const cmd_request_t& r, std::span<uint8_t> out) {
    // The length field has 16 bits, so a body over 65535 bytes is refused before the cast below
    // could cut its length.
    if (r.body.size() > 0xFFFF || out.size() < kCmdRequestHeaderSize + r.body.size()) return 0;
    Writer w(out);
    w.u32(r.IoTVersion);
    w.u32(r.RequestSerial);
    w.u8(r.TargetAddress);
    w.u16(r.CmdId);
    w.u16(static_cast<uint16_t>(r.body.size()));
    w.bytes(r.body);
    return w.size();
}

bool unpack_cmd_request(std::span<const uint8_t> in, cmd_request_t& r) {
    if (in.size() < static_cast<size_t>(kCmdRequestHeaderSize)) return false;
    Reader rd(in);
    r.IoTVersion = rd.u32();
    r.RequestSerial = rd.u32();
    r.TargetAddress = rd.u8();
    r.CmdId = rd.u16();
    r.dataValidLength = rd.u16();
    const auto rest = rd.rest();
    // The body is limited to what really arrived: a declared length of 10 with 4 bytes present
    // gives a 4-byte body, while dataValidLength still says 10. Bytes beyond the declared length
    // are ignored. The body is a view into `in` and lives only as long as that buffer.
    r.body = rest.first(std::min<size_t>(r.dataValidLength, rest.size()));
    return true;
}

// Targets 1 and 3 are the motor controller and the display, whose update tasks take a model. The
// pack and unpack functions below do not ask this; they go by whether a model byte is there.
bool ota_target_has_model(uint8_t target) { return target == 1 || target == 3; }

int pack_ota_request(const ota_request_t& r, std::span<uint8_t> out) {
    const size_t n = r.url.size();
    // The model is optional and adds one byte after the URL only when it is set.
    const size_t total = kOtaRequestHeaderSize + n + (r.model ? 1 : 0);
    if (n > static_cast<size_t>(kOtaUrlMax) || out.size() < total) return 0;
    Writer w(out);
    w.u32(r.IoTVersion);
    w.bytes(r.request_bytes);
    w.u8(r.TargetAddress);
    w.u16(static_cast<uint16_t>(n));
    // The URL travels back to front, last character first: "abc" is sent as "cba". Its length
    // field and the model byte after it are not affected.
    for (auto c = r.url.rbegin(); c != r.url.rend(); ++c) w.u8(static_cast<uint8_t>(*c));
    if (r.model) w.u8(*r.model);
    return w.size();
}

bool unpack_ota_request(std::span<const uint8_t> in, ota_request_t& r) {
    if (in.size() < static_cast<size_t>(kOtaRequestHeaderSize)) return false;
    Reader rd(in);
    r.IoTVersion = rd.u32();
    rd.bytes(r.request_bytes);
    r.TargetAddress = rd.u8();
    const uint16_t n = rd.u16();
    const auto rest = rd.rest();
    // Unlike a command body, a URL shorter than declared is refused, since a partial URL could not
    // be used. The header fields of `r` are already overwritten by then.
    if (rest.size() < n) return false;
    // Turns the URL round again. With "cba" and one model byte, rest has 4 bytes and n is 3, so
    // the reverse walk skips 4 - 3 = 1 byte, the model, and then reads "abc".
    r.url.assign(rest.rbegin() + static_cast<std::ptrdiff_t>(rest.size() - n), rest.rend());
    // Reset first, so a reused struct does not keep the model of an earlier request. The first
    // byte after the URL is the model; more bytes are ignored.
    r.model.reset();
    if (rest.size() > n) r.model = rest[n];
    return true;
}

// ---- responses --------------------------------------------------------------------------------------------

int pack_cmd_response(const cmd_response_t& r, std::span<uint8_t> out) {
    if (r.body.size() > 0xFFFF || out.size() < kCmdResponseHeaderSize + r.body.size()) return 0;
    Writer w(out);
    w.bytes(kResponseHead);
    w.u32(r.RequestSerial);
    w.u8(r.TargetAddress);
    w.u16(r.CmdId);
    w.u16(static_cast<uint16_t>(r.body.size()));
    w.bytes(r.body);
    return w.size();
}

bool unpack_cmd_response(std::span<const uint8_t> in, cmd_response_t& r) {
    if (in.size() < static_cast<size_t>(kCmdResponseHeaderSize) || !has_response_head(in)) return false;
    Reader rd(in.subspan(kResponseHead.size()));
    r.RequestSerial = rd.u32();
    r.TargetAddress = rd.u8();
    r.CmdId = rd.u16();
    const uint16_t m = rd.u16();
    // Stricter than the request side: the body must have exactly the declared length, so both cut
    // and overlong answers are refused. The body is again a view into `in`.
    if (rd.rest().size() != m) return false;
    r.body = rd.rest();
    return true;
}

int pack_ota_response(const ota_response_t& r, std::span<uint8_t> out) {
    if (out.size() < static_cast<size_t>(kOtaResponseSize)) return 0;
    Writer w(out);
    w.bytes(kResponseHead);
    // Copied as raw bytes, not as an integer, so they go out in the order in which they are
    // stored.
    w.bytes(r.request_bytes);
    w.u8(r.TargetAddress);
    w.u8(r.result);
    // A constant closing byte that fills the record to kOtaResponseSize; unpack_ota_response does
    // not look at it.
    w.u8(0);
    return w.size();
}

bool unpack_ota_response(std::span<const uint8_t> in, ota_response_t& r) {
    if (in.size() != static_cast<size_t>(kOtaResponseSize) || !has_response_head(in)) return false;
    Reader rd(in.subspan(kResponseHead.size()));
    rd.bytes(r.request_bytes);
    r.TargetAddress = rd.u8();
    r.result = rd.u8();
    return true;
}

// The motor-controller block travels in three pieces: bytes 47-54, 23-46 and 55-104.
namespace {
constexpr size_t kMcPieceA = 47, kMcPieceALen = 8;
constexpr size_t kMcPieceB = 23, kMcPieceBLen = 24;
constexpr size_t kMcPieceC = 55, kMcPieceCLen = 50;
// Ties the last piece to the end of the block: 55 + 50 = 105. The three pieces carry 8 + 24 + 50 =
// 82 bytes, so bytes 0 to 22 of the block are not sent.
static_assert(kMcPieceC + kMcPieceCLen == kMcInfoSize);
}  // namespace

int pack_extra_response(const extra_response_t& r, std::span<uint8_t> out) {
    if (out.size() < static_cast<size_t>(kExtraResponseSize)) return 0;
    const std::span<const uint8_t> mc(r.mc_info);
    Writer w(out);
    w.bytes(kResponseHead);
    w.u32(r.RequestSerial);
    w.u16(kExtraFollowing);
    w.bytes(mc.subspan(kMcPieceA, kMcPieceALen));
    w.bytes(r.iccid);
    w.bytes(mc.subspan(kMcPieceB, kMcPieceBLen));
    // The model text comes from the constant, so a value set in r.box_model has no effect on the
    // record; that field is filled only when unpacking.
    w.text(kBoxModel);
    w.bytes(r.display_info);
    w.bytes(mc.subspan(kMcPieceC, kMcPieceCLen));
    w.bytes(r.gd32_version);
    w.bytes(r.ble_version);
    w.text(r.order_number);
    w.text(r.backup_battery_model);
    w.u16(r.backup_battery_capacity);
    w.u8(r.lte_variant);
    w.u16(r.mcc);
    w.u8(r.mnc);
    return w.size();
}

bool unpack_extra_response(std::span<const uint8_t> in, extra_response_t& r) {
    if (in.size() != static_cast<size_t>(kExtraResponseSize) || !has_response_head(in)) return false;
    Reader rd(in.subspan(kResponseHead.size()));
    // Gives the parts of the struct that are not on the wire, such as the first 23 bytes of
    // mc_info, their defaults.
    r = extra_response_t{};
    r.RequestSerial = rd.u32();
    if (rd.u16() != kExtraFollowing) return false;
    const std::span<uint8_t> mc(r.mc_info);
    rd.bytes(mc.subspan(kMcPieceA, kMcPieceALen));
    rd.bytes(r.iccid);
    rd.bytes(mc.subspan(kMcPieceB, kMcPieceBLen));
    rd.text(r.box_model);
    rd.bytes(r.display_info);
    rd.bytes(mc.subspan(kMcPieceC, kMcPieceCLen));
    rd.bytes(r.gd32_version);
    rd.bytes(r.ble_version);
    rd.text(r.order_number);
    rd.text(r.backup_battery_model);
    r.backup_battery_capacity = rd.u16();
    r.lte_variant = rd.u8();
    r.mcc = rd.u16();
    r.mnc = rd.u8();
    return true;
}

void pack_iccid(std::string_view iccid, std::span<uint8_t, 10> out) {
    for (size_t i = 0; i < out.size(); ++i) {
        // Two digits per byte, first digit in the high half: "89" becomes 0x89. Missing digits
        // count as 0, so with 19 digits the last byte has its digit high and 0 low. Characters
        // after the 20th are ignored.
        const int hi = 2 * i < iccid.size() ? hex_digit(iccid[2 * i]) : 0;
        const int lo = 2 * i + 1 < iccid.size() ? hex_digit(iccid[2 * i + 1]) : 0;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
}

// Gives 20 characters for any input, so a 19-digit ICCID comes back with its filling 0 at the end.
std::string unpack_iccid(std::span<const uint8_t, 10> packed) { return record_to_hex(packed); }

int pack_battery_response(const battery_response_t& r, std::span<uint8_t> out) {
    if (out.size() < static_cast<size_t>(kBatteryResponseSize)) return 0;
    Writer w(out);
    w.u8(0x01);
    w.u8(0x00);
    w.u32(r.RequestSerial);
    w.u8(r.address);
    // The two head bytes, the serial and the address take 2 + 4 + 1 = 7 bytes, the same number
    // skipped in info. Each remaining info byte therefore keeps its offset, and info[7] lands in
    // out[7].
    w.bytes(std::span<const uint8_t>(r.info).subspan(7));
    return w.size();
}

bool unpack_battery_response(std::span<const uint8_t> in, battery_response_t& r) {
    if (in.size() != static_cast<size_t>(kBatteryResponseSize) || in[0] != 0x01 || in[1] != 0x00) return false;
    Reader rd(in.subspan(2));
    r.RequestSerial = rd.u32();
    r.address = rd.u8();
    // The first 7 bytes of info are not carried by the answer, so they are marked 0xFF, the value
    // that stands for no data.
    r.info.fill(0xFF);
    rd.bytes(std::span<uint8_t>(r.info).subspan(7));
    return true;
}

namespace {

// A field made only of 0xFF counts as absent. An empty span also gives true and so reads as
// absent.
bool all_ff(std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; });
}

std::optional<std::string> text_field(std::span<const uint8_t> b) {
    if (all_ff(b)) return std::nullopt;
    // Text ends at the first NUL or 0xFF, whichever pads the field: 41 42 FF FF gives "AB". A
    // field that starts with NUL is present but empty, which is not the same as absent.
    const auto end = std::find_if(b.begin(), b.end(), [](uint8_t v) { return v == 0 || v == 0xFF; });
    return std::string(b.begin(), end);
}

std::optional<std::array<uint8_t, 4>> bytes4_field(std::span<const uint8_t> b) {
    // A single 0xFF among the four bytes is kept as data; only a field full of them is absent. The
    // field must be at least 4 bytes long, and the bytes keep their wire order.
    if (all_ff(b)) return std::nullopt;
    std::array<uint8_t, 4> out{};
    std::copy_n(b.begin(), out.size(), out.begin());
    return out;
}

std::optional<uint16_t> u16_field(std::span<const uint8_t> b) {
    // FF FF means no value, so 65535 is never returned as a reading.
    if (all_ff(b)) return std::nullopt;
    return get_le16(b, 0);
}

}  // namespace

// Takes the whole answer block as sent, head included, not the info array alone. Each field is
// judged by itself, so one missing value does not hide the others.
battery_fields_t unpack_battery_fields(std::span<const uint8_t, kBatteryResponseSize> block) {
    const std::span<const uint8_t> b(block);
    auto at = [&](BatteryField f) { return field_of(b, battery_field(f)); };
    battery_fields_t r;
    r.manufacturer = text_field(at(BatteryField::MANUFACTURER));
    r.model = text_field(at(BatteryField::MODEL));
    r.manufacture_date = bytes4_field(at(BatteryField::MANUFACTURE_DATE));
    r.serial_number = text_field(at(BatteryField::SERIAL_NUMBER));
    r.protocol = bytes4_field(at(BatteryField::PROTOCOL));
    r.software_version = bytes4_field(at(BatteryField::SOFTWARE_VERSION));
    r.hardware_version = bytes4_field(at(BatteryField::HARDWARE_VERSION));
    // Health is a single byte read directly, so it needs its own test for 0xFF.
    if (!all_ff(at(BatteryField::HEALTH))) r.health = at(BatteryField::HEALTH)[0];
    r.full_capacity = u16_field(at(BatteryField::FULL_CAPACITY));
    r.remaining_capacity = u16_field(at(BatteryField::REMAINING_CAPACITY));
    r.cycle_count = u16_field(at(BatteryField::CYCLE_COUNT));
    r.last_charged = u16_field(at(BatteryField::LAST_CHARGED));
    r.state_of_charge = u16_field(at(BatteryField::STATE_OF_CHARGE));
    r.voltage = u16_field(at(BatteryField::VOLTAGE));
    // The absent test runs on the raw bits before the sign is applied: FE FF reads as 0xFFFE and
    // becomes -2.
    if (const auto c = u16_field(at(BatteryField::CURRENT))) r.current = static_cast<int16_t>(*c);
    r.temperature = u16_field(at(BatteryField::TEMPERATURE));
    return r;
}

// Splits the raw motor controller and display blocks into fields, with the same rule that a field
// full of 0xFF is absent. A part that did not answer and kept its 0xFF fill therefore shows up as
// missing fields, not as odd text or versions.
component_fields_t unpack_component_fields(const extra_response_t& r) {
    const std::span<const uint8_t> mc(r.mc_info);
    const std::span<const uint8_t> display(r.display_info);
    component_fields_t c;
    c.motor_serial_number = text_field(field_of(mc, kMcSerialNumber));
    c.motor_software_version = bytes4_field(field_of(mc, kMcSoftwareVersion));
    c.motor_boot_version = bytes4_field(field_of(mc, kMcBootVersion));
    c.motor_model = text_field(field_of(mc, kMcModel));
    c.motor_branch = text_field(field_of(mc, kMcBranch));
    c.display_software_version = bytes4_field(field_of(display, kDisplaySoftwareVersion));
    c.display_model = text_field(field_of(display, kDisplayModel));
    c.display_branch = text_field(field_of(display, kDisplayBranch));
    return c;
}
