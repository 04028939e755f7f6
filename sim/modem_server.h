// The simulated modem's services socket (<root>/sim/modem.sock): the box's modem layer connects once
// per service and sends requests in the modem link's lines; answers, serving-system indications and
// data-call events go back on the same connection.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "event_loop.h"
#include "gnss_source.h"
#include "modem/nx_link.h"
#include "unique_fd.h"

namespace sim {

class ModemModel;

class ModemServer {
public:
    ModemServer(EventLoop& loop, ModemModel& modem);
    ~ModemServer();
    ModemServer(const ModemServer&) = delete;
    ModemServer& operator=(const ModemServer&) = delete;

    // Binds the socket (a stale one is replaced; refused while another simulator answers on it).
    // Prints why on failure.
    bool listen(const std::string& path);
    size_t clients() const { return clients_.size(); }
    GnssSource& gnss() { return gnss_; }
    size_t navigating() const;  // clients whose location session runs

    // The answer to one request from connection `client`.
    nx::link::Message answer(int client, const nx::link::Message& request);

private:
    struct Client {
        UniqueFd fd;
        nx::link::LineSplitter lines;
        std::set<std::string, std::less<>> indications;
        std::string outbox;
        bool want_write = false;
        bool navigating = false;  // its location session has started
    };

    void on_accept();
    void on_ready(int id, uint32_t events);
    void drop(int id);
    void send(int id, const nx::link::Message& message);
    void flush(int id);
    void broadcast(std::string_view kind, const nx::link::Message& message);
    void serving_changed();

    EventLoop& loop_;
    ModemModel& modem_;
    UniqueFd listener_;
    std::string path_;
    int next_id_ = 1;
    std::map<int, Client> clients_;
    GnssSource gnss_;  // last: its sink sends to the clients
};

}  // namespace sim
