// The host's stand-in for the modem stack's client libraries: one client per modem service, each its
// own connection to the modem on the unix socket "/sim/modem.sock" (under the sandbox root). Part of
// the host backend (modem/host/); a box build takes the module's own client libraries in its place.
//
// Requests are synchronous on the caller's thread. A reader thread per connection takes the answers;
// indications go through a queue to a callback thread of their own, so a handler may send requests of
// its own (on any client) without stalling the reader that must deliver their answers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modem/nx_link.h"

namespace nx {

inline constexpr const char* kModemSocketPath = "/sim/modem.sock";

// Device milliseconds a request waits for its answer.
inline constexpr unsigned kRequestTimeoutMs = 6000;
inline constexpr unsigned kSlowRequestTimeoutMs = 10000;  // device serial numbers and versions

using IndicationHandler = void (*)(const link::Message& indication);

struct Connection;

class ServiceClient {
public:
    // `attempts` connections are tried on first use, one second apart. With `indications` set, the
    // connection asks for that kind and hands each one to `handler` on its callback thread.
    ServiceClient(std::string_view service, int attempts, std::string_view indications = {},
                  IndicationHandler handler = nullptr);
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    // The fields of an "ok" answer; nullopt when there is no modem, no answer in time, or an error.
    std::optional<std::vector<std::string>> request(std::string_view name, std::vector<std::string> fields = {},
                                                    unsigned timeout_ms = kRequestTimeoutMs);

private:
    // The live connection, made first when there is none (or the modem dropped the last one).
    std::shared_ptr<Connection> connection();

    std::string service_;
    int attempts_;
    std::string indications_;
    IndicationHandler handler_;
    std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace nx
