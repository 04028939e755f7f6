// The NMEA codec's building blocks and sentence handling: checksum, the field extractor's quirks,
// degrees and minutes, GGA/RMC/VTG/GSA, the GSV cycle and the SNR sum of used satellites.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "gnss/nmea.h"

namespace {

using namespace nmea;

// Wraps a sentence body as the receiver sends it.
std::string sentence(std::string_view body) {
    // The sum is the XOR of the characters between '$' and '*', neither included, written as two
    // uppercase hex digits. The line end follows, so the last digit sits at size() - 3, which is
    // where the tests below corrupt it.
    uint8_t sum = 0;
    for (char c : body) sum ^= static_cast<uint8_t>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + std::string(body) + tail;
}

// The textbook GGA sentence with its published checksum.
constexpr std::string_view kGga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";

// `valid` is 1 when the sum after '*' can be read and matches the computed one, and 0 both for a
// mismatch and for a sentence whose sum cannot be read.
struct ChecksumCase {
    std::string_view text;
    int valid;
};
// Characters ahead of the '$' are skipped and do not enter the sum, and the line end is optional.
// A missing '$', a missing '*', no digits after it or a digit that is not hex each give 0.
constexpr ChecksumCase kChecksumCases[] = {
    {kGga, 1},
    {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*46", 0},
    {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*", 0},
    {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 0},
    {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", 0},
    {"\x01junk$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 1},
    {"$GPVTG,338.51,T,0.00,M,0.068,N,0.126,K,A*24", 1},
    {"$GPVTG,338.51,T,0.00,M,0.068,N,0.126,K,A*24\r\n", 1},
    {"$GPGSA,A,1,,,,,,,,,,,,,0.0,0.0,0.0*30", 1},
    {"$GPGSA,A,1,,,,,,,,,,,,,0.0,0.0,0.0*3g", 0},
};

TEST(NmeaChecksum, Table) {
    for (const auto& c : kChecksumCases) EXPECT_EQ(check_data_invalid(c.text), c.valid) << c.text;
}

// The codec hands both sums of a refused sentence to its caller, which prints them.
TEST(NmeaChecksum, BothSumsOfARefusedSentence) {
    // An empty `sums` means that no pair could be read; a mismatch still yields both values.
    // Callers must keep the two apart, since only a mismatch has numbers to print.
    struct Case {
        std::string_view text;
        std::optional<Checksum> sums;
    };
    // The received digits may be lowercase: "a4" is read as 0xA4 and differs from the computed
    // 0x24.
    const Case cases[] = {
        {kGga, Checksum{0x47, 0x47}},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*46", Checksum{0x47, 0x46}},
        {"$GPVTG,338.51,T,0.00,M,0.068,N,0.126,K,A*a4", Checksum{0x24, 0xA4}},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*", std::nullopt},
        {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", std::nullopt},
        {"$GPGSA,A,1,,,,,,,,,,,,,0.0,0.0,0.0*3g", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(checksum_of(c.text), c.sums) << c.text;
}

// `n` counts fields from 0 with the sentence name as field 0, so in the GGA sentence 6 is the fix
// quality. `present` says which of the four outputs get a pointer. `result` is 1 when at least one
// output receives text, even if the first stays empty.
struct ExtractCase {
    std::string_view text;
    int n;
    std::array<bool, 4> present;
    int result;
    std::array<std::string_view, 4> fields;
};
constexpr std::string_view kGsa = "$GPGSA,A,3,04,05,,09,12,,,,,,,,2.5,1.3,2.1*39";
constexpr std::string_view kRmcNoCourse = "$GPRMC,095255.810,V,2712.6404,S,15303.1201,E,0.00,,080407,,,A*6E";
// In kGsa field 5 is empty. Starting at 3, its comma is taken as text and gives ",09"; starting at
// 5, "09" lands in the second output and the empty field 8 gives ",". The extractor does not check
// the sum, so rows without one work too.
const ExtractCase kExtractCases[] = {
    // An empty field inside the run shifts the rest: the comma opens the next output.
    {kGsa, 3, {true, true, true, true}, 1, {"04", "05", ",09", "12"}},
    // An empty first field lands its neighbour in the second output.
    {kGsa, 5, {true, true, true, true}, 1, {"", "09", "12", ","}},
    {kRmcNoCourse, 8, {true, false, false, false}, 0, {"", "", "", ""}},
    {kRmcNoCourse, 7, {true, false, false, false}, 1, {"0.00", "", "", ""}},
    // Absent outputs still count.
    {kGga, 6, {true, false, false, true}, 1, {"1", "", "", "545.4"}},
    {kGga, 0, {true, true, false, false}, 1, {"GPGGA", "123519", "", ""}},
    // The walk stops at the checksum, and past the last field there is nothing.
    {kGga, 13, {true, true, true, true}, 0, {"", "", "", ""}},
    {kGga, 14, {true, true, true, true}, 0, {"", "", "", ""}},
    {"$GPXXX,A", 5, {true, true, true, true}, 0, {"", "", "", ""}},
    {"$GPXXX,A\r\n", 1, {true, true, true, true}, 1, {"A", "", "", ""}},
    {"$GPXXX,\r\n", 1, {true, true, true, true}, 0, {"", "", "", ""}},
    // Thirty-one characters at most per output.
    {"$GPXXX,0123456789012345678901234567890123456789,B", 1, {true, true, false, false}, 1,
     {"0123456789012345678901234567890", "B", "", ""}},
};

TEST(NmeaFieldExtractor, QuirksTable) {
    for (const auto& c : kExtractCases) {
        // Fresh buffers for each row keep the text of one row from passing as the result of the
        // next.
        std::array<Field, 4> f{};
        Outputs out{};
        // An absent output is a null pointer. Its buffer stays empty, so the table expects ""
        // there even when the sentence has text in that field.
        for (std::size_t i = 0; i < 4; ++i) out[i] = c.present[i] ? &f[i] : nullptr;
        EXPECT_EQ(get_offset_value_list(c.text, c.n, out), c.result) << c.text << " n=" << c.n;
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(field_text(f[i]), c.fields[i]) << c.text << " n=" << c.n << " output " << i;
    }
}

// `digits` is how many leading characters are whole degrees; the rest is minutes. The result is in
// millionths of a degree without a sign, as the hemisphere is a separate letter.
struct DegreesCase {
    std::string_view text;
    int digits;
    uint32_t micro;
};
// 4807.038 is 48 + 7.038 / 60 = 48.1173 degrees. The result is rounded to nearest: 31 / 60 gives
// 11.5166666... and thus 11516667, while 59.9999 / 60 gives 89.9999983... and thus 89999998.
// Missing minutes count as zero, and empty text gives 0.
constexpr DegreesCase kDegreesCases[] = {
    {"4807.038", 2, 48117300},     {"01131.000", 3, 11516667},   {"3757.92653", 2, 37965442},
    {"12231.94543", 3, 122532424}, {"2712.6404", 2, 27210673},   {"15303.1201", 3, 153052002},
    {"0000.000", 2, 0},            {"8959.9999", 2, 89999998},   {"17959.9999", 3, 179999998},
    {"", 2, 0},                    {"48", 2, 48000000},          {"00000.0003", 3, 5},
};

TEST(NmeaDegreesMinutes, Table) {
    for (const auto& c : kDegreesCases) EXPECT_EQ(name_text_2_float(c.text, c.digits), c.micro) << c.text;
}

// Equal values must all survive, here the two 44s, and zeros end up last.
TEST(NmeaSort, DescendingBytes) {
    std::vector<uint8_t> v{38, 45, 0, 99, 44, 40, 44};
    zq_quicksort(v);
    EXPECT_EQ(v, (std::vector<uint8_t>{99, 45, 44, 44, 40, 38, 0}));
}

// Joins the three parts of the codec: feed() stores a sentence and passes accepted GSV sentences
// on to the collector, parse() runs one pass over both. The fix lives in `state`, so repeated feed
// and parse calls on one Parser play consecutive seconds.
struct Parser {
    SentenceSlots slots;
    GsvCollector gsv;
    FixState state;
    void feed(std::string_view s) {
        Slot slot{};
        // `slot` is only meaningful after store() has returned true, hence the order of the two
        // conditions.
        if (slots.store(s, &slot) && slot == Slot::GSV) gsv.rx820_get_all_gpgsv_data(s);
    }
    void parse() { state.check_gps_nmea_data(slots, gsv); }
};

TEST(NmeaGga, TextbookFix) {
    Parser p;
    p.feed(kGga);
    p.parse();
    const Fix& f = p.state.fix();
    EXPECT_EQ(f.latitudeV, 48117300u);
    EXPECT_EQ(f.lat_pV, 'N');
    EXPECT_EQ(f.longitudeV, 11516667u);
    EXPECT_EQ(f.longi_pV, 'E');
    EXPECT_EQ(f.satellites_countV, 8);
    // Altitude is in whole metres with the fraction cut off: 545.4 becomes 545.
    EXPECT_EQ(f.altitudeV, 545);
}

TEST(NmeaGga, BadChecksumChangesNothingAndStopsTheSecond) {
    Parser p;
    p.feed(sentence("GPGGA,1,2712.6404,S,15303.1201,E,1,05,1.0,-12.7,M,,M,,"));
    p.feed(sentence("GPRMC,1,A,2712.6404,S,15303.1201,E,10.0,271.3,080407,,,A"));
    p.feed(sentence("GPVTG,271.3,T,,M,10.0,N,18.5,K,A"));
    p.parse();
    const Fix before = p.state.fix();
    // Cut toward zero, not rounded down: -12.7 gives -12.
    EXPECT_EQ(before.altitudeV, -12);
    EXPECT_EQ(before.lat_pV, 'S');
    EXPECT_EQ(before.azimuthV, 271);
    // The rate is the km/h field of VTG, 18.5 cut to 18, and not the 10.0 knots that RMC and VTG
    // also carry.
    EXPECT_EQ(before.gps_rateV, 18);

    p.feed("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*46\r\n");
    // These two have good checksums and new values, course 12 and 55 km/h. If the pass went on
    // after the refused GGA, the comparisons below would show them.
    p.feed(sentence("GPRMC,2,A,2712.6404,S,15303.1201,E,10.0,12.0,080407,,,A"));
    p.feed(sentence("GPVTG,12.0,T,,M,30.0,N,55.6,K,A"));
    p.parse();
    const Fix& after = p.state.fix();
    EXPECT_EQ(after.latitudeV, before.latitudeV);
    EXPECT_EQ(after.altitudeV, before.altitudeV);
    EXPECT_EQ(after.azimuthV, before.azimuthV);
    EXPECT_EQ(after.gps_rateV, before.gps_rateV);
}

// Every sentence of the second refused for its checksum is reported with its sums, per slot; the
// GSV collector reports its own.
TEST(NmeaGga, RefusedChecksumsAreReportedPerSlot) {
    Parser p;
    p.feed(kGga);
    std::string rmc = sentence("GPRMC,2,A,2712.6404,S,15303.1201,E,10.0,12.0,080407,,,A");
    // Flipping the low bit turns one hex digit into another unless the digit is 'A' or 'F', which
    // become '@' and 'G'. The sum would then be unreadable instead of wrong, so the ASSERT_TRUE
    // below guards this when the sentence is edited.
    rmc[rmc.size() - 3] ^= 0x01;
    p.feed(rmc);
    p.feed(sentence("GPVTG,12.0,T,,M,30.0,N,55.6,K,A"));
    ParseReport report;
    p.state.check_gps_nmea_data(p.slots, p.gsv, &report);
    const auto rmc_sums = checksum_of(rmc);
    ASSERT_TRUE(rmc_sums);
    EXPECT_NE(rmc_sums->computed, rmc_sums->received);
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
        if (slot == static_cast<std::size_t>(Slot::RMC))
            EXPECT_EQ(report.crc_mismatch[slot], rmc_sums);
        else
            EXPECT_FALSE(report.crc_mismatch[slot]) << "slot " << slot;
    }

    // A refused GGA stops the second and is the only one reported.
    Parser q;
    q.feed("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*46\r\n");
    q.feed(rmc);
    // `report` still holds the RMC mismatch of the first run, so this also requires each pass to
    // clear old entries before it reports.
    q.state.check_gps_nmea_data(q.slots, q.gsv, &report);
    EXPECT_EQ(report.crc_mismatch[static_cast<std::size_t>(Slot::GGA)], (Checksum{0x47, 0x46}));
    EXPECT_FALSE(report.crc_mismatch[static_cast<std::size_t>(Slot::RMC)]);

    GsvCollector gsv;
    std::string bad = sentence("GPGSV,1,1,01,10,,,30");
    bad[bad.size() - 3] ^= 0x02;
    std::optional<Checksum> refused;
    // The return value is 1 for a refused sentence as well as for a good one; only `refused` tells
    // them apart.
    EXPECT_EQ(gsv.rx820_get_all_gpgsv_data(bad, &refused), 1);
    EXPECT_EQ(refused, checksum_of(bad));
    // Needed besides the comparison above, which would also pass if both sides were empty.
    EXPECT_TRUE(refused);
    EXPECT_EQ(gsv.rx820_get_all_gpgsv_data(sentence("GPGSV,1,1,01,10,,,30"), &refused), 1);
    EXPECT_FALSE(refused) << "a good sentence clears it";
    EXPECT_TRUE(gsv.complete());
}

// `satellites` is the count the fix ends with, not the one in the sentence: quality 0 with 07
// satellites still gives 0. A zero count alone therefore does not say whether a position was kept
// or cleared.
struct LossCase {
    std::string_view quality_and_sats;
    uint8_t satellites;
    bool keeps_position;
};
constexpr LossCase kLossCases[] = {
    {"0,00", 0, true},   // lost fix: the count marks the kept position as invalid
    {"0,07", 0, true},
    {"1,00", 0, true},   // a receiver quirk seen in real logs: quality 1 with no satellites
    {"1,02", 0, false},  // too few satellites: position and altitude cleared
    {"1,01", 0, false},
    {"1,03", 3, true},
};

TEST(NmeaGga, LostFixAndTooFewSatellites) {
    for (const auto& c : kLossCases) {
        Parser p;
        p.feed(kGga);
        p.parse();
        // Same position and altitude as the textbook fix, so the row with three satellites expects
        // the same numbers. Only the rows that clear the position expect zeros.
        p.feed(sentence("GPGGA,123520,4807.038,N,01131.000,E," + std::string(c.quality_and_sats) + ",0.9,545.4,M,,M,,"));
        p.parse();
        const Fix& f = p.state.fix();
        EXPECT_EQ(f.satellites_countV, c.satellites) << c.quality_and_sats;
        EXPECT_EQ(f.latitudeV, c.keeps_position ? 48117300u : 0u) << c.quality_and_sats;
        EXPECT_EQ(f.longitudeV, c.keeps_position ? 11516667u : 0u) << c.quality_and_sats;
        EXPECT_EQ(f.altitudeV, c.keeps_position ? 545 : 0) << c.quality_and_sats;
    }
}

TEST(NmeaRmcVtg, EmptyFieldsKeepTheValueAndNeedAFix) {
    Parser p;
    p.feed(kGga);
    p.feed(sentence("GPRMC,1,A,4807.038,N,01131.000,E,5.0,84.4,230394,,,A"));
    p.feed(sentence("GPVTG,84.4,T,,M,5.0,N,9.3,K,A"));
    p.parse();
    EXPECT_EQ(p.state.fix().azimuthV, 84);
    EXPECT_EQ(p.state.fix().gps_rateV, 9);

    // RMC still has 5.0 knots here, yet the rate must stay at 9: an empty km/h field in VTG is not
    // filled from the knots in RMC.
    p.feed(sentence("GPRMC,2,A,4807.038,N,01131.000,E,5.0,,230394,,,A"));
    p.feed(sentence("GPVTG,,T,,M,,N,,K,A"));
    p.parse();
    EXPECT_EQ(p.state.fix().azimuthV, 84);
    EXPECT_EQ(p.state.fix().gps_rateV, 9);

    // A lost fix stops the parsing before RMC and VTG.
    p.feed(sentence("GPGGA,3,4807.038,N,01131.000,E,0,00,,,M,,M,,"));
    // Course 200 and speed 0 differ from the kept 84 and 9, so reading either sentence despite the
    // lost fix would fail the checks.
    p.feed(sentence("GPRMC,3,V,,,,,0.0,200.0,230394,,,N"));
    p.feed(sentence("GPVTG,200.0,T,,M,0.0,N,0.0,K,N"));
    p.parse();
    EXPECT_EQ(p.state.fix().azimuthV, 84);
    EXPECT_EQ(p.state.fix().gps_rateV, 9);
}

// Byte 0 is 1 in every row and the satellite numbers follow from byte 1. With twelve satellites in
// the sentence, bytes 1 to 11 hold the first eleven and the twelfth does not appear.
struct GsaCase {
    std::string_view body;
    std::array<uint8_t, 12> bytes;  // bytes 0-11 of the used-satellite table
};
// Third row, first group 07,(empty),19,11: the shift yields "07", ",19", "11", "15", and ",19"
// counts as 0. The next group starts at its own field and reads 15 again, so 15 appears twice and
// 19 is lost.
const GsaCase kGsaCases[] = {
    {"GPGSA,A,3,05,13,15,18,20,24,29,,,,,,1.5,0.8,1.2", {1, 5, 13, 15, 18, 20, 24, 29, 0, 0, 0, 0}},
    {"GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,1.5,0.8,1.2", {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    // An empty field inside a group of four shifts the later ones of that group,
    // so a satellite can be read twice and another lost.
    {"GPGSA,A,3,07,,19,11,15,,,,,,,,2.88,1.20,2.62", {1, 7, 0, 11, 15, 15, 0, 0, 0, 0, 0, 0}},
    {"GPGSA,A,3,20,,,,13,31,,04,,,,,02.7,01.4,02.3", {1, 20, 0, 0, 31, 13, 31, 0, 0, 0, 0, 0}},
};

TEST(NmeaGsa, UsedSatelliteBytes) {
    for (const auto& c : kGsaCases) {
        Parser p;
        p.feed(kGga);
        p.feed(sentence(c.body));
        p.parse();
        const auto& info = p.state.gpgsa_info();
        for (std::size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(info[i], c.bytes[i]) << c.body << " byte " << i;
        for (std::size_t i = 12; i < info.size(); ++i) EXPECT_EQ(info[i], 0) << c.body;
    }
}

TEST(NmeaGsv, CycleIsHandedOverOnlyWhenCompleteAndHeldUntilConsumed) {
    GsvCollector gsv;
    const std::string s1 = sentence("GPGSV,3,1,09,01,,,40,02,,,41,03,,,42,04,,,43");
    const std::string s2 = sentence("GPGSV,3,2,09,05,,,44,06,,,45,07,,,46,08,,,47");
    const std::string s3 = sentence("GPGSV,3,3,09,09,,,48");
    const std::string other = sentence("GPGSV,1,1,01,10,,,30");
    gsv.rx820_get_all_gpgsv_data(s1);
    gsv.rx820_get_all_gpgsv_data(s2);
    EXPECT_FALSE(gsv.complete());
    gsv.rx820_get_all_gpgsv_data(s3);
    ASSERT_TRUE(gsv.complete());
    // A complete cycle is not replaced while it waits: this one-sentence cycle is dropped and the
    // count stays 3. After consume() the same sentence is accepted.
    gsv.rx820_get_all_gpgsv_data(other);
    ASSERT_EQ(gsv.cycle().count, 3u);
    // The index is zero-based, and the stored text includes the checksum and the line end.
    EXPECT_EQ(gsv.cycle().sentence(2), s3.substr(0, s3.size()));
    gsv.consume();
    gsv.rx820_get_all_gpgsv_data(other);
    ASSERT_TRUE(gsv.complete());
    EXPECT_EQ(gsv.cycle().count, 1u);
}

TEST(NmeaGsv, BadChecksumAndRestartedCycles) {
    GsvCollector gsv;
    std::string bad = sentence("GPGSV,2,2,05,05,,,44");
    bad[bad.size() - 3] ^= 1;
    gsv.rx820_get_all_gpgsv_data(sentence("GPGSV,2,1,05,01,,,40,02,,,41,03,,,42,04,,,43"));
    gsv.rx820_get_all_gpgsv_data(bad);
    EXPECT_FALSE(gsv.complete());
    // A new first sentence drops the partial cycle.
    gsv.rx820_get_all_gpgsv_data(sentence("GPGSV,2,1,06,11,,,40,12,,,41,13,,,42,14,,,43"));
    gsv.rx820_get_all_gpgsv_data(sentence("GPGSV,2,2,06,15,,,44,16,,,45"));
    ASSERT_TRUE(gsv.complete());
    EXPECT_EQ(gsv.cycle().count, 2u);
    SignalList list;
    ASSERT_EQ(rx820_get_excellent_gpgsv_data(gsv.cycle(), list), 1);
    // Four satellites from the new first sentence and two from the second. Entries left from the
    // dropped cycle would raise the count or put "01" in front.
    ASSERT_EQ(list.count, 6);
    EXPECT_EQ(field_text(list.entries[0].number), "11");
    EXPECT_EQ(field_text(list.entries[5].snr), "45");
}

// `listed` counts satellites heard at 10 or more, `used` those of them that GSA also names, and
// `sum` adds the four strongest of the used ones.
struct SnrCase {
    std::string_view name;
    std::string gsa;
    std::vector<std::string> gsv;
    int32_t listed;
    int32_t used;
    uint16_t sum;
};

TEST(NmeaSnrSum, UsedSatellitesHeardAtTenOrMore) {
    // First case: satellite 05 is the strongest at 50 but GSA does not name it, so 45 + 44 + 40 +
    // 38 = 167. Third: 9 is too weak and two have no value, leaving 10 + 33 + 12 = 55. Fourth: 33
    // + 31 + 30 + 29 = 123, with 20 and 12 left out.
    const SnrCase cases[] = {
        {"best four of the used ones",
         "GPGSA,A,3,01,02,03,04,,,,,,,,,1.0,1.0,1.0",
         {"GPGSV,2,1,05,01,10,100,45,02,20,100,44,03,30,100,40,04,40,100,38",
          "GPGSV,2,2,05,05,50,100,50"},
         5, 4, 167},
        {"weak satellites only",
         "GPGSA,A,3,01,02,03,,,,,,,,,,1.0,1.0,1.0",
         {"GPGSV,1,1,03,01,10,100,09,02,20,100,05,03,30,100,"},
         0, 0, 0},
        {"ten dB counts, empty and missing SNR do not",
         "GPGSA,A,3,01,02,03,04,05,06,,,,,,,1.0,1.0,1.0",
         {"GPGSV,2,1,06,01,10,100,10,02,20,100,,03,30,100,33,04,,,12",
          "GPGSV,2,2,06,05,10,100,9,06,20,100,"},
         3, 3, 55},
        {"more used than four, the rest ignored",
         "GPGSA,A,3,01,02,03,04,05,06,,,,,,,1.0,1.0,1.0",
         {"GPGSV,2,1,06,01,10,100,20,02,20,100,31,03,30,100,33,04,,,12",
          "GPGSV,2,2,06,05,10,100,29,06,20,100,30"},
         6, 6, 123},
    };
    for (const auto& c : cases) {
        Parser p;
        p.feed(kGga);
        p.feed(sentence(c.gsa));
        for (const auto& s : c.gsv) p.feed(sentence(s));
        ASSERT_TRUE(p.gsv.complete()) << c.name;
        SignalList list;
        // Read before parse(), which consumes the cycle. The call returns 1 even when no satellite
        // is strong enough and the list is empty.
        ASSERT_EQ(rx820_get_excellent_gpgsv_data(p.gsv.cycle(), list), 1) << c.name;
        EXPECT_EQ(list.count, c.listed) << c.name;
        p.parse();
        EXPECT_EQ(p.state.iot_gpgsa().count, c.used) << c.name;
        EXPECT_EQ(p.state.fix().gps_snr_num, c.sum) << c.name;
        EXPECT_FALSE(p.gsv.complete()) << c.name;
    }
}

// A sentence that claims more than 31 satellites is limited to 32, and the claim is kept for the
// console line.
TEST(NmeaGsv, AnOversizedSatelliteCountIsKept) {
    struct Case {
        std::string gsv;
        int32_t oversized;
    };
    // 0 means the claim fits. The boundary lies between 31 and 32: a claim of exactly 32 is
    // already reported.
    const Case cases[] = {
        {"GPGSV,1,1,04,01,10,100,45,02,20,100,44,03,30,100,40,04,40,100,38", 0},
        {"GPGSV,1,1,31,01,10,100,45,02,20,100,44,03,30,100,40,04,40,100,38", 0},
        {"GPGSV,1,1,32,01,10,100,45,02,20,100,44,03,30,100,40,04,40,100,38", 32},
        {"GPGSV,1,1,40,01,10,100,45,02,20,100,44,03,30,100,40,04,40,100,38", 40},
    };
    for (const auto& c : cases) {
        GsvCollector gsv;
        // A cycle is complete by its sentence numbers, here 1 of 1, so a claim of 40 satellites
        // with only four present does not hold it back.
        gsv.rx820_get_all_gpgsv_data(sentence(c.gsv));
        ASSERT_TRUE(gsv.complete()) << c.gsv;
        SignalList list;
        rx820_get_excellent_gpgsv_data(gsv.cycle(), list);
        EXPECT_EQ(list.oversized_count, c.oversized) << c.gsv;
    }
}

TEST(NmeaPositioningInfo, TriplesLimitedToTheSatellitesInUse) {
    Parser p;
    p.feed(sentence("GPGGA,1,4807.038,N,01131.000,E,1,03,0.9,545.4,M,,M,,"));
    p.feed(sentence("GPGSA,A,3,01,02,03,04,,,,,,,,,1.0,1.0,1.0"));
    p.feed(sentence("GPGSV,1,1,04,01,10,100,45,02,20,100,44,03,30,100,40,04,40,100,38"));
    p.parse();
    // One length byte, then up to 32 triples of three bytes.
    std::array<uint8_t, 1 + 3 * 32> out{};
    ASSERT_EQ(p.state.rx820_get_excellent_gpgsa_data(out), 1);
    const std::vector<uint8_t> head(out.begin(), out.begin() + 10);
    // Length 9 is three triples of system (1 for GPS), satellite number and SNR. GGA reports three
    // satellites in use while GSA names four, so satellite 04 with 38 is left out.
    EXPECT_EQ(head, (std::vector<uint8_t>{9, 1, 1, 45, 1, 2, 44, 1, 3, 40}));
    EXPECT_EQ(p.state.iot_gpgsa().count, 3);

    // A state that has parsed nothing has no satellites to offer and returns 0.
    FixState empty;
    EXPECT_EQ(empty.rx820_get_excellent_gpgsa_data(out), 0);
}

TEST(NmeaSlots, GpTalkerOnlyAndOverlongSentencesDropped) {
    SentenceSlots slots;
    Slot where{};
    EXPECT_TRUE(slots.store(kGga, &where));
    EXPECT_EQ(where, Slot::GGA);
    EXPECT_FALSE(slots.store("$GNGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*59"));
    EXPECT_FALSE(slots.store("$GPZDA,223251.00,21,04,2016,00,00*6F"));
    // 212 characters with a correct checksum, so only the length can be the reason for refusing
    // it.
    const std::string longer = sentence("GPGGA," + std::string(200, '1'));
    EXPECT_FALSE(slots.store(longer));
    // A refused sentence leaves the slot as it was, even when it is of the same type.
    EXPECT_EQ(slots.get(Slot::GGA), kGga);
}

}  // namespace
