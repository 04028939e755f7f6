// The process's console as a record socket: every write(2) to stdout arrives as one record, so a
// test sees how many writes a piece of code made and which of them came before a given moment.
// stdout is line-buffered, as in the service.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace velora_test {

class ConsoleWrites {
public:
    ConsoleWrites() {
        fflush(stdout);
        saved_ = dup(fileno(stdout));
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_.data()) != 0) return;
        const int big = 1 << 20;
        setsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(pair_[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        dup2(pair_[0], fileno(stdout));
        setvbuf(stdout, nullptr, _IOLBF, 0);  // as the service sets its console
    }
    ~ConsoleWrites() {
        fflush(stdout);
        dup2(saved_, fileno(stdout));
        close(saved_);
        for (int fd : pair_)
            if (fd >= 0) close(fd);
    }
    ConsoleWrites(const ConsoleWrites&) = delete;
    ConsoleWrites& operator=(const ConsoleWrites&) = delete;

    // The writes made since the last call, one string each (what stdio holds is not flushed).
    std::vector<std::string> take() {
        std::vector<std::string> out;
        std::array<char, 65536> buf{};
        for (;;) {
            const ssize_t n = recv(pair_[1], buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            out.emplace_back(buf.data(), static_cast<size_t>(n));
        }
        return out;
    }
    // Flushes stdio first.
    std::vector<std::string> take_all() {
        fflush(stdout);
        return take();
    }

private:
    int saved_ = -1;
    std::array<int, 2> pair_{-1, -1};
};

inline std::string joined(const std::vector<std::string>& writes) {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
}

}  // namespace velora_test
