// The outbox file loader: any bytes decode without a fault, the records it gives are whole and
// unique, and encoding them again and decoding gives them back.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "cloud/outbox_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const OutboxDecoded d = outbox_decode(std::span(data, size));
    if (d.result == OutboxLoad::FOREIGN && !d.records.empty()) abort();
    if (d.result != OutboxLoad::TORN && d.dropped_bytes != 0) abort();
    std::set<uint64_t> seqs;
    size_t bytes = kOutboxHeaderSize;
    for (const OutboxRecord& r : d.records) {
        if (!outbox_encodable(r) || !seqs.insert(r.seq).second) abort();
        bytes += outbox_frame_size(r);
    }
    if (d.result != OutboxLoad::FOREIGN && bytes + d.dropped_bytes != size) abort();
    const std::vector<uint8_t> again = outbox_encode(d.records);
    const OutboxDecoded back = outbox_decode(again);
    if (back.result != OutboxLoad::WHOLE || back.records != d.records) abort();
    return 0;
}
