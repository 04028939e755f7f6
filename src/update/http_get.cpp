#include "update/http_get.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/md5.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"
#include "support/unique_fd.h"

namespace {

constexpr std::string_view kContentLength = "Content-Length: ";
constexpr std::string_view kStatusPrefix = "HTTP/1.";
constexpr int kStatusOk = 200;  // a GET's image; 204, 206 and the other 2xx are not one
constexpr int64_t kCountMax = INT64_MAX / 10;  // the counter of the body bytes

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

// The offset behind the first blank line of `t` ("\n\n" or "\n\r\n"), looking at line feeds from
// `from` on; npos when there is none yet.
size_t header_end(std::string_view t, size_t from) {
    for (size_t at = t.find('\n', from); at != std::string_view::npos; at = t.find('\n', at + 1)) {
        if (at + 1 < t.size() && t[at + 1] == '\n') return at + 2;
        if (at + 2 < t.size() && t[at + 1] == '\r' && t[at + 2] == '\n') return at + 3;
    }
    return std::string_view::npos;
}

// The value of a Content-Length line (the text after "Content-Length: ", up to the line feed): a
// decimal number with blanks around it and nothing else; -1 otherwise or beyond kCountMax.
int64_t parse_length(std::string_view t) {
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i == t.size() || t[i] < '0' || t[i] > '9') return -1;
    int64_t v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        v = v * 10 + (t[i] - '0');
        if (v > kCountMax) return -1;
    }
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    return i == t.size() ? v : -1;  // "20000abc" is no length
}

}  // namespace

const char* http_fault_text(HttpFault fault) {
    switch (fault) {
        case HttpFault::NONE: return "none";
        case HttpFault::BAD_STATUS: return "status not 200";
        case HttpFault::NO_CONTENT_LENGTH: return "no Content-Length";
        case HttpFault::BAD_CONTENT_LENGTH: return "bad Content-Length";
        case HttpFault::TOO_SHORT: return "Content-Length too small";
        case HttpFault::TOO_LONG: return "Content-Length above the bound";
        case HttpFault::CONFLICTING_LENGTH: return "conflicting Content-Length";
        case HttpFault::HEADER_TOO_LONG: return "header too long";
    }
    return "?";
}

HttpResponseReader::Fed HttpResponseReader::fail(HttpFault f) {
    fault_ = f;
    head_.clear();
    head_.shrink_to_fit();
    return {{}, false, f};
}

HttpFault HttpResponseReader::judge_header(std::string_view header) {
    status_ = status_code(header);
    if (status_ != kStatusOk) return HttpFault::BAD_STATUS;
    bool seen = false;
    int64_t length = 0;
    for (size_t line = 0; line < header.size();) {
        size_t eol = header.find('\n', line);
        if (eol == std::string_view::npos) eol = header.size();
        const std::string_view text = header.substr(line, eol - line);
        line = eol + 1;
        if (!text.starts_with(kContentLength)) continue;
        const int64_t v = parse_length(text.substr(kContentLength.size()));
        if (v < 0) return HttpFault::BAD_CONTENT_LENGTH;
        // The same length twice is harmless; two lengths leave the body's end to a guess.
        if (seen && v != length) return HttpFault::CONFLICTING_LENGTH;
        seen = true;
        length = v;
    }
    if (!seen) return HttpFault::NO_CONTENT_LENGTH;
    if (length < min_bytes_) return HttpFault::TOO_SHORT;
    if (length > max_bytes_) return HttpFault::TOO_LONG;
    content_length_ = remaining_ = length;
    return HttpFault::NONE;
}

HttpResponseReader::Fed HttpResponseReader::feed(std::span<const uint8_t> chunk) {
    if (done_ || fault_ != HttpFault::NONE) return {{}, done_, fault_};
    if (!in_body_) {
        const std::string_view t = as_text(chunk);
        if (first_) {
            first_ = false;
            // Only a success is an image: an error page must never be stored as one. The status line
            // and the length's name come in the first read, as every server sends them.
            status_ = status_code(t);
            if (status_ != kStatusOk) return fail(HttpFault::BAD_STATUS);
            const size_t end = header_end(t, 0);
            const std::string_view head = end == std::string_view::npos ? t : t.substr(0, end);
            if (head.find(kContentLength) == std::string_view::npos) return fail(HttpFault::NO_CONTENT_LENGTH);
        }
        // A blank line cut by the previous read ends in this one: look again at its last two bytes.
        const size_t from = head_.size() < 2 ? 0 : head_.size() - 2;
        const size_t before = head_.size();
        head_.append(t.substr(0, std::min(t.size(), kHttpHeaderMax + 1 - std::min(before, kHttpHeaderMax + 1))));
        const size_t end = header_end(head_, from);
        if (end == std::string_view::npos) {
            if (head_.size() > kHttpHeaderMax) return fail(HttpFault::HEADER_TOO_LONG);
            return {};
        }
        if (const HttpFault f = judge_header(std::string_view(head_).substr(0, end)); f != HttpFault::NONE)
            return fail(f);
        head_.clear();
        head_.shrink_to_fit();
        // The body starts behind the blank line; bytes behind the body belong to nobody: never written.
        const size_t at = end - before;
        const size_t n = std::min(chunk.size() - at, static_cast<size_t>(remaining_));
        remaining_ -= static_cast<int64_t>(n);
        done_ = remaining_ == 0;
        in_body_ = !done_;
        return {chunk.subspan(at, n), done_, HttpFault::NONE};
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), remaining_));
    remaining_ -= static_cast<int64_t>(n);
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

constexpr size_t kFileBufferSize = 64 * 1024;

// The receive time-out of a blocking socket, in device milliseconds.
class ReceiveTimeout {
public:
    explicit ReceiveTimeout(int fd) : fd_(fd) {}
    // False when the socket refused it.
    bool set(unsigned device_ms) {
        if (device_ms == current_) return true;
        const int ms = host_ms(device_ms);
        const timeval tv{ms / 1000, (ms % 1000) * 1000};
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
        current_ = device_ms;
        return true;
    }

private:
    int fd_;
    unsigned current_ = 0;  // none yet
};

// One read of up to a chunk; -1 with EAGAIN when the time-out passed without data.
ssize_t recv_within(int fd, std::span<uint8_t> chunk) {
    ssize_t got;
    do {
        got = recv(fd, chunk.data(), chunk.size(), 0);
    } while (got < 0 && errno == EINTR);
    return got;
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

// The output file while it is written: deleted again unless the download completes.
class PartFile {
public:
    explicit PartFile(std::string path) : path_(std::move(path)) {
        unlink(path_.c_str());
        file_.reset(fopen(path_.c_str(), "wb"));
    }
    ~PartFile() {
        if (kept_) return;
        file_.reset();
        unlink(path_.c_str());
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    FILE* get() const { return file_.get(); }
    const std::string& path() const { return path_; }
    // Closes the file for good; false when its data could not be written.
    bool keep() {
        kept_ = fclose(file_.release()) == 0;
        return kept_;
    }

private:
    std::string path_;
    UniqueFile file_;
    bool kept_ = false;
};

// The body's MD5 and its file writes, on a thread of their own: the 512-byte reads fill one batch
// while the previous one is hashed and written, so the hash no longer waits between the reads. The
// bytes reach the hash and the file in the order they came.
class BodySink {
public:
    BodySink(FILE* file, psMd5_t& md5) : file_(file), md5_(md5) {
        worker_ = start_joinable_service_thread("http-body", [this] { run(); });
    }
    ~BodySink() {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    // False once a write has failed.
    bool add(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            const size_t n = std::min(bytes.size(), filling_->size() - filled_);
            memcpy(filling_->data() + filled_, bytes.data(), n);
            filled_ += n;
            bytes = bytes.subspan(n);
            if (filled_ == filling_->size() && !hand_over()) return false;
        }
        return true;
    }
    // Hands over what is left and waits until all of it is hashed and written; false on a failed write.
    bool finish() { return (filled_ == 0 || hand_over()) && wait_idle(); }

private:
    static constexpr size_t kBatch = 64 * 1024;
    using Batch = std::array<uint8_t, kBatch>;

    bool wait_idle() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return pending_ == 0; });
        return !failed_;
    }
    bool hand_over() {
        if (!wait_idle()) return false;
        {
            const std::lock_guard lock(mutex_);
            pending_ = filled_;
            std::swap(filling_, working_);
        }
        changed_.notify_all();
        filled_ = 0;
        return true;
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return pending_ != 0 || ending_; });
            if (pending_ == 0) return;
            const size_t n = pending_;
            const uint8_t* data = working_->data();
            lock.unlock();
            psMd5Update(&md5_, data, static_cast<uint32_t>(n));
            const bool ok = fwrite(data, 1, n, file_) == n;
            lock.lock();
            if (!ok) failed_ = true;
            pending_ = 0;
            changed_.notify_all();
        }
    }

    FILE* file_;
    psMd5_t& md5_;
    std::unique_ptr<Batch> a_ = std::make_unique<Batch>();
    std::unique_ptr<Batch> b_ = std::make_unique<Batch>();
    Batch* filling_ = a_.get();  // the reading thread's
    size_t filled_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    Batch* working_ = b_.get();  // the worker's while pending_ is not 0
    size_t pending_ = 0;
    bool failed_ = false;
    bool ending_ = false;
    std::thread worker_;  // last: started once the rest is in place
};

// True when the file system of `path` has room for `bytes` more.
bool room_for(const std::string& path, int64_t bytes) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct statvfs st {};
    if (statvfs(dir.c_str(), &st) != 0) return false;
    const unsigned __int128 free_bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    return free_bytes >= static_cast<unsigned __int128>(bytes);
}

}  // namespace

int http_get(const char* host, int port, const char* path, const char* file, uint8_t* digest, int64_t max_bytes,
             int64_t min_bytes) {
    if (!host || !path || !file) return 0;
    psMd5_t md5;
    psMd5Init(&md5);
    printf("%s download from http ://%s:%d%s save to %s\n", __func__, host, port, path, file);

    UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        mlog(LOG_ERROR, "---socket error!");
        return 0;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET;  // the socket is IPv4
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        mlog(LOG_ERROR, "%d:%s - getaddrinfo %s  failed\n", __LINE__, __func__, host);
        return 0;
    }
    std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
    sockaddr_in addr{};
    memcpy(&addr, found->ai_addr, std::min<size_t>(sizeof addr, found->ai_addrlen));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!connect_within(sock.get(), addr, host, port)) return 0;

    std::array<char, kHttpRequestSize> request{};
    const int request_len = build_http_request(host, path, request);
    printf("%s", request.data());
    if (request_len == 0 || send(sock.get(), request.data(), static_cast<size_t>(request_len), MSG_NOSIGNAL) != request_len) {
        mlog(LOG_ERROR, "%d:%s - send data to %s failed\n", __LINE__, __func__, host);
        return 0;
    }

    // The 512-byte reads go to the file in larger writes than stdio's default; the buffer outlives
    // the file.
    std::vector<char> file_buffer(kFileBufferSize);
    PartFile out(platform::target_path(file));
    if (!out.get()) {
        mlog(LOG_ERROR, "%d:%s - open %s failed\n", __LINE__, __func__, file);
        return 0;
    }
    setvbuf(out.get(), file_buffer.data(), _IOFBF, file_buffer.size());

    HttpResponseReader reader(max_bytes, min_bytes);
    BodySink body(out.get(), md5);
    const uint64_t start = platform::clock::monotonic_ms();
    uint64_t deadline = start + kHttpHeaderLimitMs;  // until the length is known
    std::array<uint8_t, kHttpChunkSize> chunk{};
    // The wait for data is the socket's receive time-out, set again only when it must shrink
    // (the deadline is near): one call per read instead of a poll and a read.
    ReceiveTimeout timeout(sock.get());
    for (int rt = 0;; ++rt) {
        const uint64_t now = platform::clock::monotonic_ms();
        if (reader.header_seen() && now >= deadline) {
            mlog(LOG_ERROR, "%d:%s - recv data from %s  deadline: %lld of %lld bytes in %llu ms\n", __LINE__, __func__,
                 host, static_cast<long long>(reader.content_length() - reader.remaining()),
                 static_cast<long long>(reader.content_length()), static_cast<unsigned long long>(now - start));
            return 0;
        }
        const unsigned wait = reader.header_seen()
                                  ? static_cast<unsigned>(std::min<uint64_t>(kHttpSilenceMs, deadline - now))
                                  : kHttpSilenceMs;
        chunk.fill(0);
        const ssize_t got = timeout.set(wait) ? recv_within(sock.get(), chunk) : -1;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (reader.header_seen() && platform::clock::monotonic_ms() >= deadline) continue;  // said above
            mlog(LOG_ERROR, "%d:%s - recv data from %s failed\n", __LINE__, __func__, host);
            return 0;
        }
        if (got <= 0) {
            mlog(LOG_ERROR, "%d:%s - recv data from %s  failed\n", __LINE__, __func__, host);
            return 0;
        }
        const bool in_header = !reader.header_seen();
        if (in_header) printf("%d:%s --rt:%d- socket read i:%d \n", __LINE__, __func__, rt, static_cast<int>(got));
        const auto fed = reader.feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(got)));
        if (fed.fault != HttpFault::NONE) {
            mlog(LOG_ERROR, "%d:%s - recv data from %s 4 failed: %s (status %d)\n", __LINE__, __func__, host,
                 http_fault_text(fed.fault), reader.status());
            return 0;
        }
        if (in_header && reader.header_seen()) {
            printf("%d:%s --Content-Length::%lld \n", __LINE__, __func__, static_cast<long long>(reader.content_length()));
            // Decided before the first body byte is stored: a file that cannot fit is never begun.
            if (!room_for(out.path(), reader.content_length())) {
                mlog(LOG_ERROR, "%d:%s - no room for %lld bytes of %s\n", __LINE__, __func__,
                     static_cast<long long>(reader.content_length()), file);
                return 0;
            }
            deadline = start + http_deadline_ms(reader.content_length());
        }
        if (!body.add(fed.body)) {
            mlog(LOG_ERROR, "%d:%s - write %s failed\n", __LINE__, __func__, file);
            return 0;
        }
        if (fed.done) {
            printf("%d:%s --rt:%d- \n", __LINE__, __func__, rt);
            break;
        }
        if (!reader.header_seen() && platform::clock::monotonic_ms() - start > kHttpHeaderLimitMs) {
            printf("%d:%s --rt:%d- \n", __LINE__, __func__, rt);
            mlog(LOG_ERROR, "%d:%s - recv data from %s  timeout\n", __LINE__, __func__, host);
            return 0;
        }
    }
    if (!body.finish() || !out.keep()) {
        mlog(LOG_ERROR, "%d:%s - write %s failed\n", __LINE__, __func__, file);
        return 0;
    }
    std::array<uint8_t, 16> sum{};
    psMd5Final(&md5, sum.data());
    if (digest) memcpy(digest, sum.data(), sum.size());
    printf("Download ok ...\n");
    return 1;
}
