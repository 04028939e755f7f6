// HTTP servers on loopback for the downloader: the standard library's file server on a folder, and
// a scripted one that answers every connection with fixed bytes, for the responses a file server
// never gives (cut bodies, missing headers, silence).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "world.h"

namespace velora_test {

inline constexpr const char* kPython = "/usr/bin/python3";

// `python3 -m http.server` serving `dir` on 127.0.0.1 and a free port.
class FileServer {
public:
    explicit FileServer(const std::string& dir);
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>/<path>"
    Process& process() { return *process_; }

private:
    int port_ = 0;
    bool ready_ = false;
    std::optional<Process> process_;
};

// Answers every connection: reads the request up to its blank line, writes `pieces` one after
// another (a short pause between them so they arrive as separate reads), then closes, or keeps the
// connection open without a word until the server ends when `hold_open`.
class ScriptedServer {
public:
    ScriptedServer(std::vector<std::string> pieces, bool hold_open = false);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    std::vector<std::string> requests();  // what the clients sent, one entry per connection

private:
    void serve();

    std::vector<std::string> pieces_;
    bool hold_open_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A response head with the status line and Content-Length, ending in CR LF CR LF.
std::string http_head(int status, long content_length, const std::string& reason = "OK");
// `n` bytes of a repeating pattern that no header text contains.
std::string http_body(size_t n, uint8_t seed = 7);

}  // namespace velora_test
