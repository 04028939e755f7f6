// The simulator's control channel: one line in, one line out, over <root>/sim/ctl.sock.
// Answers begin with "ok" or "error". Verbs are dispatched through one table in control.cpp.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "event_loop.h"
#include "unique_fd.h"

namespace sim {

class Simulator;

std::string control_socket_path(const std::string& root);

// Splits the line into words and runs its verb; the answer has no line end.
std::string dispatch_control(Simulator& sim, std::string_view line);

class ControlServer {
public:
    using Dispatch = std::function<std::string(std::string_view line)>;

    ControlServer(EventLoop& loop, Dispatch dispatch) : loop_(loop), dispatch_(std::move(dispatch)) {}
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds the socket; refuses when another simulator answers on it. Prints why on failure.
    bool listen(const std::string& path);

private:
    void on_accept();
    void on_client(int fd);

    EventLoop& loop_;
    Dispatch dispatch_;
    UniqueFd listener_;
    std::string path_;
    std::map<int, std::pair<UniqueFd, std::string>> clients_;  // fd -> (socket, bytes so far)
};

// Every verb with its arguments and what it does, one a line.
std::string control_verbs_help();

// `velora-sim ctl`: sends the words as one line, prints the answer; 0 for "ok ..." answers. With
// `json` the answer is printed as bare JSON (the text after "ok ", or that text as a JSON string) and
// an error goes to stderr.
int control_client(const std::string& root, std::span<const std::string> words, bool json = false);

}  // namespace sim
