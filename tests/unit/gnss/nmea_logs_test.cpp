// The codec against logs of real receivers, with the values gpsd derived from the same sentences as
// the reference: position, altitude, speed and course per epoch, lost-fix epochs, and a torture log.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gnss/nmea.h"
#include "sandbox.h"

namespace {

using namespace nmea;

// Replays recorded receiver logs through the codec and holds the resulting fix against what gpsd
// reported for the same sentences. read_reference maps each sentence to its report, while Replay
// feeds the log line by line into the slots and the GSV collector and owns the FixState parsed
// from them. An epoch is parsed when the next GGA arrives, before that line is fed, so the slots
// still hold the finished second. The torture test instead parses around each line, to show that
// rejected ones leave the fix alone.
const std::string kLogDir = velora_test::shared_data("nmea/");

// Lines keep their '\n', so "a\r\nb" gives "a\r\n" and "b". No returned line is empty, which lets
// read_reference look at character 0 unchecked. An unreadable file fails the test but still
// returns an empty list.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        lines.push_back(all.substr(start, end - start + (end < all.size() ? 1 : 0)));
        start = end + 1;
    }
    return lines;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// The value starts key.size() + 3 characters after the match, past two quotes and a colon: 6 for
// lat. strtod stops at the comma behind the number. An absent key gives nullopt, which keeps it
// apart from a real 0.
std::optional<double> json_number(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

struct Tpv {
    int mode = 0;
    std::optional<double> lat, lon, alt, speed, track;
};

struct Reference {
    std::map<std::string, Tpv> after;  // TPV reported right after an echoed sentence
    std::vector<std::string> echoed;
};

Reference read_reference(const std::string& path) {
    Reference ref;
    const auto lines = read_lines(path);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string s = trimmed(lines[i]);
        if (s.empty() || s[0] != '$') continue;
        // Kept even when no report follows, because the torture test asks only whether gpsd echoed
        // the sentence.
        ref.echoed.push_back(s);
        // gpsd reports once per cycle: the first report after a sentence, before the next sentence of
        // its type, carries what that sentence brought.
        std::size_t k = i + 1;
        while (k < lines.size() && lines[k].find("{\"class\":\"TPV\"") != 0 &&
               lines[k].compare(0, 6, s, 0, 6) != 0)
            ++k;
        // The scan may also stop at the end of the file or at a sentence with the same first six
        // characters, such as $GPGGA; then this one has no report of its own. A GGA and an RMC
        // ahead of one report both get it.
        if (k >= lines.size() || lines[k][0] != '{') continue;
        const std::string& j = lines[k];
        Tpv t;
        t.mode = static_cast<int>(json_number(j, "mode").value_or(0));
        t.lat = json_number(j, "lat");
        t.lon = json_number(j, "lon");
        t.alt = json_number(j, "alt");
        t.speed = json_number(j, "speed");
        t.track = json_number(j, "track");
        ref.after[s] = t;
    }
    return ref;
}

struct Replay {
    SentenceSlots slots;
    GsvCollector gsv;
    FixState state;
    std::array<int, kSlotCount> stored_at{};
    int line = 0;
    // Rejected lines are counted too, so adjacent means neighbours in the log. Numbering starts at
    // 1, which leaves 0 in stored_at for a slot never filled. GSV sentences also go to the
    // collector, because a cycle can span several of them.
    void feed(std::string_view s) {
        Slot slot{};
        ++line;
        if (!slots.store(s, &slot)) return;
        stored_at[static_cast<std::size_t>(slot)] = line;
        if (slot == Slot::GSV) gsv.rx820_get_all_gpgsv_data(s);
    }
    // The speed comes from VTG, the course from RMC; they describe the same second when adjacent.
    bool vtg_follows_rmc() const {
        return stored_at[static_cast<std::size_t>(Slot::VTG)] == stored_at[static_cast<std::size_t>(Slot::RMC)] + 1;
    }
};

struct LogCase {
    const char* log;
};
constexpr LogCase kFixLogs[] = {{"navika-100-fix.log"}, {"haicom-305N.log"}};

constexpr double kKmhPerMps = 3.6;
constexpr double kSlack = 0.05;  // receivers round the knots and km/h fields independently

TEST(NmeaLogs, EpochsAgreeWithTheReference) {
    if (!std::filesystem::is_directory(kLogDir)) FAIL() << velora_test::shared_data_missing("nmea/");
    for (const auto& c : kFixLogs) {
        SCOPED_TRACE(c.log);
        const Reference ref = read_reference(kLogDir + c.log + ".chk");
        ASSERT_FALSE(ref.after.empty());
        Replay r;
        int with_fix = 0, without_fix = 0, moving_checked = 0;
        Fix previous;
        // A failed assert in here leaves only the lambda, so a sentence unknown to the reference
        // skips its epoch and the replay goes on.
        auto epoch = [&] {
            const std::string gga = trimmed(r.slots.get(Slot::GGA));
            if (gga.empty()) return;
            ParseReport report;
            r.state.check_gps_nmea_data(r.slots, r.gsv, &report);
            const Fix& f = r.state.fix();
            const auto it = ref.after.find(gga);
            ASSERT_NE(it, ref.after.end()) << gga;
            const Tpv& t = it->second;
            // gpsd's mode is 2 for a 2D fix and 3 for a 3D one; lower values mean no fix.
            const bool fix = t.mode >= 2 && t.lat && t.lon;
            EXPECT_EQ(report.gga, fix) << gga;
            if (!fix) {
                ++without_fix;
                // A lost fix shows as zero satellites while the position stays at its last value.
                EXPECT_EQ(f.satellites_countV, 0) << gga;
                EXPECT_EQ(f.latitudeV, previous.latitudeV) << gga;
                EXPECT_EQ(f.longitudeV, previous.longitudeV) << gga;
                previous = f;
                return;
            }
            ++with_fix;
            // Positions are magnitudes in millionths of a degree, with the hemisphere in its own
            // letter: 4807.038 is 48 + 7.038 / 60 = 48.1173, so 48117300. One unit is left for
            // rounding.
            EXPECT_NEAR(f.latitudeV, std::round(std::fabs(*t.lat) * 1e6), 1.0) << gga;
            EXPECT_NEAR(f.longitudeV, std::round(std::fabs(*t.lon) * 1e6), 1.0) << gga;
            EXPECT_EQ(f.lat_pV, *t.lat < 0 ? 'S' : 'N') << gga;
            EXPECT_EQ(f.longi_pV, *t.lon < 0 ? 'W' : 'E') << gga;
            if (t.alt) {
                EXPECT_EQ(f.altitudeV, static_cast<int32_t>(std::trunc(*t.alt))) << gga;
            }
            EXPECT_GE(f.satellites_countV, kMinFixSatellites) << gga;

            const auto rmc = ref.after.find(trimmed(r.slots.get(Slot::RMC)));
            if (rmc == ref.after.end() || !rmc->second.track || !rmc->second.speed) return;
            const double track = *rmc->second.track;
            const double kmh = *rmc->second.speed * kKmhPerMps;
            // azimuthV holds whole degrees without the fraction, so the pair accepts a one-degree
            // window widened by the slack: for a track of 84.4, 84.45 >= 84 and 84.35 < 85.
            EXPECT_GE(track + kSlack, f.azimuthV) << gga;
            EXPECT_LT(track - kSlack, f.azimuthV + 1) << gga;
            if (r.vtg_follows_rmc()) {
                EXPECT_GE(kmh + kSlack, f.gps_rateV) << gga;
                EXPECT_LT(kmh - kSlack, f.gps_rateV + 1) << gga;
                if (f.gps_rateV > 0) ++moving_checked;
            }
            previous = f;
        };
        for (const auto& line : read_lines(kLogDir + c.log)) {
            if (line.find("$GPGGA") != std::string::npos) epoch();
            r.feed(line);
        }
        // No GGA follows the last second, so it is parsed here.
        epoch();
        // Without a single fix the position checks would never have run.
        EXPECT_GT(with_fix, 0);
        RecordProperty(std::string(c.log) + "_fix_epochs", with_fix);
        RecordProperty(std::string(c.log) + "_no_fix_epochs", without_fix);
        RecordProperty(std::string(c.log) + "_moving_epochs", moving_checked);
    }
}

TEST(NmeaLogs, HaicomStartsWithoutFixAndThenMoves) {
    if (!std::filesystem::is_directory(kLogDir)) FAIL() << velora_test::shared_data_missing("nmea/");
    Replay r;
    bool saw_no_fix = false, saw_moving = false, saw_snr = false;
    for (const auto& line : read_lines(kLogDir + "haicom-305N.log")) {
        if (line.find("$GPGGA") != std::string::npos && !r.slots.get(Slot::GGA).empty()) {
            r.state.check_gps_nmea_data(r.slots, r.gsv);
            saw_no_fix |= r.state.fix().satellites_countV == 0;
            saw_moving |= r.state.fix().gps_rateV > 0;
            saw_snr |= r.state.fix().gps_snr_num > 0;
        }
        r.feed(line);
    }
    EXPECT_TRUE(saw_no_fix);
    EXPECT_TRUE(saw_moving);
    EXPECT_TRUE(saw_snr);
    EXPECT_LE(r.state.fix().gps_snr_num, kMaxSnrSum);
}

// True for one sentence that carries a checksum field.
bool single_with_checksum(const std::string& s) {
    // Exactly two characters must follow the '*', as in $GPGLL*7F with the star at 6 and a size of
    // 9. Joined or cut sentences are left out of the comparison with gpsd's echo.
    const auto star = s.find('*');
    return s.find('$') == 0 && s.find('$', 1) == std::string::npos && star != std::string::npos &&
           star + 3 == s.size();
}

TEST(NmeaLogs, TortureLogNeverCrashesAndBadChecksumsChangeNothing) {
    if (!std::filesystem::is_directory(kLogDir)) FAIL() << velora_test::shared_data_missing("nmea/");
    const std::string log = kLogDir + "gp-320fw-2019-04-07-coldboot.log";
    const Reference ref = read_reference(log + ".chk");
    Replay r;
    int rejected = 0, accepted = 0;
    auto same = [](const Fix& a, const Fix& b) {
        return a.latitudeV == b.latitudeV && a.longitudeV == b.longitudeV && a.lat_pV == b.lat_pV &&
               a.longi_pV == b.longi_pV && a.altitudeV == b.altitudeV &&
               a.satellites_countV == b.satellites_countV && a.gps_rateV == b.gps_rateV &&
               a.azimuthV == b.azimuthV && a.gps_snr_num == b.gps_snr_num;
    };
    for (const auto& line : read_lines(log)) {
        const std::string s = trimmed(line);
        const bool echoed = std::find(ref.echoed.begin(), ref.echoed.end(), s) != ref.echoed.end();
        const bool valid = check_data_invalid(line) == 1;
        if (single_with_checksum(s)) {
            // gpsd echoes exactly the sentences whose checksum holds.
            EXPECT_EQ(valid, echoed) << s;
        }
        r.state.check_gps_nmea_data(r.slots, r.gsv);  // settles any waiting GSV cycle
        // Taken after the parse above, so whatever earlier lines left pending is already in it and
        // a later difference comes from this line.
        const Fix before = r.state.fix();
        const auto gsa = r.state.gpgsa_info();
        Slot slot{};
        // Tried on a copy, which tells whether the line finds a slot without touching the replay's
        // own slots before feed.
        const bool stored = SentenceSlots(r.slots).store(line, &slot);
        r.feed(line);
        r.state.check_gps_nmea_data(r.slots, r.gsv);
        if (!stored) continue;
        if (valid) {
            ++accepted;
            continue;
        }
        ++rejected;
        // The sentence did land in a slot, so this shows that the parser itself refuses a bad
        // checksum.
        EXPECT_TRUE(same(before, r.state.fix())) << s;
        EXPECT_EQ(gsa, r.state.gpgsa_info()) << s;
    }
    EXPECT_GT(rejected, 0);
    EXPECT_GT(accepted, 0);
    RecordProperty("rejected", rejected);
}

}  // namespace
