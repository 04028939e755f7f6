// The firmware downloader: one HTTP/1.1 GET over plain TCP into a file, the body length taken from
// "Content-Length: ". The response accounting (status line, header, body bytes) is a pure reader
// that the socket loop feeds chunk by chunk; tests and the fuzzer feed it bytes directly.
#pragma once

#include <climits>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr int kHttpChunkSize = 512;        // one read of the response
inline constexpr int kHttpRequestSize = 512;
inline constexpr long kHttpMinContentLength = 10240;  // anything smaller is not an image
inline constexpr unsigned kHttpConnectWaitMs = 5000;
inline constexpr unsigned kHttpSilenceMs = 2000;    // no data this long ends the download
inline constexpr unsigned kHttpHeaderLimitMs = 20000;

// Why a response was given up. NONE while it goes on or once it is complete.
enum class HttpFault : uint8_t {
    NONE,
    BAD_STATUS,          // no "HTTP/1.x" status line with a 2xx code at the start
    NO_CONTENT_LENGTH,   // the first chunk has no "Content-Length: "
    BAD_CONTENT_LENGTH,  // not a decimal number, or beyond what a counter holds
    TOO_SHORT,           // Content-Length below kHttpMinContentLength (or the reader's own floor)
    TOO_LONG,            // Content-Length above the reader's ceiling
};
const char* http_fault_text(HttpFault fault);

// Reads one response chunk by chunk. After each feed, `body` is the part of that chunk to store
// (a view into the chunk); `done` says the whole body is in, `fault` that the response is refused.
class HttpResponseReader {
public:
    // The body lengths taken; an image takes the defaults.
    explicit HttpResponseReader(long min_length = kHttpMinContentLength, long max_length = LONG_MAX)
        : min_length_(min_length), max_length_(max_length) {}
    struct Fed {
        std::span<const uint8_t> body;
        bool done = false;
        HttpFault fault = HttpFault::NONE;
    };
    Fed feed(std::span<const uint8_t> chunk);

    bool in_body() const { return in_body_; }
    bool header_seen() const { return in_body_ || done_; }
    int status() const { return status_; }       // 0 until the status line was read
    long remaining() const { return remaining_; }  // body bytes still awaited
    long content_length() const { return content_length_; }

private:
    Fed fail(HttpFault f);

    long min_length_;
    long max_length_;
    bool length_seen_ = false;
    bool in_body_ = false;
    bool done_ = false;
    HttpFault fault_ = HttpFault::NONE;
    int status_ = 0;
    long content_length_ = 0;
    long remaining_ = 0;
};

// The request text ("GET <path> HTTP/1.1", Host, Content-Type, bare line feeds); returns its
// length, or 0 when it does not fit `out`.
int build_http_request(std::string_view host, std::string_view path, std::span<char> out);

// Downloads http://host:port<path> into `file` (a box path; an existing file is deleted first) and
// puts the MD5 of the body into `digest` (16 bytes, may be null). 1 when the whole body is written,
// 0 on any failure (the reason is logged; a partly written file stays).
int http_get(const char* host, int port, const char* path, const char* file, uint8_t* digest);
// The same for a small file beside an image (a signature): a body of `min_length` to `max_length`
// bytes is taken, any other length refused before a byte is stored.
int http_get_bounded(const char* host, int port, const char* path, const char* file, long min_length,
                     long max_length);
