// The downloader's response path without a socket: the input is cut into reads (the first byte
// picks the read size, up to the receive buffer; the second a bound on the body) and fed to the
// response reader, whose header judgement and body accounting must hold whatever arrives.
#include <cstddef>
#include <cstdint>
#include <span>

#include "update/http_get.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t step = 1 + data[0] % kHttpChunkSize;
    // 0: the default bound; otherwise a bound of a few times the smallest image.
    const int64_t max_bytes = data[1] == 0 ? kHttpMaxBytesDefault : kHttpMinContentLength + int64_t{data[1]} * 64;
    std::span<const uint8_t> in(data + 2, size - 2);
    HttpResponseReader reader(max_bytes);
    int64_t body = 0;
    bool ended = false;
    while (!in.empty()) {
        const auto chunk = in.first(std::min(step, in.size()));
        in = in.subspan(chunk.size());
        const auto fed = reader.feed(chunk);
        // Nothing more once the response has ended; body bytes lie inside the read they came from and appear only while the response is good.
        if (!fed.body.empty() && (ended || fed.body.data() < chunk.data() ||
                                  fed.body.data() + fed.body.size() > chunk.data() + chunk.size()))
            __builtin_trap();
        body += static_cast<int64_t>(fed.body.size());
        if (fed.fault != HttpFault::NONE) {
            if (!fed.body.empty() || reader.header_seen() || body != 0) __builtin_trap();
            ended = true;
            continue;
        }
        if (reader.header_seen() && reader.status() != 200) __builtin_trap();
        if (reader.header_seen() &&
            (reader.content_length() < kHttpMinContentLength || reader.content_length() > max_bytes))
            __builtin_trap();
        if (body > reader.content_length() || reader.remaining() != reader.content_length() - body) __builtin_trap();
        if (fed.done && reader.remaining() != 0) __builtin_trap();
        ended = ended || fed.done || fed.fault != HttpFault::NONE;
    }
    return 0;
}
