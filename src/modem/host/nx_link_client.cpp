/*
 * Carries requests to the modem over a Unix stream socket and brings back answers and indications.
 * A request takes the next id, registers it in the connection's waiting map, writes its line and
 * sleeps until the reader thread files the answer under that id, the timeout runs out or the
 * connection closes. Indications go from the reader into a queue that a second thread empties into
 * the handler. The connection is made on the first request and made anew when a later request
 * finds it closed.
 */
#include "modem/nx_link_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "modem/platform/nx_log/src/nx_log.h"
#include "platform/platform.h"
#include "support/service_thread.h"

namespace nx {

// One connection to the modem: shared by the client and its threads, so whichever lets go last
// closes the socket.
struct Connection {
    explicit Connection(int socket_fd) : fd(socket_fd) {}
    ~Connection() { close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const int fd;
    // One line may take several send calls; without this lock, lines of concurrent requests could
    // mix on the stream.
    std::mutex write_mutex;

    std::mutex mutex;  // guards everything below
    std::condition_variable answered;
    std::condition_variable queued;
    uint32_t next_id = 1;
    std::map<uint32_t, std::optional<link::Message>> waiting;  // id -> answer once it came
    std::deque<link::Message> indications;
    bool closed = false;
};

namespace {

constexpr size_t kReadChunk = 4096;

int connect_modem() {
    const std::string path = platform::target_path(kModemSocketPath);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a write to a closed socket into an error return instead of a SIGPIPE, which
// by default ends the process. A partial send continues with the rest.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Sets the flag under the mutex and wakes both kinds of waiter, so pending requests give up at
// once instead of running out their timeout and the callback thread can finish.
void mark_closed(Connection& c) {
    std::lock_guard lock(c.mutex);
    c.closed = true;
    c.answered.notify_all();
    c.queued.notify_all();
}

// Runs until the peer closes or recv fails. The splitter keeps a partial line between reads, so a
// message may arrive in pieces; an unreadable line is logged and skipped without ending the
// connection.
void read_loop(std::shared_ptr<Connection> c) {
    link::LineSplitter lines;
    std::array<char, kReadChunk> buf{};
    for (;;) {
        ssize_t n = recv(c->fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
        while (std::optional<std::string> line = lines.next()) {
            std::optional<link::Message> m = link::decode(*line);
            if (!m) {
                nx_log(NX_LOG_ERROR, "modem link: unreadable line [%s]\n", line->c_str());
                continue;
            }
            std::lock_guard lock(c->mutex);
            if (m->kind == link::Kind::answer) {
                auto it = c->waiting.find(m->id);
                // An answer that comes after its request timed out finds no entry and is dropped.
                if (it != c->waiting.end()) {
                    it->second = std::move(*m);
                    c->answered.notify_all();
                }
            } else if (m->kind == link::Kind::indication) {
                c->indications.push_back(std::move(*m));
                c->queued.notify_one();
            }
        }
    }
    mark_closed(*c);
}

void callback_loop(std::shared_ptr<Connection> c, IndicationHandler handler) {
    for (;;) {
        link::Message m;
        {
            std::unique_lock lock(c->mutex);
            c->queued.wait(lock, [&] { return c->closed || !c->indications.empty(); });
            if (c->indications.empty()) return;  // closed and drained
            m = std::move(c->indications.front());
            c->indications.pop_front();
        }
        // Called without the mutex, so a slow handler holds up neither the reader nor other
        // requests on this connection.
        handler(m);
    }
}

std::optional<std::vector<std::string>> exchange(Connection& c, std::string_view name, std::vector<std::string> fields,
                                                 unsigned timeout_ms) {
    uint32_t id = 0;
    {
        std::lock_guard lock(c.mutex);
        if (c.closed) return std::nullopt;
        id = c.next_id++;
        // Registered before the line is sent: a quick answer would otherwise find no entry and be
        // lost.
        c.waiting.emplace(id, std::nullopt);
    }
    bool sent = false;
    {
        std::lock_guard lock(c.write_mutex);
        sent = send_all(c.fd, link::encode(link::request(id, name, std::move(fields))));
    }
    std::unique_lock lock(c.mutex);
    // The iterator stays valid through the wait, since inserting or erasing other ids in a
    // std::map leaves it alone.
    auto slot = c.waiting.find(id);
    if (sent)
        c.answered.wait_for(lock, platform::clock::host_duration(std::chrono::milliseconds(timeout_ms)),
                            [&] { return c.closed || slot->second.has_value(); });
    std::optional<link::Message> answer = std::move(slot->second);
    c.waiting.erase(slot);
    if (!answer) {
        nx_log(NX_LOG_ERROR, "modem link: no answer to %.*s\n", static_cast<int>(name.size()), name.data());
        return std::nullopt;
    }
    if (answer->name != link::kOk) {
        nx_log(NX_LOG_ERROR, "modem link: %.*s failed: %s\n", static_cast<int>(name.size()), name.data(),
               answer->fields.empty() ? "" : answer->fields.front().c_str());
        return std::nullopt;
    }
    return std::move(answer->fields);
}

}  // namespace

ServiceClient::ServiceClient(std::string_view service, int attempts, std::string_view indications,
                             IndicationHandler handler)
    : service_(service), attempts_(attempts), indications_(indications), handler_(handler) {}

ServiceClient::~ServiceClient() = default;

// Holds mutex_ through connecting, retries and sleeps, so concurrent callers wait and then share
// the one connection. With 3 attempts there are at most two sleeps; nullptr once all attempts have
// failed.
std::shared_ptr<Connection> ServiceClient::connection() {
    std::lock_guard lock(mutex_);
    if (connection_) {
        // This guard ends before the reset below, which may free the Connection and the mutex in
        // it.
        std::lock_guard state(connection_->mutex);
        if (!connection_->closed) return connection_;
    }
    connection_.reset();  // the modem went away: release the client, make a new one
    for (int attempt = 0; attempt < attempts_; ++attempt) {
        if (attempt > 0) platform::clock::sleep_s(1);
        int fd = connect_modem();
        if (fd < 0) {
            nx_log(NX_LOG_ERROR, "%s client: cannot reach the modem: %s\n", service_.c_str(), strerror(errno));
            continue;
        }
        auto c = std::make_shared<Connection>(fd);
        start_detached_service_thread(("modem-" + service_).c_str(), [c] { read_loop(c); });  // "modem-nas", ...
        if (!indications_.empty()) {
            // Uses exchange directly, because request() would lock mutex_ a second time.
            if (!exchange(*c, link::req::kIndicate, {indications_}, kRequestTimeoutMs)) {
                shutdown(fd, SHUT_RDWR);  // ends the reader
                continue;
            }
            if (handler_)
                start_detached_service_thread(("modem-" + service_ + "-cb").c_str(), [c, h = handler_] { callback_loop(c, h); });
        }
        connection_ = std::move(c);
        return connection_;
    }
    return nullptr;
}

std::optional<std::vector<std::string>> ServiceClient::request(std::string_view name, std::vector<std::string> fields,
                                                               unsigned timeout_ms) {
    std::shared_ptr<Connection> c = connection();
    if (!c) return std::nullopt;
    return exchange(*c, name, std::move(fields), timeout_ms);
}

}  // namespace nx
