/*
 * Hands the sink one group of NMEA sentences per device second, taken from a recorded log,
 * computed for a point moving along a great circle, or reporting no fix. The constructor starts
 * tick(), which re-arms itself for the life of the object and asks next_epoch() for each group.
 * replay(), route() and off() send nothing themselves: they set the mode and its state, and the
 * next tick picks that up. The verbs check their arguments and then act on the source that belongs
 * to the modem device.
 */
#include "gnss_source.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "modem_device.h"
#include "platform/platform.h"
#include "simulator.h"

namespace sim {
namespace {

constexpr double kEarthRadiusM = 6371000.0;
constexpr double kKnotsPerKmh = 1.0 / 1.852;
constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kMaxLogBytes = 64u << 20;  // a log is read whole: bounded
constexpr double kRouteAltitudeM = 35.0;
constexpr double kMaxLatitude = 89.9;

// A GSV cycle of the route's satellites: number and SNR; all of them are used in the fix.
struct Satellite {
    int number, elevation, azimuth, snr;
};
constexpr Satellite kSatellites[] = {{3, 62, 45, 44}, {6, 48, 120, 41}, {11, 35, 210, 38}, {17, 71, 300, 46},
                                     {19, 22, 80, 33}, {22, 15, 160, 29}, {28, 40, 250, 36}};

double radians(double d) { return d * kPi / 180.0; }
double degrees(double r) { return r * 180.0 / kPi; }

std::string utc_text(time_t t, const char* format) {
    tm u{};
    gmtime_r(&t, &u);
    char buf[32];
    strftime(buf, sizeof buf, format, &u);
    return buf;
}

// ddmm.mmmmm / dddmm.mmmmm and the hemisphere letter.
std::string degrees_minutes(double value, int degree_digits, char positive, char negative) {
    // The letter is chosen before the sign is dropped.
    const char letter = value < 0 ? negative : positive;
    value = std::fabs(value);
    // 48.1375 with two degree digits splits into 48 and 0.1375 * 60 = 8.25 minutes and prints as
    // "4808.25000,N". The zero padding matters, as a reader finds the minutes by position.
    int whole = static_cast<int>(value);
    double minutes = (value - whole) * 60.0;
    if (minutes >= 59.999995) {  // would print as 60.00000
        minutes = 0;
        ++whole;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%0*d%08.5f,%c", degree_digits, whole, minutes, letter);
    return buf;
}

std::string trimmed_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

std::optional<double> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // Text left over, as in "12km", is refused, and so are "nan" and "inf", which strtod accepts
    // as numbers.
    if (*end || !std::isfinite(v)) return std::nullopt;
    return v;
}

GnssSource* source_of(Simulator& sim) {
    auto* device = dynamic_cast<ModemDevice*>(sim.device("smd7"));
    return device ? &device->server().gnss() : nullptr;
}

}  // namespace

std::string nmea_sentence(std::string_view body) {
    // The checksum is the XOR of the characters between the dollar and the star, neither included.
    // One byte makes two hexadecimal digits, so tail needs four bytes with the star and the
    // terminator.
    uint8_t sum = 0;
    for (char c : body) sum ^= static_cast<uint8_t>(c);
    char tail[4];
    snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + std::string(body) + tail;
}

std::vector<Epoch> split_epochs(std::string_view log) {
    std::vector<Epoch> epochs;
    Epoch current;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        const std::string_view line = log.substr(0, end);
        log = end == std::string_view::npos ? std::string_view{} : log.substr(end + 1);
        // Anything a logger wrote before the dollar, such as a timestamp, is cut off, and lines
        // without one are skipped.
        const std::size_t dollar = line.find('$');
        if (dollar == std::string_view::npos) continue;
        std::string sentence = trimmed_line(line.substr(dollar));
        // GGA closes an epoch whatever the two talker letters are, $GPGGA or $GNGGA. RMC, VTG,
        // GGA, GSA, RMC, GGA thus becomes two epochs, and the GSA opens the second.
        const bool gga = sentence.size() > 6 && sentence.compare(3, 3, "GGA") == 0;
        current.push_back(std::move(sentence));
        if (gga) epochs.push_back(std::exchange(current, {}));
    }
    // Sentences after the last GGA, or a whole log without one, form a final epoch, so the result
    // is empty only when no line has a dollar.
    if (!current.empty()) epochs.push_back(std::move(current));
    return epochs;
}

RoutePoint advance(const RoutePoint& p, double seconds) {
    // Dividing by 3.6 gives metres per second: 36 km/h for one second is 10 m, or about 1.57e-6
    // radians of the Earth's radius.
    const double d = p.kmh / 3.6 * seconds / kEarthRadiusM;  // angular distance
    const double lat1 = radians(p.lat), lon1 = radians(p.lon), h = radians(p.heading);
    const double lat2 = std::asin(std::sin(lat1) * std::cos(d) + std::cos(lat1) * std::sin(d) * std::cos(h));
    const double lon2 =
        lon1 + std::atan2(std::sin(h) * std::sin(d) * std::cos(lat1), std::cos(d) - std::sin(lat1) * std::sin(lat2));
    RoutePoint q = p;
    q.lat = degrees(lat2);
    // Brings the longitude back into -180 to 180 after a crossing of the date line: 180.1 becomes
    // -179.9.
    q.lon = std::remainder(degrees(lon2), 360.0);
    return q;
}

Epoch route_epoch(const RoutePoint& p, time_t t) {
    const std::string hms = utc_text(t, "%H%M%S.00");
    const std::string lat = degrees_minutes(p.lat, 2, 'N', 'S');
    const std::string lon = degrees_minutes(p.lon, 3, 'E', 'W');
    char buf[160];
    Epoch e;
    // lat and lon already contain a comma and the hemisphere letter, so each fills two fields. The
    // speed here is in knots: 36 km/h prints as 19.438.
    snprintf(buf, sizeof buf, "GPRMC,%s,A,%s,%s,%.3f,%.2f,%s,,,A", hms.c_str(), lat.c_str(), lon.c_str(),
             p.kmh * kKnotsPerKmh, p.heading, utc_text(t, "%d%m%y").c_str());
    e.push_back(nmea_sentence(buf));
    snprintf(buf, sizeof buf, "GPVTG,%.2f,T,,M,%.3f,N,%.3f,K,A", p.heading, p.kmh * kKnotsPerKmh, p.kmh);
    e.push_back(nmea_sentence(buf));
    constexpr int kUsed = static_cast<int>(std::size(kSatellites));
    snprintf(buf, sizeof buf, "GPGGA,%s,%s,%s,1,%02d,0.9,%.1f,M,46.9,M,,", hms.c_str(), lat.c_str(), lon.c_str(), kUsed,
             kRouteAltitudeM);
    e.push_back(nmea_sentence(buf));
    std::string gsa = "GPGSA,A,3";
    // GSA has twelve satellite fields. Seven are filled and five stay empty, but their commas must
    // be written or the three dilution values would move to the wrong fields.
    for (int i = 0; i < 12; ++i) {
        gsa += ',';
        if (i < kUsed) {
            snprintf(buf, sizeof buf, "%02d", kSatellites[i].number);
            gsa += buf;
        }
    }
    e.push_back(nmea_sentence(gsa + ",1.6,0.9,1.3"));
    // Four satellites fit in one GSV, rounded up: (7 + 3) / 4 = 2 sentences, with four and three
    // satellites.
    const int total = (kUsed + 3) / 4;
    for (int s = 0; s < total; ++s) {
        snprintf(buf, sizeof buf, "GPGSV,%d,%d,%02d", total, s + 1, kUsed);
        std::string gsv = buf;
        for (int i = s * 4; i < std::min(kUsed, s * 4 + 4); ++i) {
            const Satellite& v = kSatellites[i];
            snprintf(buf, sizeof buf, ",%02d,%02d,%03d,%02d", v.number, v.elevation, v.azimuth, v.snr);
            gsv += buf;
        }
        e.push_back(nmea_sentence(gsv));
    }
    return e;
}

Epoch no_fix_epoch(time_t t) {
    const std::string hms = utc_text(t, "%H%M%S.00");
    // Only the time is filled in. V in RMC, quality 0 in GGA and mode 1 in GSA mark the missing
    // fix, and the empty fields keep their commas so that the later ones stay in place.
    return {nmea_sentence("GPRMC," + hms + ",V,,,,,,,,,,N"), nmea_sentence("GPVTG,,T,,M,,N,,K,N"),
            nmea_sentence("GPGGA," + hms + ",,,,,0,00,99.99,,,,,,"),
            nmea_sentence("GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99"), nmea_sentence("GPGSV,1,1,00")};
}

// tick(0) only arms the timer, so the sink is not called during construction; the first epoch
// follows one device second later.
GnssSource::GnssSource(EventLoop& loop, Sink sink) : loop_(loop), sink_(std::move(sink)) { tick(0); }

// A tick still waiting in the loop sees false and returns without using the destroyed object.
GnssSource::~GnssSource() { *alive_ = false; }

std::string GnssSource::replay(const std::string& path, bool repeat) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot open " + path;
    std::string log;
    // One byte more than the limit, so a file of exactly 64 MiB can be told from a larger one.
    log.resize(kMaxLogBytes + 1);
    in.read(log.data(), static_cast<std::streamsize>(log.size()));
    log.resize(static_cast<std::size_t>(in.gcount()));
    if (log.size() > kMaxLogBytes) return path + " is larger than " + std::to_string(kMaxLogBytes) + " bytes";
    std::vector<Epoch> epochs = split_epochs(log);
    if (epochs.empty()) return "no NMEA sentence in " + path;
    // Members change only from here on: after an error the earlier mode simply carries on.
    epochs_ = std::move(epochs);
    file_ = path;
    next_ = 0;
    repeat_ = repeat;
    mode_ = Mode::replay;
    return {};
}

void GnssSource::route(const RoutePoint& start) {
    point_ = start;
    mode_ = Mode::route;
}

void GnssSource::off() { mode_ = Mode::off; }

Epoch GnssSource::next_epoch(time_t now) {
    switch (mode_) {
        case Mode::replay:
            if (next_ >= epochs_.size()) {
                if (!repeat_) return {};  // the log has ended: the receiver is silent
                // Index 0 exists, because replay() does not accept a log without epochs.
                next_ = 0;
            }
            return epochs_[next_++];
        case Mode::route: {
            // The point moves after it is reported, so the first epoch gives the start position
            // itself.
            Epoch e = route_epoch(point_, now);
            point_ = advance(point_);
            return e;
        }
        case Mode::off:
            break;
    }
    return no_fix_epoch(now);
}

nlohmann::json GnssSource::status() const {
    // Indexed by the value of mode_, so the names must stay in the order of the enum.
    static constexpr const char* kModes[] = {"off", "replay", "route"};
    nlohmann::json j{{"mode", kModes[static_cast<int>(mode_)]}, {"epochs_sent", sent_epochs_}};
    if (mode_ == Mode::replay) {
        j["file"] = file_;
        j["epoch"] = next_;
        j["epochs"] = epochs_.size();
        j["repeat"] = repeat_;
        j["finished"] = !repeat_ && next_ >= epochs_.size();
    }
    if (mode_ == Mode::route) {
        j["lat"] = point_.lat;
        j["lon"] = point_.lon;
        j["heading"] = point_.heading;
        j["kmh"] = point_.kmh;
    }
    return j;
}

// Epoch n falls n device seconds after the start, whatever the time scale.
void GnssSource::tick(unsigned n) {
    if (n > 0) {
        Epoch e = next_epoch(platform::clock::now());
        // The end of a log is neither counted nor sent, but the ticking goes on, so a later change
        // of mode still takes effect.
        if (!e.empty()) {
            ++sent_epochs_;
            if (sink_) sink_(e);
        }
    }
    // Counted from the start and not from now, so late wake-ups do not add up: tick 4 arms the
    // fifth epoch for five device seconds after the start. If that has already passed, the delay
    // is negative and the timer is due at once.
    const auto due = started_ + std::chrono::duration_cast<HostClock::duration>(
                                    platform::clock::host_duration(std::chrono::seconds(n + 1)));
    loop_.after(due - HostClock::now(), [this, n, alive = alive_] {
        if (*alive) tick(n + 1);
    });
}

// ---- control verbs ------------------------------------------------------------------------------

std::string verb_gnss_replay(Simulator& sim, std::span<const std::string> args) {
    if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "loop"))
        return "error usage: gnss-replay FILE [loop]";
    GnssSource* g = source_of(sim);
    if (!g) return "error the simulator has no modem on its AT line";
    if (std::string why = g->replay(args[0], args.size() == 2); !why.empty()) return "error " + why;
    return "ok replaying " + args[0] + " (" + std::to_string(g->status()["epochs"].get<std::size_t>()) + " epochs)";
}

std::string verb_gnss_route(Simulator& sim, std::span<const std::string> args) {
    if (args.size() != 4) return "error usage: gnss-route LAT LON HEADING KMH";
    std::optional<double> lat = number(args[0]), lon = number(args[1]), heading = number(args[2]),
                          kmh = number(args[3]);
    if (!lat || !lon || !heading || !kmh) return "error LAT LON HEADING KMH must be numbers";
    if (std::fabs(*lat) > kMaxLatitude || std::fabs(*lon) > 180 || *kmh < 0 || *kmh > 1000)
        return "error LAT within +-89.9, LON within +-180, KMH 0 to 1000";
    GnssSource* g = source_of(sim);
    if (!g) return "error the simulator has no modem on its AT line";
    // The inner fmod keeps the sign of a negative heading, hence the added turn and the second
    // fmod: -90 becomes 270, and 450 becomes 90.
    g->route({*lat, *lon, std::fmod(std::fmod(*heading, 360.0) + 360.0, 360.0), *kmh});
    return "ok route from " + args[0] + " " + args[1];
}

std::string verb_gnss_off(Simulator& sim, std::span<const std::string> args) {
    if (!args.empty()) return "error usage: gnss-off";
    GnssSource* g = source_of(sim);
    if (!g) return "error the simulator has no modem on its AT line";
    g->off();
    return "ok no fix";
}

}  // namespace sim
