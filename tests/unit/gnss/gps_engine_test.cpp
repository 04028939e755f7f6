// The GNSS engine against the simulated modem's location service (velora-sim over its services
// socket): receiver start and stop with the LED, NMEA indications into the slots, the positioning
// pass, the query functions and the low-power exit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gnss/gps_handle.h"
#include "motion/sensor_handle.h"
#include "gnss/rx820_gps.h"
#include "modem_world.h"
#include "sandbox.h"
#include "service/iotsdk_main.h"
#include "world.h"

using namespace velora_test;
using namespace std::chrono_literals;

namespace {

constexpr double kScale = 20;  // the simulator's epochs come 20 times a host second
constexpr auto kWait = 10s;

class GpsEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("VELORA_TIME_SCALE", std::to_string(kScale).c_str(), 1); }

    std::string led() const { return box_.exists(kGpsLedPath) ? box_.read(kGpsLedPath) : "absent"; }
    std::string slot(nmea::Slot s) const {
        std::array<char, kNmeaInfoSize> buf{};
        if (rx820_loc_get_nmea_info(buf.data()) != 0) return {};
        return nmea::SentenceSlots::from_buffer(buf).get(s).data();
    }
    // Waits for a GGA sentence in the slot that the parser then takes as a fix.
    bool fix_taken() {
        return eventually(
            [&] {
                if (slot(nmea::Slot::GGA).empty()) return false;
                gps_handle_pass();
                return gps_current_fix().satellites_countV >= 3;
            },
            kWait);
    }

    Sandbox box_;
    ModemSim sim_{box_, {{}, kScale}};
};

TEST_F(GpsEngine, ReceiverStartsAndStopsOnceWithTheLed) {
    ASSERT_TRUE(sim_.ready());
    ASSERT_EQ(gps_module_ctl(1), 1);
    ASSERT_EQ(gps_module_ctl(1), 1);
    EXPECT_EQ(get_gps_enable_flag(), 1);
    EXPECT_TRUE(rx820_loc_navigating());
    EXPECT_EQ(sim_.requests("loc-start"), 1);
    EXPECT_EQ(led(), "1");
    EXPECT_EQ(rx820_loc_start_navigation(), -1);  // already started

    gps_module_ctl(0);
    gps_module_ctl(0);
    EXPECT_EQ(get_gps_enable_flag(), 0);
    EXPECT_FALSE(rx820_loc_navigating());
    EXPECT_EQ(sim_.requests("loc-stop"), 1);
    EXPECT_EQ(led(), "0");
    std::array<char, kNmeaInfoSize> buf{};
    EXPECT_EQ(rx820_loc_get_nmea_info(buf.data()), -1);
    EXPECT_EQ(rx820_loc_get_nmea_info(nullptr), -1);
    EXPECT_EQ(rx820_loc_stop_navigation(), -1);
}

TEST_F(GpsEngine, RouteIndicationsBecomeTheFixAndEveryQuery) {
    ASSERT_TRUE(sim_.ready());
    ASSERT_EQ(sim_.ctl({"gnss-route", "-27.21", "153.05", "270", "36"}).rfind("ok", 0), 0u);
    gps_module_ctl(1);
    ASSERT_TRUE(fix_taken()) << sim_.process().output();

    const nmea::Fix f = gps_current_fix();
    EXPECT_EQ(f.lat_pV, 'S');
    EXPECT_EQ(f.longi_pV, 'E');
    // Heading west at 10 m/s: the latitude stays, the longitude falls from where the route began.
    EXPECT_NEAR(f.latitudeV, 27210000, 2);
    EXPECT_LE(f.longitudeV, 153050000u);
    EXPECT_GT(f.longitudeV, 153000000u);
    EXPECT_EQ(f.altitudeV, 35);
    EXPECT_EQ(f.gps_rateV, 36);
    EXPECT_EQ(f.azimuthV, 270);

    char lon_l = 0, lat_l = 0;
    uint32_t lon = 0, lat = 0, speed = 0, snr = 0, alt = 0, course = 0;
    EXPECT_EQ(get_gps_list(&lon_l, &lon, &lat_l, &lat, &speed, &snr, &alt, &course), 7);
    EXPECT_EQ(lat, f.latitudeV);

    iot_gps_info info;
    memset(&info, 0xFF, sizeof info);
    ASSERT_EQ(iot_get_gps_info(&info), 1);
    EXPECT_NEAR(info.latitude, -(f.latitudeV / 1e6), 1e-9);
    EXPECT_NEAR(info.longitude, f.longitudeV / 1e6, 1e-9);
    EXPECT_EQ(info.satellites, 7u);
    EXPECT_EQ(info.unwritten[0], 0xFF);

    // The route's satellites are all used: the SNR sum is its four best, once a cycle was consumed.
    ASSERT_TRUE(eventually(
        [&] {
            gps_handle_pass();
            return gps_current_fix().gps_snr_num != 0;
        },
        kWait));
    EXPECT_EQ(gps_current_fix().gps_snr_num, 46 + 44 + 41 + 38);

    gps_snr_list_t list{};
    ASSERT_EQ(iot_get_gps_snr_data(&list), 1);
    ASSERT_EQ(list.count, 7);
    EXPECT_STREQ(list.entries[0].number, "03");
    EXPECT_STREQ(list.entries[0].snr, "44");

    std::array<char, 256> pos{};
    ASSERT_EQ(iot_get_positioning_info(pos.data()), 1);
    EXPECT_EQ(static_cast<uint8_t>(pos[0]), 3 * 7);
    EXPECT_EQ(pos[1], 1);  // GPS
    EXPECT_EQ(pos[2], 3);
    EXPECT_EQ(pos[3], 44);
}

TEST_F(GpsEngine, LostFixKeepsThePositionButNoQueryOffersIt) {
    ASSERT_TRUE(sim_.ready());
    sim_.ctl({"gnss-route", "48.1173", "11.5167", "0", "0"});
    gps_module_ctl(1);
    ASSERT_TRUE(fix_taken());
    const nmea::Fix before = gps_current_fix();
    ASSERT_EQ(sim_.ctl({"gnss-off"}), "ok no fix");
    ASSERT_TRUE(eventually(
        [&] {
            gps_handle_pass();
            return gps_current_fix().satellites_countV == 0;
        },
        kWait));
    EXPECT_EQ(gps_current_fix().latitudeV, before.latitudeV);
    EXPECT_EQ(gps_current_fix().longitudeV, before.longitudeV);
    iot_gps_info info;
    memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(iot_get_gps_info(&info), 0);
    EXPECT_EQ(info.satellites, 0xABABABABu);
    std::array<char, 256> pos{};
    EXPECT_EQ(iot_get_positioning_info(pos.data()), 0);
}

TEST_F(GpsEngine, OnlyGpTalkerSentencesAreStored) {
    ASSERT_TRUE(sim_.ready());
    // A log of one epoch: once it has been sent the receiver is silent.
    box_.write("/tmp/one.log", "$GPGSA,A,1,,,,,,,,,,,,,0.0,0.0,0.0*30\r\n");
    ASSERT_EQ(sim_.ctl({"gnss-replay", box_.path("/tmp/one.log")}), "ok replaying " + box_.path("/tmp/one.log") + " (1 epochs)");
    EXPECT_EQ(sim_.ctl({"gnss-replay", box_.path("/tmp/none.log")}).rfind("error cannot open", 0), 0u);
    gps_module_ctl(1);
    ASSERT_TRUE(rx820_loc_navigating());
    ASSERT_TRUE(eventually(
        [&] {
            const std::string st = sim_.ctl({"status"});
            return st.find("\"finished\":true") != std::string::npos;
        },
        kWait));
    // Sentences straight into the indication path, as the location service delivers them.
    rx820_loc_nmea_ind("$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*59");
    EXPECT_EQ(slot(nmea::Slot::GGA).find("$GNGGA"), std::string::npos);
    rx820_loc_nmea_ind("$GPZDA,223251.00,21,04,2016,-00,00*4C");
    for (auto s : {nmea::Slot::GGA, nmea::Slot::VTG, nmea::Slot::RMC, nmea::Slot::GSA, nmea::Slot::GSV,
                   nmea::Slot::GLL})
        EXPECT_EQ(slot(s).find("ZDA"), std::string::npos);
    rx820_loc_nmea_ind("$GPGLL,3757.92653,N,12231.94543,W,223251.00,A,A*7F");
    EXPECT_EQ(slot(nmea::Slot::GLL), "$GPGLL,3757.92653,N,12231.94543,W,223251.00,A,A*7F");
}

TEST_F(GpsEngine, PositioningThreadLeavesLowPowerWithTheReceiverOff) {
    ASSERT_TRUE(sim_.ready());
    ASSERT_EQ(get_gps_enable_flag(), 0);
    set_ebike_move_status(1);
    gps_handle_pass();
    EXPECT_EQ(get_ebike_move_status(), 0);
    EXPECT_EQ(sim_.requests("loc-start"), 0);
}

TEST_F(GpsEngine, InitStartsTheThreadOnceAndDeinitEndsIt) {
    ASSERT_TRUE(sim_.ready());
    sim_.ctl({"gnss-route", "37.9654", "-122.5324", "90", "18"});
    ASSERT_EQ(init_gps(), 1);
    ASSERT_EQ(init_gps(), 1);
    EXPECT_EQ(sim_.requests("loc-start"), 1);
    // The thread parses on its own, once a device second.
    ASSERT_TRUE(eventually([] { return gps_current_fix().satellites_countV == 7; }, kWait));
    EXPECT_EQ(gps_current_fix().longi_pV, 'W');
    deinit_gps();
    EXPECT_EQ(get_gps_enable_flag(), 0);
    EXPECT_EQ(led(), "0");
    EXPECT_EQ(sim_.requests("loc-stop"), 1);
    // Started again after the end, as the low-power exit does.
    ASSERT_EQ(init_gps(), 1);
    EXPECT_EQ(sim_.requests("loc-start"), 2);
    deinit_gps();
}

}  // namespace

namespace {

// Without a location service the receiver counts as switched on, navigation stays off, and the
// positioning pass finds no sentences: the fix stays as it was until the next off and on.
TEST(GpsEngineAlone, FailedStartLeavesTheFlagAndNoNavigation) {
    Sandbox box;
    box.write(kGpsLedPath, "0");  // the LED driver's node, as the board has it
    ASSERT_EQ(gps_module_ctl(1), 1);
    EXPECT_EQ(get_gps_enable_flag(), 1);
    EXPECT_FALSE(rx820_loc_navigating());
    EXPECT_EQ(box.read(kGpsLedPath), "1");
    gps_handle_pass();
    EXPECT_EQ(gps_current_fix().satellites_countV, 0);
    char lon_l = 'x', lat_l = 'x';
    uint32_t lon = 1, lat = 1, speed = 1, snr = 1, alt = 1, course = 1;
    EXPECT_EQ(get_gps_list(&lon_l, &lon, &lat_l, &lat, &speed, &snr, &alt, &course), 0);
    EXPECT_EQ(lat, 0u);
    EXPECT_EQ(lat_l, '\0');
    gps_module_ctl(0);
    EXPECT_EQ(box.read(kGpsLedPath), "0");
}

}  // namespace

namespace {

TEST(GpsFacade, AltitudeBelowSeaLevelStaysNegative) {
    const int32_t metres = -12;
    gps_fix_values fix{'W', 'S', 58381600, 34603700, 0, 163, static_cast<uint32_t>(metres), 0, 6};
    iot_gps_info info;
    memset(&info, 0xFF, sizeof info);
    ASSERT_EQ(make_gps_info(fix, &info), 1);
    EXPECT_EQ(info.altitude, -12.0f);
    EXPECT_NEAR(info.longitude, -58.3816, 1e-9);
    EXPECT_NEAR(info.latitude, -34.6037, 1e-9);
}

}  // namespace

namespace {

std::string with_sum(std::string_view body) {
    uint8_t sum = 0;
    for (char c : body) sum ^= static_cast<uint8_t>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + std::string(body) + tail;
}
std::string with_bad_sum(std::string_view body) {
    std::string s = with_sum(body);
    s[s.size() - 3] = s[s.size() - 3] == '0' ? '1' : '0';
    return s;
}
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}
std::string crc_line(const std::string& sentence) {
    const auto sums = nmea::checksum_of(sentence);
    char text[64];
    std::snprintf(text, sizeof text, ":check_data_invalid .. crc:%02x/%02x\n", sums->computed, sums->received);
    return text;
}

// The console lines of the positioning pass that field engineers grep for: a refused checksum with
// both sums (slot sentences and GSV sentences), the SNR sum of every consumed cycle, and a GSV
// sentence claiming more satellites than the list holds.
TEST(GpsEngineLogs, RefusedChecksumsSnrSumsAndOversizedCountsArePrinted) {
    const std::string rmc = with_bad_sum("GPRMC,2,A,2712.6404,S,15303.1201,E,10.0,12.0,080407,,,A");
    const std::string gsv_bad = with_bad_sum("GPGSV,1,1,04,01,10,100,45,02,20,100,44,03,30,100,40,04,40,100,38");
    const std::string gsv = with_sum("GPGSV,1,1,05,01,10,100,45,02,20,100,44,03,30,100,40,04,40,100,38,05,5,5,50");
    const std::string gsv_40 = with_sum("GPGSV,1,1,40,01,10,100,45,02,20,100,44,03,30,100,40,04,40,100,38");
    velora_test::Sandbox box;
    const ChildResult child = run_in_child([&] {
        nmea::SentenceSlots slots;
        slots.store("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
        slots.store(rmc);
        slots.store(with_sum("GPGSA,A,3,01,02,03,04,,,,,,,,,1.0,1.0,1.0"));
        std::array<char, kNmeaInfoSize> buffer{};
        slots.copy_to(buffer);
        auto second = [&](const std::string& cycle, const char* mark) {
            rx820_get_all_gpgsv_data(cycle);
            check_gps_nmea_data(buffer.data());
            printf("<%s>\n", mark);
        };
        rx820_get_all_gpgsv_data(gsv_bad);
        second(gsv, "first");
        second(gsv, "same sum again");
        second(gsv_40, "oversized");
        fflush(stdout);
        _exit(0);
    });
    ASSERT_EQ(child.status, 0) << child.output;
    const std::string& out = child.output;
    EXPECT_EQ(occurrences(out, crc_line(gsv_bad)), 1u) << out;
    EXPECT_EQ(occurrences(out, crc_line(rmc)), 3u) << "the refused RMC sentence, every second: " << out;
    // 45 + 44 + 40 + 38: the fifth (50) is not used in the fix.
    const size_t first = out.find("<first>"), again = out.find("<same sum again>");
    ASSERT_NE(again, std::string::npos) << out;
    EXPECT_EQ(occurrences(out.substr(0, first), "## gps_snr_num = 167 \n"), 1u) << out;
    EXPECT_EQ(occurrences(out.substr(first, again - first), "## gps_snr_num = 167 \n"), 1u)
        << "printed for every consumed cycle, also when the sum did not change: " << out;
    EXPECT_EQ(occurrences(out, "show_satellite_count [40] \r\n"), 1u) << out;
    EXPECT_EQ(occurrences(out.substr(0, again), "show_satellite_count"), 0u) << out;
}

}  // namespace
