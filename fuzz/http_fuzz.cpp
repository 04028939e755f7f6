// The downloader's response path without a socket: the input is cut into reads (the first byte
// picks the read size, up to the receive buffer) and fed to the response reader, whose body
// accounting must hold whatever arrives.
#include <cstddef>
#include <cstdint>
#include <span>

#include "update/http_get.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = 1 + data[0] % kHttpChunkSize;
    std::span<const uint8_t> in(data + 1, size - 1);
    HttpResponseReader reader;
    long body = 0;
    bool ended = false;
    while (!in.empty()) {
        const auto chunk = in.first(std::min(step, in.size()));
        in = in.subspan(chunk.size());
        const auto fed = reader.feed(chunk);
        // Nothing more once the response has ended; body bytes lie inside the read they came from and appear only while the response is good.
        if (!fed.body.empty() && (ended || fed.body.data() < chunk.data() ||
                                  fed.body.data() + fed.body.size() > chunk.data() + chunk.size()))
            __builtin_trap();
        body += static_cast<long>(fed.body.size());
        if (fed.fault != HttpFault::NONE) {
            if (!fed.body.empty() || reader.header_seen() || body != 0) __builtin_trap();
            ended = true;
            continue;
        }
        if (reader.header_seen() && (reader.status() < 200 || reader.status() > 299)) __builtin_trap();
        if (reader.header_seen() && reader.content_length() < kHttpMinContentLength) __builtin_trap();
        if (body > reader.content_length() || reader.remaining() != reader.content_length() - body) __builtin_trap();
        if (fed.done && reader.remaining() != 0) __builtin_trap();
        ended = ended || fed.done || fed.fault != HttpFault::NONE;
    }
    return 0;
}
