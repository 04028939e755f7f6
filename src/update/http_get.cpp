#include "update/http_get.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "support/md5.h"
#include "support/nuvix_common.h"

namespace {

constexpr std::string_view kContentLength = "Content-Length: ";
constexpr std::string_view kStatusPrefix = "HTTP/1.";
constexpr long kCountMax = INT32_MAX;  // the counter of the body bytes

std::string_view as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// "HTTP/1.x NNN": the code, or 0 when the text does not start that way.
int status_code(std::string_view t) {
    if (t.size() < kStatusPrefix.size() + 5 || !t.starts_with(kStatusPrefix)) return 0;
    t.remove_prefix(kStatusPrefix.size());
    if (t[0] < '0' || t[0] > '9' || t[1] != ' ') return 0;
    int code = 0;
    for (size_t i = 2; i < 5; ++i) {
        if (t[i] < '0' || t[i] > '9') return 0;
        code = code * 10 + (t[i] - '0');
    }
    if (t.size() > 5 && t[5] != ' ' && t[5] != '\r' && t[5] != '\n') return 0;
    return code;
}

// The header end of this chunk: the offset behind "\n\n", else behind "\r\n\r\n"; npos when neither.
size_t header_end(std::string_view t) {
    if (size_t at = t.find("\n\n"); at != std::string_view::npos) return at + 2;
    if (size_t at = t.find("\r\n\r\n"); at != std::string_view::npos) return at + 4;
    return std::string_view::npos;
}

// The decimal value after "Content-Length: " (blanks before it skipped); -1 when there is no
// number or it is beyond kCountMax.
long parse_length(std::string_view t) {
    size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    if (i == t.size() || t[i] < '0' || t[i] > '9') return -1;
    long v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        v = v * 10 + (t[i] - '0');
        if (v > kCountMax) return -1;
    }
    return v;
}

}  // namespace

const char* http_fault_text(HttpFault fault) {
    switch (fault) {
        case HttpFault::NONE: return "none";
        case HttpFault::BAD_STATUS: return "status not 2xx";
        case HttpFault::NO_CONTENT_LENGTH: return "no Content-Length";
        case HttpFault::BAD_CONTENT_LENGTH: return "bad Content-Length";
        case HttpFault::TOO_SHORT: return "Content-Length too small";
        case HttpFault::TOO_LONG: return "Content-Length too large";
    }
    return "?";
}

HttpResponseReader::Fed HttpResponseReader::fail(HttpFault f) {
    fault_ = f;
    return {{}, false, f};
}

HttpResponseReader::Fed HttpResponseReader::feed(std::span<const uint8_t> chunk) {
    if (done_ || fault_ != HttpFault::NONE) return {{}, done_, fault_};
    if (!in_body_) {
        const std::string_view t = as_text(chunk);
        const size_t end = header_end(t);
        if (!length_seen_) {
            // Only a success is an image: an error page must never be stored as one.
            status_ = status_code(t);
            if (status_ < 200 || status_ > 299) return fail(HttpFault::BAD_STATUS);
            const std::string_view head = end == std::string_view::npos ? t : t.substr(0, end);
            const size_t at = head.find(kContentLength);
            if (at == std::string_view::npos) return fail(HttpFault::NO_CONTENT_LENGTH);
            const long length = parse_length(head.substr(at + kContentLength.size()));
            if (length < 0) return fail(HttpFault::BAD_CONTENT_LENGTH);
            if (length < min_length_) return fail(HttpFault::TOO_SHORT);
            if (length > max_length_) return fail(HttpFault::TOO_LONG);
            content_length_ = remaining_ = length;
            length_seen_ = true;
        }
        if (end == std::string_view::npos) return {};
        // Bytes behind the body belong to nobody: never written.
        const size_t n = std::min(chunk.size() - end, static_cast<size_t>(remaining_));
        remaining_ -= static_cast<long>(n);
        done_ = remaining_ == 0;
        in_body_ = !done_;
        return {chunk.subspan(end, n), done_, HttpFault::NONE};
    }
    const size_t n = std::min(chunk.size(), static_cast<size_t>(remaining_));
    remaining_ -= static_cast<long>(n);
    done_ = remaining_ == 0;
    if (done_) in_body_ = false;
    return {chunk.first(n), done_, HttpFault::NONE};
}

int build_http_request(std::string_view host, std::string_view path, std::span<char> out) {
    const int n = snprintf(out.data(), out.size(), "GET %.*s HTTP/1.1\nHost: %.*s\nContent-Type: application/x-www-form-urlencoded\n\n\n",
                           static_cast<int>(path.size()), path.data(), static_cast<int>(host.size()), host.data());
    return n > 0 && static_cast<size_t>(n) < out.size() ? n : 0;
}

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

int host_ms(unsigned device_ms) {
    using namespace std::chrono;
    const auto d = platform::clock::host_duration(milliseconds(device_ms));
    return static_cast<int>(std::max<long>(1, duration_cast<milliseconds>(d).count()));
}

// 1 once `fd` is ready for `events` within `device_ms`.
int wait_ready(int fd, short events, unsigned device_ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, host_ms(device_ms));
    } while (r < 0 && errno == EINTR);
    return r;
}

bool connect_within(int fd, const sockaddr_in& addr, const char* host, int port) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (r != 0 && errno != EINPROGRESS) {
        mlog(LOG_ERROR, "%d:%s - connect %s failed\n", __LINE__, __func__, host);
        return false;
    }
    printf("connect success\n");
    const int ready = wait_ready(fd, POLLOUT, kHttpConnectWaitMs);
    printf("connect select h:%d\n", ready);
    int err = 0;
    socklen_t len = sizeof err;
    if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        mlog(LOG_ERROR, "%d:%s - connect %s failed\n", __LINE__, __func__, host);
        return false;
    }
    fcntl(fd, F_SETFL, flags);
    printf("%s - connect %s:%d success\n", __func__, host, port);
    return true;
}

}  // namespace

namespace {

// The log lines keep the name of the download they always had.
constexpr const char* kLogName = "http_get";

int download(const char* host, int port, const char* path, const char* file, uint8_t* digest, long min_length,
             long max_length) {
    if (!host || !path || !file) return 0;
    psMd5_t md5;
    psMd5Init(&md5);
    printf("%s download from http ://%s:%d%s save to %s\n", kLogName, host, port, path, file);

    Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) {
        mlog(LOG_ERROR, "---socket error!");
        return 0;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET;  // the socket is IPv4
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        mlog(LOG_ERROR, "%d:%s - getaddrinfo %s  failed\n", __LINE__, kLogName, host);
        return 0;
    }
    std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
    sockaddr_in addr{};
    memcpy(&addr, found->ai_addr, std::min<size_t>(sizeof addr, found->ai_addrlen));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!connect_within(sock.fd, addr, host, port)) return 0;

    std::array<char, kHttpRequestSize> request{};
    const int request_len = build_http_request(host, path, request);
    printf("%s", request.data());
    if (request_len == 0 || send(sock.fd, request.data(), static_cast<size_t>(request_len), MSG_NOSIGNAL) != request_len) {
        mlog(LOG_ERROR, "%d:%s - send data to %s failed\n", __LINE__, kLogName, host);
        return 0;
    }

    const std::string out_path = platform::target_path(file);
    unlink(out_path.c_str());
    UniqueFile out(fopen(out_path.c_str(), "wb"));
    if (!out) {
        mlog(LOG_ERROR, "%d:%s - open %s failed\n", __LINE__, kLogName, file);
        return 0;
    }

    HttpResponseReader reader(min_length, max_length);
    const uint64_t start = platform::clock::monotonic_ms();
    std::array<uint8_t, kHttpChunkSize> chunk{};
    for (int rt = 0;; ++rt) {
        if (wait_ready(sock.fd, POLLIN, kHttpSilenceMs) <= 0) {
            mlog(LOG_ERROR, "%d:%s - recv data from %s failed\n", __LINE__, kLogName, host);
            return 0;
        }
        chunk.fill(0);
        const ssize_t got = recv(sock.fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) {
            mlog(LOG_ERROR, "%d:%s - recv data from %s  failed\n", __LINE__, kLogName, host);
            return 0;
        }
        const bool in_header = !reader.header_seen();
        if (in_header) printf("%d:%s --rt:%d- socket read i:%d \n", __LINE__, kLogName, rt, static_cast<int>(got));
        const auto fed = reader.feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(got)));
        if (fed.fault != HttpFault::NONE) {
            mlog(LOG_ERROR, "%d:%s - recv data from %s 4 failed: %s (status %d)\n", __LINE__, kLogName, host,
                 http_fault_text(fed.fault), reader.status());
            return 0;
        }
        if (in_header && reader.content_length() > 0 && rt == 0)
            printf("%d:%s --Content-Length::%ld \n", __LINE__, kLogName, reader.content_length());
        if (!fed.body.empty()) {
            psMd5Update(&md5, fed.body.data(), static_cast<uint32_t>(fed.body.size()));
            if (fwrite(fed.body.data(), 1, fed.body.size(), out.get()) != fed.body.size()) {
                mlog(LOG_ERROR, "%d:%s - write %s failed\n", __LINE__, kLogName, file);
                return 0;
            }
        }
        if (fed.done) {
            printf("%d:%s --rt:%d- \n", __LINE__, kLogName, rt);
            break;
        }
        if (!reader.header_seen() && platform::clock::monotonic_ms() - start > kHttpHeaderLimitMs) {
            printf("%d:%s --rt:%d- \n", __LINE__, kLogName, rt);
            mlog(LOG_ERROR, "%d:%s - recv data from %s  timeout\n", __LINE__, kLogName, host);
            return 0;
        }
    }
    if (fclose(out.release()) != 0) {
        mlog(LOG_ERROR, "%d:%s - write %s failed\n", __LINE__, kLogName, file);
        return 0;
    }
    std::array<uint8_t, 16> sum{};
    psMd5Final(&md5, sum.data());
    if (digest) memcpy(digest, sum.data(), sum.size());
    printf("Download ok ...\n");
    return 1;
}

}  // namespace

int http_get(const char* host, int port, const char* path, const char* file, uint8_t* digest) {
    return download(host, port, path, file, digest, kHttpMinContentLength, LONG_MAX);
}

int http_get_bounded(const char* host, int port, const char* path, const char* file, long min_length,
                     long max_length) {
    return download(host, port, path, file, nullptr, min_length, max_length);
}
