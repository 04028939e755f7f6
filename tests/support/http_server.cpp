/*
 * Serves HTTP on loopback from Python's file server in a child process, or from a thread that
 * replays fixed pieces to each connection whatever it asked. That thread takes one connection at a
 * time and shares stop_ and, under mutex_, the recorded requests with the test. The last two
 * functions build heads and repeatable bodies to use as pieces.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velora_test {

FileServer::FileServer(const std::string& dir) : port_(free_port()) {
    process_.emplace(std::vector<std::string>{kPython, "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                                              "--directory", dir});
    ready_ = wait_for_port(port_, 10s);
}

std::string FileServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

ScriptedServer::ScriptedServer(std::vector<std::string> pieces, bool hold_open)
    : pieces_(std::move(pieces)), hold_open_(hold_open) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose a free one, which getsockname reads back. On failure port_
    // stays 0 and no thread starts.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    stop_ = true;
    // The thread must have ended before the socket it polls is closed.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

std::vector<std::string> ScriptedServer::requests() {
    std::lock_guard g(mutex_);
    return requests_;
}

void ScriptedServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string request;
        char buf[512];
        while (request.find("\n\n") == std::string::npos && request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            // After two silent seconds the request is recorded as far as it came, and the pieces
            // are still sent.
            if (poll(&q, 1, 2000) <= 0) break;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        {
            // Recorded before the answer goes out, so a test whose client has the response finds
            // the request listed.
            std::lock_guard g(mutex_);
            requests_.push_back(request);
        }
        for (size_t i = 0; i < pieces_.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(30ms);
            (void)!send(c, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
        }
        while (hold_open_ && !stop_) std::this_thread::sleep_for(20ms);
        close(c);
    }
}

std::string http_head(int status, long content_length, const std::string& reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nServer: scripted\r\nContent-Length: " +
           std::to_string(content_length) + "\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// The same n and seed give the same bytes, so a test can rebuild the body it expects. Seed 7
// starts with x = 3429651764, whose upper half 52332 % 26 = 20 gives 'u'.
std::string http_body(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
}

}  // namespace velora_test
