// The simulated GNSS receiver behind the modem's location service: it replays an NMEA log, follows
// a synthetic route, or has lost its fix, and hands one epoch of sentences to its sink every device
// second. The box gets them as NMEA indications once it has started navigation.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_loop.h"

namespace sim {

class Simulator;

using Epoch = std::vector<std::string>;

// ---- pure helpers (no I/O, no clock) ------------------------------------------------------------
// "$" + body + "*" + the two-digit checksum.
std::string nmea_sentence(std::string_view body);
// The sentences of a log (lines with a '$', line ends and anything before the '$' dropped), grouped
// into epochs: each epoch ends with its GGA sentence; what follows the last GGA is one more epoch.
std::vector<Epoch> split_epochs(std::string_view log);

struct RoutePoint {
    double lat = 0, lon = 0;  // degrees, negative south and west
    double heading = 0;       // degrees from north
    double kmh = 0;
};
// The point one second further along at the point's speed and heading.
RoutePoint advance(const RoutePoint& p, double seconds = 1.0);
// GGA, RMC, VTG, GSA and a GSV cycle of a fix at `p` at UTC time `t` (RMC, VTG, GGA first).
Epoch route_epoch(const RoutePoint& p, time_t t);
// What a receiver without a fix sends at UTC time `t`.
Epoch no_fix_epoch(time_t t);

// ---- the source ---------------------------------------------------------------------------------
class GnssSource {
public:
    using Sink = std::function<void(const Epoch& sentences)>;
    enum class Mode { off, replay, route };

    GnssSource(EventLoop& loop, Sink sink);
    ~GnssSource();
    GnssSource(const GnssSource&) = delete;
    GnssSource& operator=(const GnssSource&) = delete;

    // Replays the log at `path` from its first epoch; "" or why it cannot.
    std::string replay(const std::string& path, bool repeat);
    void route(const RoutePoint& start);
    void off();

    // The epoch of the coming second (and the source moved on by one).
    Epoch next_epoch(time_t now);
    nlohmann::json status() const;

private:
    void tick(unsigned n);

    EventLoop& loop_;
    Sink sink_;
    HostClock::time_point started_ = HostClock::now();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Mode mode_ = Mode::off;
    std::string file_;
    std::vector<Epoch> epochs_;
    std::size_t next_ = 0;
    bool repeat_ = false;
    RoutePoint point_;
    unsigned long long sent_epochs_ = 0;
};

// Control verbs (rows in control.cpp's table).
std::string verb_gnss_replay(Simulator& sim, std::span<const std::string> args);
std::string verb_gnss_route(Simulator& sim, std::span<const std::string> args);
std::string verb_gnss_off(Simulator& sim, std::span<const std::string> args);

}  // namespace sim
