// The few HTTP/1.1 requests the live view's server takes: a request line, its headers and a small
// body, judged before anything acts on them.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace velora_cloud {

// Counted up to the CRLF CRLF that ends the head, not including it.
inline constexpr size_t kHttpHeadMax = 8192;
inline constexpr size_t kHttpBodyMax = 4096;

struct HttpRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after '?', may be empty
    std::string host;
    std::string origin;
    std::string content_type;
    std::string body;
    // The head, its four-byte terminator and the body. With the terminator at 40 and a
    // Content-Length of 20, the body starts at 44 and this is 64.
    size_t consumed = 0;  // bytes of the input this request took
};

namespace http_detail {

inline std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: tolower on a negative char is undefined, and header bytes
    // above 0x7F would be negative where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Returns a view into the caller's text, so the result lives only as long as that text. Text of
// blanks alone gives an empty view.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

inline bool token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace http_detail

// 1: a whole request is in `in` (r.consumed tells how much); 0: more bytes are needed; -1: malformed
// or larger than the bounds, answer 400 and close.
inline int parse_http_request(std::string_view in, HttpRequest& r) {
    using namespace http_detail;
    const size_t end = in.find("\r\n\r\n");
    // Without a terminator the size decides between waiting and refusing, so a peer that never
    // ends its head cannot make the caller's buffer grow without bound.
    if (end == std::string_view::npos) return in.size() > kHttpHeadMax ? -1 : 0;
    if (end > kHttpHeadMax) return -1;
    std::string_view head = in.substr(0, end);
    const size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);

    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are accepted. In "GET /events?x=1 HTTP/1.1" they stand at 3 and 15, which
    // leaves the 11 characters of the target between them.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return -1;
    const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!token(method) || target.empty() || target.front() != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0")) return -1;
    if (std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= ' ' || c >= 0x7F; })) return -1;
    // Cleared only once the request line has passed. After 0 or -1 the fields may be stale or half
    // filled, so use them only after 1.
    r = HttpRequest{};
    r.method = std::string(method);
    const size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));

    size_t length = 0;
    bool have_length = false;
    while (!head.empty()) {
        const size_t e = head.find("\r\n");
        const std::string_view h = head.substr(0, e);
        head = e == std::string_view::npos ? std::string_view{} : head.substr(e + 2);
        const size_t colon = h.find(':');
        if (colon == 0 || colon == std::string_view::npos) return -1;
        const std::string name = lower(h.substr(0, colon));
        // Refuses a blank before the colon, and also a folded continuation line that holds a
        // colon, since its name would begin with a blank.
        if (name.find_first_of(" \t") != std::string::npos) return -1;
        const std::string_view value = trim(h.substr(colon + 1));
        if (name == "host") {
            if (!r.host.empty()) return -1;
            r.host = std::string(value);
        } else if (name == "origin") {
            r.origin = std::string(value);
        } else if (name == "content-type") {
            r.content_type = lower(value);
        } else if (name == "content-length") {
            if (have_length) return -1;
            // The whole value must be digits that fit a size_t: "12x" stops before the end, "-1"
            // does not parse, and an overflow sets ec.
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec != std::errc() || p != value.data() + value.size() || value.empty()) return -1;
            have_length = true;
        } else if (name == "transfer-encoding") {
            return -1;  // no chunked bodies here
        }
    }
    if (length > kHttpBodyMax) return -1;
    const size_t body_at = end + 4;
    // The subtraction cannot wrap, because the terminator was found and body_at is therefore at
    // most in.size(). The caller tries again with the same bytes and more appended.
    if (in.size() - body_at < length) return 0;
    r.body = std::string(in.substr(body_at, length));
    r.consumed = body_at + length;
    return 1;
}

}  // namespace velora_cloud
