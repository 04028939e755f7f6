/*
 * Turns records into a byte image with one checksummed frame each, and reads such an image back.
 * Encoding leaves out a record that breaks the limits, so decoding can take a breach of the same
 * limits as damage. The decoder walks the frames from the front and stops at the first one that
 * fails a check. Nothing here opens a file or keeps state between calls.
 */
#include "cloud/outbox_file.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "update/dfu/crc32.h"

namespace {

constexpr std::array<uint8_t, 4> kMagic{'V', 'O', 'B', 'X'};
constexpr uint8_t kVersion = 1;
constexpr size_t kBodyFixed = 10;  // sequence number, kind, topic length

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_le(std::span<const uint8_t> in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in[at + static_cast<size_t>(i)]) << (8 * i);
    return v;
}

bool known_kind(uint8_t k) {
    return k == static_cast<uint8_t>(OutboxKind::EVENT) || k == static_cast<uint8_t>(OutboxKind::TIDY) ||
           k == static_cast<uint8_t>(OutboxKind::BATTERY);
}

}  // namespace

// Counts without checking the limits: a 20-byte topic and a 100-byte payload take 6 + 10 + 120 =
// 136 bytes.
size_t outbox_frame_size(const OutboxRecord& r) {
    return kOutboxFrameHead + kBodyFixed + r.topic.size() + r.payload.size();
}

// The limits keep the length fields in range: a topic fits its one byte, and the largest body, 10
// + 127 + 2048 = 2185, fits 16 bits.
bool outbox_encodable(const OutboxRecord& r) {
    return !r.topic.empty() && r.topic.size() <= kOutboxTopicMax && r.payload.size() <= kOutboxPayloadMax &&
           known_kind(static_cast<uint8_t>(r.kind));
}

void outbox_append_frame(std::vector<uint8_t>& out, const OutboxRecord& r) {
    if (!outbox_encodable(r)) return;
    // The body is built apart because its length and CRC go in front of it.
    std::vector<uint8_t> body;
    body.reserve(kBodyFixed + r.topic.size() + r.payload.size());
    put_le(body, r.seq, 8);
    body.push_back(static_cast<uint8_t>(r.kind));
    body.push_back(static_cast<uint8_t>(r.topic.size()));
    body.insert(body.end(), r.topic.begin(), r.topic.end());
    body.insert(body.end(), r.payload.begin(), r.payload.end());
    put_le(out, body.size(), 2);
    put_le(out, crc32_compute(body), 4);
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<uint8_t> outbox_encode(std::span<const OutboxRecord> records) {
    std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
    out.push_back(kVersion);
    out.insert(out.end(), 3, 0);
    for (const OutboxRecord& r : records) outbox_append_frame(out, r);
    return out;
}

OutboxDecoded outbox_decode(std::span<const uint8_t> bytes) {
    OutboxDecoded d;
    // The size test must come first, as the others index into the header. Empty input is therefore
    // FOREIGN, while a bare header is WHOLE with no records.
    if (bytes.size() < kOutboxHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()) ||
        bytes[4] != kVersion || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) {
        d.result = OutboxLoad::FOREIGN;
        return d;
    }
    std::unordered_set<uint64_t> seen;
    size_t at = kOutboxHeaderSize;
    while (at < bytes.size()) {
        // `at` still marks the start of the failing frame, so its head counts as dropped too: 194
        // bytes with the failure at 144 give 50.
        const auto torn = [&] {
            d.result = OutboxLoad::TORN;
            d.dropped_bytes = bytes.size() - at;
            return d;
        };
        if (bytes.size() - at < kOutboxFrameHead) return torn();
        const size_t len = static_cast<size_t>(get_le(bytes, at, 2));
        const auto crc = static_cast<uint32_t>(get_le(bytes, at + 2, 4));
        // At least 10 bytes are needed for body[8] and body[9] to exist. Subtracting from the
        // size, which `at` never exceeds, cannot wrap.
        if (len < kBodyFixed || bytes.size() - at - kOutboxFrameHead < len) return torn();
        const std::span<const uint8_t> body = bytes.subspan(at + kOutboxFrameHead, len);
        if (crc32_compute(body) != crc) return torn();
        OutboxRecord r;
        r.seq = get_le(body, 0, 8);
        const uint8_t kind = body[8];
        const size_t topic_len = body[9];
        // The topic must be shown to fit before its length is subtracted, or the payload length
        // would wrap.
        if (!known_kind(kind) || topic_len == 0 || topic_len > kOutboxTopicMax || kBodyFixed + topic_len > len ||
            len - kBodyFixed - topic_len > kOutboxPayloadMax || !seen.insert(r.seq).second)
            return torn();
        r.kind = static_cast<OutboxKind>(kind);
        r.topic.assign(reinterpret_cast<const char*>(body.data()) + kBodyFixed, topic_len);
        r.payload.assign(reinterpret_cast<const char*>(body.data()) + kBodyFixed + topic_len, len - kBodyFixed - topic_len);
        d.records.push_back(std::move(r));
        at += kOutboxFrameHead + len;
    }
    return d;
}
