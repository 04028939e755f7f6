// Short and malformed input: a cut or garbled position changes nothing, a sentence longer than its
// slot is never cut into another one, and slot buffers without terminators stay within bounds.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "gnss/nmea.h"

namespace {

using namespace nmea;

std::string sentence(std::string_view body) {
    uint8_t sum = 0;
    for (char c : body) sum ^= static_cast<uint8_t>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + std::string(body) + tail;
}

struct DegreesCase {
    std::string_view text;
    int digits;
    bool valid;
};
constexpr DegreesCase kDegreesCases[] = {
    {"4807.038", 2, true}, {"48", 2, true},       {"4", 2, false},       {"", 2, false},
    {"01", 3, false},      {"48x7.038", 2, false}, {"4860.000", 2, false}, {"48.07038", 2, false},
    {"4807.03x", 2, false}, {"-4807.038", 2, false}, {"4807..038", 2, false}, {",01131.000", 3, false},
    {"01131.", 3, true},   {"4807.038", 0, false},
};

TEST(NmeaFaults, DegreesAndMinutesRefuseWhatIsNotAPosition) {
    for (const auto& c : kDegreesCases) {
        EXPECT_EQ(degrees_minutes(c.text, c.digits).has_value(), c.valid) << c.text;
        if (!c.valid) {
            EXPECT_EQ(name_text_2_float(c.text, c.digits), 0u) << c.text;
        }
    }
}

constexpr std::string_view kGoodGga = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";

// GGA sentences with a valid checksum and a fix of 8 satellites, but a position that is cut,
// garbled or shifted by an empty field.
constexpr std::string_view kBadPositions[] = {
    "GPGGA,123520,4,N,01131.000,E,1,08,0.9,100.0,M,46.9,M,,",           // latitude shorter than its degrees
    "GPGGA,123520,4807.038,N,01,E,1,08,0.9,100.0,M,46.9,M,,",           // longitude shorter than its degrees
    "GPGGA,123520,48x7.038,N,01131.000,E,1,08,0.9,100.0,M,46.9,M,,",    // stray character
    "GPGGA,123520,4860.000,N,01131.000,E,1,08,0.9,100.0,M,46.9,M,,",    // 60 minutes
    "GPGGA,123520,,,01131.000,E,1,08,0.9,100.0,M,46.9,M,,",             // no latitude
    "GPGGA,123520,4807.038,,01131.000,E,1,08,0.9,100.0,M,46.9,M,,",     // empty hemisphere shifts the fields
    "GPGGA,123520,,,,,1,08,0.9,100.0,M,46.9,M,,",                       // no position at all
};

TEST(NmeaFaults, MalformedPositionChangesNothingAndStopsTheSecond) {
    for (std::string_view body : kBadPositions) {
        SentenceSlots slots;
        GsvCollector gsv;
        FixState state;
        slots.store(sentence(kGoodGga));
        slots.store(sentence("GPRMC,1,A,4807.038,N,01131.000,E,5.0,84.4,230394,,,A"));
        state.check_gps_nmea_data(slots, gsv);
        const Fix before = state.fix();
        ASSERT_EQ(before.satellites_countV, 8);

        ASSERT_TRUE(slots.store(sentence(body)));
        slots.store(sentence("GPRMC,2,A,4807.038,N,01131.000,E,5.0,12.0,230394,,,A"));
        ParseReport report;
        state.check_gps_nmea_data(slots, gsv, &report);
        const Fix& f = state.fix();
        EXPECT_FALSE(report.gga) << body;
        EXPECT_EQ(f.latitudeV, before.latitudeV) << body;
        EXPECT_EQ(f.longitudeV, before.longitudeV) << body;
        EXPECT_EQ(f.lat_pV, before.lat_pV) << body;
        EXPECT_EQ(f.longi_pV, before.longi_pV) << body;
        EXPECT_EQ(f.altitudeV, before.altitudeV) << body;
        EXPECT_EQ(f.satellites_countV, before.satellites_countV) << body;
        EXPECT_EQ(f.azimuthV, before.azimuthV) << body << ": the RMC of that second is not taken";
    }
}

// A GSV sentence of `length` characters with a valid checksum, padded inside its last field.
std::string gsv_of_length(std::size_t length, int number, int total) {
    std::string body = "GPGSV," + std::to_string(total) + "," + std::to_string(number) + ",04,01,40,083,46";
    const std::size_t overhead = 1 + 5;  // '$' and "*XX\r\n"
    if (length > body.size() + overhead + 1) body += "," + std::string(length - body.size() - overhead - 1, '0');
    return sentence(body);
}

TEST(NmeaFaults, OverlongGsvSentenceIsDroppedNotCut) {
    GsvCollector gsv;
    const std::string longer = gsv_of_length(kSentenceSize + 40, 1, 1);
    ASSERT_GT(longer.size(), kMaxSentenceChars);
    ASSERT_EQ(check_data_invalid(longer), 1);
    EXPECT_EQ(gsv.rx820_get_all_gpgsv_data(longer), 1);
    EXPECT_FALSE(gsv.complete()) << "a cut copy would have completed a cycle";

    const std::string fits = gsv_of_length(kMaxSentenceChars - 2, 1, 1);
    ASSERT_LE(fits.size(), kMaxSentenceChars);
    gsv.rx820_get_all_gpgsv_data(fits);
    ASSERT_TRUE(gsv.complete());
    EXPECT_EQ(gsv.cycle().count, 1u);
    EXPECT_EQ(gsv.cycle().sentence(0), fits);
}

TEST(NmeaFaults, SlotBufferWithoutTerminatorsStaysInBounds) {
    std::array<char, SentenceSlots::kBufferSize> raw{};
    raw.fill('$');
    const SentenceSlots slots = SentenceSlots::from_buffer(raw);
    for (std::size_t i = 0; i < kSlotCount; ++i)
        EXPECT_EQ(slots.get(static_cast<Slot>(i)).size(), kMaxSentenceChars) << i;

    // The copy out and back in keeps each slot where it was.
    SentenceSlots a;
    a.store(sentence(kGoodGga));
    a.store("$GPGLL,3757.92653,N,12231.94543,W,223251.00,A,A*7F");
    std::array<char, SentenceSlots::kBufferSize> buf{};
    a.copy_to(buf);
    const SentenceSlots b = SentenceSlots::from_buffer(buf);
    EXPECT_EQ(b.get(Slot::GGA), a.get(Slot::GGA));
    EXPECT_EQ(b.get(Slot::GLL), "$GPGLL,3757.92653,N,12231.94543,W,223251.00,A,A*7F");
    EXPECT_TRUE(b.get(Slot::RMC).empty());
}

}  // namespace

namespace {

// The cycle after a consumed one loses its sentence 1 (it came while the last cycle still waited):
// its sentences 2 and 3 must not complete the stale cycle, whose satellites would then be listed
// twice and counted twice in the SNR sum.
TEST(NmeaFaults, GsvCycleMissingItsFirstSentenceIsDropped) {
    const std::string a1 = sentence("GPGSV,3,1,09,01,,,40,02,,,41,03,,,42,04,,,43");
    const std::string a2 = sentence("GPGSV,3,2,09,05,,,44,06,,,45,07,,,46,08,,,47");
    const std::string a3 = sentence("GPGSV,3,3,09,09,,,48");
    const std::string b1 = sentence("GPGSV,3,1,09,01,,,30,02,,,31,03,,,32,04,,,33");
    GsvCollector gsv;
    for (const auto* s : {&a1, &a2, &a3}) gsv.rx820_get_all_gpgsv_data(*s);
    ASSERT_TRUE(gsv.complete());
    gsv.rx820_get_all_gpgsv_data(b1);  // ignored: a cycle waits
    gsv.consume();
    gsv.rx820_get_all_gpgsv_data(a2);
    gsv.rx820_get_all_gpgsv_data(a3);
    EXPECT_FALSE(gsv.complete()) << "sentences 2 and 3 without their 1 make no cycle";

    // Out of order inside a cycle, or with another sentence count: dropped likewise.
    gsv.rx820_get_all_gpgsv_data(a1);
    gsv.rx820_get_all_gpgsv_data(a3);
    gsv.rx820_get_all_gpgsv_data(a3);
    EXPECT_FALSE(gsv.complete());
    gsv.rx820_get_all_gpgsv_data(a1);
    gsv.rx820_get_all_gpgsv_data(sentence("GPGSV,2,2,09,05,,,44,06,,,45,07,,,46,08,,,47"));
    EXPECT_FALSE(gsv.complete());

    // The next whole cycle is taken, each satellite once.
    for (const auto* s : {&a1, &a2, &a3}) gsv.rx820_get_all_gpgsv_data(*s);
    ASSERT_TRUE(gsv.complete());
    SignalList list;
    ASSERT_EQ(rx820_get_excellent_gpgsv_data(gsv.cycle(), list), 1);
    EXPECT_EQ(list.count, 9);
}

}  // namespace
