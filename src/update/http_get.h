// The firmware downloader: one HTTP/1.1 GET over plain TCP into a file, the body length taken from
// "Content-Length: ". The response accounting (status line, header, body bytes) is a pure reader
// that the socket loop feeds chunk by chunk; tests and the fuzzer feed it bytes directly.
//
// Bounds of one download:
// - the body must be 200's, of at least kHttpMinContentLength and at most the caller's max_bytes
//   (kHttpMaxBytesDefault unless the job names its target's bound), and fit the free space of the
//   file system that takes the file; all of this is decided from the header, before any body byte
//   is stored;
// - 5 s for the connect, 2 s of silence at any point, 20 s until the header has ended, and, once the
//   length is known, an overall deadline of kHttpHeaderLimitMs + length / kHttpMinBytesPerS seconds
//   counted from the first read: a server that trickles a byte now and then cannot hold the job;
// - a refused or failed download leaves no file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr int kHttpChunkSize = 512;        // one read of the response
inline constexpr int kHttpRequestSize = 512;
inline constexpr long kHttpMinContentLength = 10240;  // anything smaller is not an image
inline constexpr unsigned kHttpConnectWaitMs = 5000;
inline constexpr unsigned kHttpSilenceMs = 2000;    // no data this long ends the download
inline constexpr unsigned kHttpHeaderLimitMs = 20000;
inline constexpr size_t kHttpHeaderMax = 8192;               // a longer header is no firmware server's
inline constexpr int64_t kHttpMaxBytesDefault = 64LL << 20;  // above every image a target of the box takes
inline constexpr int64_t kHttpMinBytesPerS = 4096;           // slower than this the deadline ends it

// The whole download's deadline in device ms for a body of `length` bytes, counted from the first read.
constexpr uint64_t http_deadline_ms(int64_t length) {
    return kHttpHeaderLimitMs + static_cast<uint64_t>(length < 0 ? 0 : length) * 1000u / kHttpMinBytesPerS;
}

// Why a response was given up. NONE while it goes on or once it is complete.
enum class HttpFault : uint8_t {
    NONE,
    BAD_STATUS,          // no "HTTP/1.x 200" status line at the start: a GET's image comes with 200 only
    NO_CONTENT_LENGTH,   // the first chunk, or the header, has no "Content-Length: "
    BAD_CONTENT_LENGTH,  // not a decimal number alone on its line, or beyond what a counter holds
    TOO_SHORT,           // Content-Length below kHttpMinContentLength (or the caller's lower floor)
    TOO_LONG,            // Content-Length above the caller's bound
    CONFLICTING_LENGTH,  // two Content-Length lines with different values
    HEADER_TOO_LONG,     // kHttpHeaderMax bytes without the header's end
};
const char* http_fault_text(HttpFault fault);

// Reads one response chunk by chunk. After each feed, `body` is the part of that chunk to store
// (a view into the chunk); `done` says the whole body is in, `fault` that the response is refused.
// The header may come in any number of reads: it ends at its first blank line, "\n\n" or "\r\n\r\n"
// (or a mix), wherever the reads cut it; the status and the length are judged on the whole header.
class HttpResponseReader {
public:
    // `min_bytes`: a small file beside an image (a signature) takes a lower floor than an image.
    explicit HttpResponseReader(int64_t max_bytes = kHttpMaxBytesDefault, int64_t min_bytes = kHttpMinContentLength)
        : max_bytes_(max_bytes), min_bytes_(min_bytes) {}

    struct Fed {
        std::span<const uint8_t> body;
        bool done = false;
        HttpFault fault = HttpFault::NONE;
    };
    Fed feed(std::span<const uint8_t> chunk);

    bool in_body() const { return in_body_; }
    bool header_seen() const { return in_body_ || done_; }
    int status() const { return status_; }       // 0 until the status line was read
    int64_t remaining() const { return remaining_; }  // body bytes still awaited
    int64_t content_length() const { return content_length_; }

private:
    Fed fail(HttpFault f);
    HttpFault judge_header(std::string_view header);

    int64_t max_bytes_;
    int64_t min_bytes_;
    bool first_ = true;
    bool in_body_ = false;
    bool done_ = false;
    HttpFault fault_ = HttpFault::NONE;
    int status_ = 0;
    int64_t content_length_ = 0;
    int64_t remaining_ = 0;
    std::string head_;  // the header bytes so far, until its end is found
};

// The request text ("GET <path> HTTP/1.1", Host, Content-Type, bare line feeds); returns its
// length, or 0 when it does not fit `out`.
int build_http_request(std::string_view host, std::string_view path, std::span<char> out);

// Downloads http://host:port<path> into `file` (a box path; an existing file is deleted first) and
// puts the MD5 of the body into `digest` (16 bytes, may be null). A body above `max_bytes`, or larger
// than the free space where `file` goes, is refused from its header. 1 when the whole body is
// written, 0 on any failure (the reason is logged; the file is deleted).
int http_get(const char* host, int port, const char* path, const char* file, uint8_t* digest,
             int64_t max_bytes = kHttpMaxBytesDefault, int64_t min_bytes = kHttpMinContentLength);
