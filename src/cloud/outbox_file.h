// The outbox file: the records that wait for the broker, framed so that a damaged or torn file is
// told from a whole one. Pure: bytes in, records out.
//
//   header  "VOBX", version 1, three zero bytes
//   record  u16 body length, u32 CRC-32 of the body, body:
//           u64 sequence number, u8 kind, u8 topic length, topic, payload (the rest)
// Multi-byte fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class OutboxKind : uint8_t { EVENT = 1, TIDY = 2, BATTERY = 3 };

struct OutboxRecord {
    uint64_t seq = 0;
    OutboxKind kind = OutboxKind::EVENT;
    std::string topic;
    std::string payload;  // the hex text as it is published
    bool operator==(const OutboxRecord&) const = default;
};

inline constexpr size_t kOutboxHeaderSize = 8;
inline constexpr size_t kOutboxFrameHead = 6;  // length and CRC
inline constexpr size_t kOutboxTopicMax = 127;
inline constexpr size_t kOutboxPayloadMax = 2048;

enum class OutboxLoad : uint8_t {
    WHOLE,    // every byte is a record
    TORN,     // records, then a tail that is none (a write cut short): the records before it kept
    FOREIGN,  // not an outbox file, or one of another version
};

struct OutboxDecoded {
    OutboxLoad result = OutboxLoad::WHOLE;
    std::vector<OutboxRecord> records;
    size_t dropped_bytes = 0;  // of a torn tail
};

// The bytes a record takes in the file.
size_t outbox_frame_size(const OutboxRecord& r);
// False for a record the format cannot hold (a topic or payload too long).
bool outbox_encodable(const OutboxRecord& r);
// The whole file for these records; records that are not encodable are left out.
std::vector<uint8_t> outbox_encode(std::span<const OutboxRecord> records);
void outbox_append_frame(std::vector<uint8_t>& out, const OutboxRecord& r);
// A record whose sequence number repeats an earlier one is a damaged file's, and ends the records
// as a torn tail does.
OutboxDecoded outbox_decode(std::span<const uint8_t> bytes);
