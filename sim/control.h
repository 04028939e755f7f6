// The simulator's control channel: one line in, an answer out, over <root>/sim/ctl.sock. Most
// answers are one line beginning with "ok" or "error". A verb that works over time (a factory run)
// sends its first line at once, further lines as they come, and a last line beginning with "ok" or
// "error"; the server closes the connection after the last line, which decides `ctl`'s exit code.
// Verbs are dispatched through one table in control.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "event_loop.h"
#include "unique_fd.h"

namespace sim {

class Simulator;

std::string control_socket_path(const std::string& root);

// Splits the line into words and runs its verb; the answer has no line end.
std::string dispatch_control(Simulator& sim, std::string_view line);

// The rest of an answer that goes on after the verb's first line.
class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    virtual void line(std::string_view text) = 0;  // a further line, sent as it comes
    virtual void end(std::string_view last) = 0;   // the last line ("ok ..." or "error ..."); then nothing more
};

// Called by a verb while it runs: its answer goes on (the connection stays open after the first
// line). Outside a client's request (a direct dispatch) the lines go nowhere.
std::shared_ptr<AnswerStream> continue_answer();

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
    struct Client {
        UniqueFd fd;
        std::string in;            // bytes so far
        uint64_t id = 0;           // tells a later client on the same descriptor apart
        bool answered = false;     // the first line went out
        bool streaming = false;    // a verb goes on answering
        std::vector<std::string> held;  // lines of the stream before the first line went out
        bool ended = false;        // the stream's last line is among them or sent
    };
    class Stream;
    friend class Stream;

    void on_accept();
    void on_client(int fd);
    void close_client(int fd);
    // A line of the stream of client `id` on `fd`; `last` closes the connection after it.
    void stream_line(int fd, uint64_t id, std::string_view text, bool last);

    EventLoop& loop_;
    Dispatch dispatch_;
    UniqueFd listener_;
    std::string path_;
    std::map<int, Client> clients_;
    uint64_t next_id_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Every verb with its arguments and what it does, one a line.
std::string control_verbs_help();

// `velora-sim ctl`: sends the words as one line, prints the answer; 0 for "ok ..." answers. With
// `json` the answer is printed as bare JSON (the text after "ok ", or that text as a JSON string) and
// an error goes to stderr.
int control_client(const std::string& root, std::span<const std::string> words, bool json = false);

}  // namespace sim
