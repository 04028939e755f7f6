/*
 * Turns NMEA text into a position, speed, course and satellite list. SentenceSlots keeps the
 * latest sentence of each type, while GsvCollector joins the numbered GSV parts into one cycle and
 * holds it until it is consumed. FixState then parses in a fixed order: GGA decides whether there
 * is a fix at all, and GSA names the satellites in use before GSV supplies their signal strengths.
 * Each step tests the checksum first and then cuts its fields out with get_offset_value_list; GSV
 * sentences are tested when they are collected. FixState takes no lock, so its caller must
 * serialise access.
 */
#include "gnss/nmea.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "support/byte_codec.h"

namespace nmea {
namespace {

constexpr bool is_stop(char c) { return c == '*' || c == '\r' || c == '\n' || c == '\0'; }

// Fixed buffers end at their first NUL, as the receiver's text does.
std::string_view until_nul(std::string_view s) { return s.substr(0, std::min(s.find('\0'), s.size())); }

template <std::size_t N>
void copy_text(std::array<char, N>& dst, std::string_view src) {
    dst.fill('\0');
    const auto n = std::min(src.size(), N - 1);
    std::copy_n(src.begin(), n, dst.begin());
}

struct TypeName {
    std::string_view tag;
    Slot slot;
};
// Searched in order, and the first tag found decides the slot. Only these exact tags match, so a
// "$GNGGA" sentence is not stored.
constexpr std::array<TypeName, kSlotCount> kSlotTags{{{"$GPGGA", Slot::GGA},
                                                      {"$GPVTG", Slot::VTG},
                                                      {"$GPRMC", Slot::RMC},
                                                      {"$GPGSA", Slot::GSA},
                                                      {"$GPGSV", Slot::GSV},
                                                      {"$GPGLL", Slot::GLL}}};

struct ConstellationName {
    std::string_view tag;
    Constellation id;
};
constexpr std::array<ConstellationName, 4> kConstellations{{{"GP", Constellation::GPS},
                                                            {"GL", Constellation::GLONASS},
                                                            {"GA", Constellation::Galileo},
                                                            {"BD", Constellation::BeiDou}}};

// Fills empty inner fields with "0" so satellite fields keep their positions; the last field,
// which carries the checksum, stays as it is.
std::string normalise(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 64);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The number of commas stays the same: "a,,,b" becomes "a,0,0,b". The text no longer fits
        // its checksum afterwards, so it must be checked before this step.
        if (s[i] == ',' && i + 1 < s.size() && s[i + 1] == ',') {
            out += ",0";
            continue;
        }
        out += s[i];
    }
    return out;
}

// The checksum test of a parse step; a refused sentence that carries both sums is reported.
bool checked(std::string_view s, Slot slot, ParseReport* report) {
    const auto sums = checksum_of(s);
    if (sums && sums->computed == sums->received) return true;
    // A sentence with no readable checksum, such as an empty slot, is refused without a report;
    // only two differing sums are worth showing.
    if (sums && report) report->crc_mismatch[static_cast<std::size_t>(slot)] = sums;
    return false;
}

}  // namespace

// The sum is the XOR of the characters between '$' and '*', both excluded, and is compared with
// the two hex digits after the star. For "$A*41" both values are 0x41. The result is empty when a
// mark or digit is missing or the star comes first.
std::optional<Checksum> checksum_of(std::string_view sentence) {
    const auto dollar = sentence.find('$');
    const auto star = sentence.find('*');
    if (dollar == std::string_view::npos || star == std::string_view::npos || star < dollar) return std::nullopt;
    if (star + 2 >= sentence.size()) return std::nullopt;
    uint8_t sum = 0;
    for (std::size_t i = dollar + 1; i < star; ++i) sum ^= static_cast<uint8_t>(sentence[i]);
    const int hi = hex_digit_value(sentence[star + 1]);
    const int lo = hex_digit_value(sentence[star + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return Checksum{sum, static_cast<uint8_t>(hi << 4 | lo)};
}

int check_data_invalid(std::string_view sentence) {
    const auto sums = checksum_of(sentence);
    return sums && sums->computed == sums->received ? 1 : 0;
}

// Skips n commas and copies the fields from there on into the outputs, a null output skipping its
// field. With n = 2 a GGA sentence yields latitude, N/S, longitude and E/W. The outputs are
// cleared first, so they are empty rather than stale after a failure. The result is 1 only if at
// least one character was stored.
int get_offset_value_list(std::string_view s, int n, const Outputs& out) {
    for (Field* f : out)
        if (f) f->fill('\0');
    s = until_nul(s);
    std::size_t pos = 0;
    if (n < 0 || s.empty()) return 0;
    for (int commas = 0; commas < n; ++commas) {
        pos = s.find(',', commas == 0 ? 0 : pos + 1);
        if (pos == std::string_view::npos) return 0;
    }
    ++pos;  // field 0 starts after the dollar sign
    if (pos >= s.size() || is_stop(s[pos])) return 0;

    std::array<std::size_t, kExtractOutputs> len{};
    std::size_t sel = 0;
    bool stored = false;
    auto append = [&](char c) {
        // The last byte of a field is left as its NUL; longer text is cut.
        if (Field* f = out[sel]; f && len[sel] < kFieldSize - 1) {
            (*f)[len[sel]++] = c;
            stored = true;
        }
    };
    while (pos < s.size() && !is_stop(s[pos])) {
        // An empty inner field shifts what follows: "7,,5" gives "7" and then ",5", with the third
        // output empty. Callers cope by filling empty fields with normalise or by refusing a
        // malformed value.
        if (s[pos] == ',') {
            if (++sel == kExtractOutputs) break;
            ++pos;
            // The character after a comma is taken even when it is itself a comma.
            if (pos >= s.size() || is_stop(s[pos])) break;
            append(s[pos++]);
            continue;
        }
        append(s[pos++]);
    }
    return stored ? 1 : 0;
}

// Converts degrees followed by minutes into millionths of a degree. "4807.038" with two degree
// digits is 48 + 7.038 / 60 = 48.1173, stored as 48117300. Missing minutes count as 0, but a sign,
// a letter or a dot without minute digits before it refuses the text. The hemisphere is not part
// of the value.
std::optional<uint32_t> degrees_minutes(std::string_view text, int degree_digits) {
    text = until_nul(text);
    if (degree_digits < 1) return std::nullopt;
    const auto split = static_cast<std::size_t>(degree_digits);
    // Fixed-width degrees: a field shorter than them is cut, not a position.
    if (text.size() < split) return std::nullopt;
    auto digits = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
    const std::string_view deg = text.substr(0, split), min = text.substr(split);
    const auto dot = min.find('.');
    if (!digits(deg) || !digits(min.substr(0, dot))) return std::nullopt;
    if (dot != std::string_view::npos && (dot == 0 || !digits(min.substr(dot + 1)))) return std::nullopt;
    double d = 0, m = 0;
    // The characters were checked above, so the conversion results need no test of their own.
    std::from_chars(deg.data(), deg.data() + deg.size(), d);
    if (!min.empty()) std::from_chars(min.data(), min.data() + min.size(), m);
    if (m >= 60.0) return std::nullopt;
    const double value = (d + m / 60.0) * 1e6;
    // Converting a double outside the range of uint32_t is undefined. Three degree digits stay
    // below 1000 million, so this matters only for wider degree fields.
    if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::nullopt;
    return static_cast<uint32_t>(std::nearbyint(value));  // ties to even, as "%.0lf" prints them
}

// A refused text and a true zero both give 0; parse_gga needs to tell them apart and calls
// degrees_minutes itself.
uint32_t name_text_2_float(std::string_view text, int degree_digits) {
    return degrees_minutes(text, degree_digits).value_or(0);
}

// A bubble sort, largest first: {20, 45, 33} becomes {45, 33, 20} in the first pass. The bound is
// written as pass + 1 < size because size - 1 would wrap round for an empty span.
void zq_quicksort(std::span<uint8_t> bytes) {
    for (std::size_t pass = 0; pass + 1 < bytes.size(); ++pass)
        for (std::size_t i = 0; i + 1 < bytes.size() - pass; ++i)
            if (bytes[i] < bytes[i + 1]) std::swap(bytes[i], bytes[i + 1]);
}

std::string_view field_text(const Field& f) { return until_nul({f.data(), f.size()}); }

// Reads the leading whole number, so "084.4" gives 84 and text without one gives 0. Blanks and a
// plus sign are removed first because from_chars accepts neither. The value is read in 64 bits and
// clamped to the 32-bit range.
int32_t field_int(const Field& f) {
    std::string_view t = field_text(f);
    const auto first = t.find_first_not_of(" \t");
    if (first == std::string_view::npos) return 0;
    t.remove_prefix(first);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    int64_t v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Replaces the previous sentence of the same type. The checksum is not tested here but when the
// slot is parsed. On false, the output parameter is left as it was.
bool SentenceSlots::store(std::string_view sentence, Slot* stored) {
    sentence = until_nul(sentence);
    // A longer sentence would be cut into a different one; it is dropped instead.
    if (sentence.size() > kMaxSentenceChars) return false;
    for (const auto& [tag, slot] : kSlotTags) {
        if (sentence.find(tag) == std::string_view::npos) continue;
        copy_text(slots_[static_cast<std::size_t>(slot)], sentence);
        if (stored) *stored = slot;
        return true;
    }
    return false;
}

void SentenceSlots::copy_to(std::span<char, kBufferSize> out) const {
    for (std::size_t i = 0; i < kSlotCount; ++i) std::copy(slots_[i].begin(), slots_[i].end(), out.begin() + i * kSentenceSize);
}

SentenceSlots SentenceSlots::from_buffer(std::span<const char, kBufferSize> in) {
    SentenceSlots s;
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        // The last byte of each slot is not copied but set to NUL, so unterminated input cannot
        // run on into the next slot.
        std::copy_n(in.begin() + i * kSentenceSize, kSentenceSize - 1, s.slots_[i].begin());
        s.slots_[i].back() = '\0';
    }
    return s;
}

std::string_view SentenceSlots::get(Slot s) const {
    const auto& b = slots_[static_cast<std::size_t>(s)];
    return until_nul({b.data(), b.size()});
}

void SentenceSlots::clear() {
    for (auto& s : slots_) s.fill('\0');
}

std::string_view GsvCycle::sentence(std::size_t i) const {
    // The empty view makes the extractor return 0, which is how an empty cycle fails extraction.
    if (i >= count) return {};
    return until_nul({sentences[i].data(), sentences[i].size()});
}

// The result 0 means only that a valid sentence had no fields to read. 1 covers taken, ignored and
// refused sentences alike, so it does not tell the caller that the sentence was collected.
int GsvCollector::rx820_get_all_gpgsv_data(std::string_view sentence, std::optional<Checksum>* mismatch) {
    if (mismatch) mismatch->reset();
    sentence = until_nul(sentence);
    // Cut to its slot, a longer sentence would no longer be the one the checksum vouched for.
    if (sentence.size() > kMaxSentenceChars) return 1;
    // The finished cycle stays unchanged until it is consumed; sentences arriving meanwhile are
    // ignored.
    if (complete()) return 1;
    ParseReport refused;
    if (!checked(sentence, Slot::GSV, &refused)) {
        if (mismatch) *mismatch = refused.crc_mismatch[static_cast<std::size_t>(Slot::GSV)];
        return 1;
    }
    Field total{}, number{};
    if (!get_offset_value_list(sentence, 1, {&total, &number, nullptr, nullptr})) return 0;
    const int32_t n = field_int(number);
    const int32_t t = field_int(total);
    if (n == 1) {
        data_.count = 0;
        data_total_ = t;
    }
    // Only the next sentence of the cycle begun by sentence 1 joins it. One missed (ignored while a
    // cycle waited, or lost) would otherwise append the rest of a new cycle to the stale one and list
    // its satellites twice; the cycle is dropped instead, until the next sentence 1.
    if (n != static_cast<int32_t>(data_.count) + 1 || t != data_total_) {
        data_.count = 0;
        return 1;
    }
    if (data_.count < kMaxGsvSentences) copy_text(data_.sentences[data_.count++], sentence);
    if (n == t) {
        info_ = data_;
        data_.count = 0;
        // Set after the copy and with release order, so that a thread which sees the flag through
        // an acquiring read also sees the whole cycle.
        finish_.store(1, std::memory_order_release);
    }
    return 1;
}

// Lists the satellites of a cycle whose signal is strong enough. One satellite that cannot be
// extracted fails the whole call, and the list may then be partly filled, so it must be used only
// when the result is 1.
int rx820_get_excellent_gpgsv_data(const GsvCycle& cycle, SignalList& list) {
    list.count = 0;
    list.oversized_count = 0;
    Field total{}, in_view{};
    if (!get_offset_value_list(cycle.sentence(0), 1, {&total, nullptr, &in_view, nullptr})) return 0;
    const int32_t t = field_int(total);
    const int32_t v = field_int(in_view);
    for (std::size_t i = 0; i < cycle.count; ++i) {
        const std::string s = normalise(cycle.sentence(i));
        // Each sentence but the last carries four satellites and the last one the rest: 11 in view
        // over 3 sentences leaves 11 - 8 = 3.
        int32_t count = static_cast<int32_t>(i) < t - 1 ? 4 : v - 4 * (t - 1);
        if (count < 1) continue;
        // Keeps the announced number before it is limited on the next line, so that the caller can
        // print it.
        if (count > static_cast<int32_t>(kMaxSignals) - 1) list.oversized_count = count;
        count = std::min<int32_t>(count, kMaxSignals);
        for (int32_t j = 1; j <= count; ++j) {
            SignalEntry e;
            // Satellite j starts at field 4j with its number, and its SNR is the fourth field from
            // there: fields 4 and 7 for the first, 8 and 11 for the second.
            if (!get_offset_value_list(s, 4 * j, {&e.number, nullptr, nullptr, &e.snr})) return 0;
            if (field_text(e.snr).find(',') != std::string_view::npos) e.snr.fill('\0');
            if (field_int(e.snr) > kMinSnr - 1 && list.count < static_cast<int32_t>(kMaxSignals))
                list.entries[static_cast<std::size_t>(list.count++)] = e;
        }
    }
    return 1;
}

// Without a good GGA nothing else is parsed, and a waiting GSV cycle stays waiting for a later
// call. GSV comes last because it selects by the satellites GSA has just stored. The result is 0
// in either case; what happened is in the report.
int FixState::check_gps_nmea_data(const SentenceSlots& slots, GsvCollector& gsv, ParseReport* report) {
    if (report) *report = {};
    if (!parse_gga(slots.get(Slot::GGA), report)) return 0;
    parse_rmc(slots.get(Slot::RMC), report);
    parse_vtg(slots.get(Slot::VTG), report);
    parse_gsa(slots.get(Slot::GSA), report);
    parse_gsv(gsv, report);
    return 0;
}

// Returns 1 only when a complete position was stored. Quality 0 or no satellites keeps the old
// position but sets the count to 0, which the queries treat as no fix.
int FixState::parse_gga(std::string_view s, ParseReport* report) {
    if (!checked(s, Slot::GGA, report)) return 0;
    Field quality{}, sats{}, hdop{}, alt{};
    if (!get_offset_value_list(s, 6, {&quality, &sats, &hdop, &alt})) return 0;
    if (field_int(quality) == 0) {
        fix_.satellites_countV = 0;
        return 0;
    }
    // Kept because the satellite count is overwritten before the position is known to be good; a
    // malformed position restores it.
    const Fix before = fix_;
    fix_.satellites_countV = static_cast<uint8_t>(field_int(sats));
    // A fix reported with no satellites counts as none; only one or two clear the position.
    if (fix_.satellites_countV == 0) return 0;
    if (fix_.satellites_countV < kMinFixSatellites) {
        fix_.altitudeV = 0;
        fix_.latitudeV = 0;
        fix_.longitudeV = 0;
        fix_.satellites_countV = 0;
        return 0;
    }
    Field lat{}, ns{}, lon{}, ew{};
    const bool extracted = get_offset_value_list(s, 2, {&lat, &ns, &lon, &ew}) == 1;
    // A short or malformed position (a cut sentence, or the empty-field shift of the extractor)
    // leaves the fix as it was.
    const std::optional<uint32_t> latitude = degrees_minutes(field_text(lat), 2);
    const std::optional<uint32_t> longitude = degrees_minutes(field_text(lon), 3);
    if (!extracted || !latitude || !longitude) {
        fix_ = before;
        return 0;
    }
    fix_.altitudeV = field_int(alt);
    fix_.latitudeV = *latitude;
    fix_.lat_pV = ns[0];
    fix_.longitudeV = *longitude;
    fix_.longi_pV = ew[0];
    // Compared with the last reported position rather than the last stored one, so a fix that is
    // lost and regained at the same place is not announced again.
    const bool changed = fix_.latitudeV != fix_.last_printed_lat || fix_.longitudeV != fix_.last_printed_lon;
    if (changed) {
        fix_.last_printed_lat = fix_.latitudeV;
        fix_.last_printed_lon = fix_.longitudeV;
    }
    if (report) {
        report->gga = true;
        report->position_changed = changed;
    }
    return 1;
}

void FixState::parse_rmc(std::string_view s, ParseReport* report) {
    if (!checked(s, Slot::RMC, report) || fix_.satellites_countV == 0) return;
    Field course{};
    // An empty course field stores nothing and the previous course stays. The fraction is dropped.
    if (get_offset_value_list(s, 8, {&course, nullptr, nullptr, nullptr})) fix_.azimuthV = field_int(course);
}

void FixState::parse_vtg(std::string_view s, ParseReport* report) {
    if (!checked(s, Slot::VTG, report) || fix_.satellites_countV == 0) return;
    Field kmh{};
    // Field 7 is the speed in km/h: "010.2" is stored as 10.
    if (get_offset_value_list(s, 7, {&kmh, nullptr, nullptr, nullptr}))
        fix_.gps_rateV = static_cast<uint8_t>(field_int(kmh));
}

void FixState::parse_gsa(std::string_view s, ParseReport* report) {
    // The satellite count is tested first, so a bad GSA checksum is reported only while there is a
    // fix.
    if (fix_.satellites_countV < kMinFixSatellites || !checked(s, Slot::GSA, report)) return;
    std::array<Field, kExtractOutputs> f{};
    const Outputs all{&f[0], &f[1], &f[2], &f[3]};
    if (!get_offset_value_list(s, 0, {&f[0], &f[1], &f[2], nullptr})) return;
    for (const auto& [tag, id] : kConstellations)
        if (field_text(f[0]).find(tag) != std::string_view::npos) {
            gpgsa_info_[0] = static_cast<uint8_t>(id);
            break;
        }
    // Fields 3-6, 7-10 and 11-14 land in bytes 1-4, 5-8 and 9-11; the twelfth satellite is not kept.
    constexpr std::array<int, 3> kFirstField{3, 7, 11};
    std::size_t byte = 1;
    for (int first : kFirstField) {
        if (!get_offset_value_list(s, first, all)) return;
        for (const Field& v : f) {
            if (byte > 11) break;
            gpgsa_info_[byte++] = static_cast<uint8_t>(field_int(v));
        }
    }
}

// Keeps the satellites that appear both in the GSV cycle and in the GSA list, then adds up the
// best signal strengths among them.
void FixState::parse_gsv(GsvCollector& gsv, ParseReport* report) {
    if (!gsv.complete()) return;
    SignalList list;
    if (rx820_get_excellent_gpgsv_data(gsv.cycle(), list)) {
        iot_gpgsa_.count = 0;
        std::array<uint8_t, kMaxSignals> work{};
        for (int32_t i = 0; i < list.count; ++i) {
            const auto& e = list.entries[static_cast<std::size_t>(i)];
            const auto number = static_cast<uint8_t>(field_int(e.number));
            // Byte 0 is the constellation and is skipped. Zero bytes are unused places, so they
            // must not match a satellite whose number reads as 0.
            const bool used = std::any_of(gpgsa_info_.begin() + 1, gpgsa_info_.end(),
                                          [&](uint8_t b) { return b != 0 && b == number; });
            if (!used || iot_gpgsa_.count >= static_cast<int32_t>(kMaxSignals)) continue;
            const auto k = static_cast<std::size_t>(iot_gpgsa_.count++);
            iot_gpgsa_.constellation[k] = gpgsa_info_[0];
            iot_gpgsa_.number[k] = number;
            iot_gpgsa_.snr[k] = static_cast<uint8_t>(field_int(e.snr));
            // A separate copy is sorted, because sorting the SNR values in place would part them
            // from their satellite numbers.
            work[k] = iot_gpgsa_.snr[k];
        }
        zq_quicksort(std::span(work).first(static_cast<std::size_t>(iot_gpgsa_.count)));
        unsigned sum = 0;
        // The array starts zeroed, so places beyond the satellites found add nothing to the sum.
        for (std::size_t i = 0; i < kBestSnrCount; ++i) sum += work[i];
        fix_.gps_snr_num = static_cast<uint16_t>(std::min<unsigned>(sum, kMaxSnrSum));
        if (report) report->snr_updated = true;
    }
    // Done even when extraction failed; otherwise the unusable cycle would block the collector for
    // good.
    gsv.consume();
}

int FixState::rx820_get_excellent_gpgsa_data(std::span<uint8_t> out) {
    if ((fix_.latitudeV == 0 && fix_.longitudeV == 0) || fix_.satellites_countV < kMinFixSatellites) return 0;
    // Lowers the stored count as well, so the list stays shortened until the next GSV cycle
    // rebuilds it.
    iot_gpgsa_.count = std::min<int32_t>(iot_gpgsa_.count, fix_.satellites_countV);
    const auto n = static_cast<std::size_t>(iot_gpgsa_.count);
    if (out.size() < 1 + 3 * n) return 0;
    // Two satellites give the count byte 6 and their triples in bytes 1-3 and 4-6, which needs 7
    // bytes of room.
    out[0] = static_cast<uint8_t>(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[1 + 3 * i] = iot_gpgsa_.constellation[i];
        out[2 + 3 * i] = iot_gpgsa_.number[i];
        out[3 + 3 * i] = iot_gpgsa_.snr[i];
    }
    return 1;
}

}  // namespace nmea
