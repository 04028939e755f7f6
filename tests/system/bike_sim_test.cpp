// velora-sim's bike, driven from the box's end of the bike-bus line by a scripted peer: what each
// part answers, byte for byte, and how the scenario and fault verbs change it.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bike_world.h"
#include "serial/message_ids.h"

using namespace velora_test;

namespace {

// In the literal frames of this test a frame is 02, destination, source, id and length (each two
// bytes, low byte first), the data, two checksum bytes and 03. The box shows up there as 06, the
// display as 03, the motor as 01 and a broadcast as FF.
constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kBattery1 = NodeAddress::BATTERY1;
constexpr NodeAddress kBattery2 = NodeAddress::BATTERY2;
constexpr NodeAddress kBattery3 = NodeAddress::BATTERY3;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr NodeAddress kHubLock = NodeAddress::HUB_LOCK;
constexpr NodeAddress kBroadcast = NodeAddress::BROADCAST;

// The worked example: the box asks the display for the system status.
const Bytes kStatusQuery = {0x02, 0x03, 0x06, 0x07, 0xF1, 0x00, 0x00, 0x3A, 0x88, 0x03};
// The display's broadcasts: on (data 02 00 00 00) and off (00 00 00 00).
const Bytes kStatusOn = {0x02, 0xFF, 0x03, 0x07, 0xF1, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x51, 0x1A, 0x03};
// One data byte differs from the "on" frame, and with it both checksum bytes (51 1A there, 39 F7
// here), so a change to the data means new checksum bytes too.
const Bytes kStatusOff = {0x02, 0xFF, 0x03, 0x07, 0xF1, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x39, 0xF7, 0x03};

// The answer a part sends the box: addresses exchanged, same id.
Bytes answer_from(NodeAddress part, MsgId id, const Bytes& data) { return bus_frame(kBox, part, id, data); }

// Pads with zero bytes up to width and never cuts: "VB36-14A" at width 10 gives its eight
// characters and two zeros, while width 0 leaves the text at its own length.
Bytes text(const std::string& t, size_t width = 0) {
    Bytes b(t.begin(), t.end());
    if (b.size() < width) b.resize(width, 0);
    return b;
}

// Only the time scale is set; the other options keep their defaults. The scale is device seconds
// per host second, so at 20 a sleep of 6 s lets 120 device seconds pass.
BikeSim::Options options(double scale) {
    BikeSim::Options o;
    o.time_scale = scale;
    return o;
}

// The sandbox has to stay the first member: the simulator and the peer are both constructed from
// it, and since members are destroyed in reverse order they are gone before it is.
struct Fixture {
    Sandbox box;
    BikeSim sim;
    BusPeer peer{box};

    // The peer opens its end only after the simulator has reported ready. A constructor cannot use
    // the ASSERT macros, so a failed start is recorded here and the test body still runs.
    explicit Fixture(double scale = 1) : sim(box, options(scale)) {
        EXPECT_TRUE(sim.ready()) << sim.process().output();
        EXPECT_TRUE(peer.open());
    }
    // For commands that must succeed. The ASSERT leaves only this helper, so after a refused
    // command the test is marked failed but carries on; a test that expects a refusal calls
    // sim.ctl itself.
    void ctl(const std::vector<std::string>& words) {
        std::string answer = sim.ctl(words);
        ASSERT_TRUE(answer.starts_with("ok")) << answer;
    }
    // The data of the answer to a data-less request, or nullopt.
    std::optional<Bytes> data_of(NodeAddress dst, MsgId id) {
        // No answer and an answer that does not parse both end as nullopt. The payload is copied
        // into its own Bytes, so the result does not depend on the local frame.
        auto f = peer.ask(dst, id);
        if (!f) return std::nullopt;
        auto v = parse_bus_frame(*f);
        if (!v) return std::nullopt;
        return Bytes(v->data.begin(), v->data.end());
    }
    // Reads the metres low byte first: 40 E2 01 00 is 0x0001E240, or 123456. A missing or wrongly
    // sized answer fails the test and yields 0.
    uint32_t odometer() {
        auto d = data_of(kMotor, MsgId::ODOMETER);
        EXPECT_TRUE(d && d->size() == 4);
        // Checked a second time because the EXPECT above does not return, and indexing a missing
        // or short answer would be undefined.
        if (!d || d->size() != 4) return 0;
        // The top byte is widened to uint32_t before the shift; as a plain int, a value of 0x80 or
        // more shifted by 24 would run into the sign bit.
        return (*d)[0] | (*d)[1] << 8 | (*d)[2] << 16 | static_cast<uint32_t>((*d)[3]) << 24;
    }
};

}  // namespace

// Walks the box's own polling table, so a row added there without an expected answer fails here.
// Each answer is compared as a whole frame, with addresses, length and checksum.
TEST(BikeSim, AnswersEveryPolledRowByteForByte) {
    Fixture t;
    t.ctl({"bike-power", "on"});
    t.ctl({"bike-battery", "2", "add", "62"});
    // Three different charges make a mixed-up pack visible. The expected pack values follow the
    // charge: 36000 + 60 x soc mV and 14 x soc units of 10 mAh, so 43 percent gives 38580 mV (B4
    // 96) and 602 units (5A 02).
    t.ctl({"bike-battery", "3", "add", "43"});

    // The standing bike with packs at 80, 62 and 43 percent.
    const std::map<std::pair<NodeAddress, MsgId>, Bytes> expected = {
        {{kMotor, MsgId::ODOMETER}, {0x40, 0xE2, 0x01, 0x00}},  // 123456 m
        {{kMotor, MsgId::ERROR}, {0x00, 0x00}},
        {{kMotor, MsgId::SUPPORT_LEVEL}, {0x02}},
        {{kMotor, MsgId::MOTOR_POWER}, {0x00, 0x00}},
        {{kMotor, MsgId::RIDER_POWER}, {0x00, 0x00}},
        {{kMotor, MsgId::RANGE}, {0xF0, 0xEF, 0x10, 0x00}},  // (80 + 62 + 43) x 6000 dm
        {{kMotor, MsgId::DISPLAY_STATUS}, {0x00, 0x00, 0x40, 0x80, 0x00, 0x01}},
        {{kMotor, MsgId::MOTOR_LIGHT}, {0x00, 0x00}},
        {{kMotor, MsgId::MOTOR_LOCK}, {0x00, 0x00}},
        {{kBattery1, MsgId::BATTERY_TEMPERATURE}, {0x19, 0x00}},
        {{kBattery1, MsgId::BATTERY_VOLTAGE}, {0x60, 0x9F}},  // 40800 mV
        {{kBattery1, MsgId::BATTERY_CURRENT}, {0xCE, 0xFF}},  // -50 mA
        {{kBattery1, MsgId::BATTERY_SOC}, {0x50, 0x00}},
        {{kBattery1, MsgId::BATTERY_REMAINING}, {0x60, 0x04}},  // 1120 x 10 mAh
        {{kBattery1, MsgId::BATTERY_CHARGING}, {0x00}},
        {{kBattery1, MsgId::ERROR}, {0x00, 0x00}},
        {{kBattery2, MsgId::BATTERY_SOC}, {0x3E, 0x00}},
        {{kBattery2, MsgId::BATTERY_TEMPERATURE}, {0x19, 0x00}},
        {{kBattery2, MsgId::BATTERY_VOLTAGE}, {0x28, 0x9B}},
        {{kBattery2, MsgId::BATTERY_CURRENT}, {0xCE, 0xFF}},
        {{kBattery2, MsgId::BATTERY_REMAINING}, {0x64, 0x03}},
        {{kBattery2, MsgId::BATTERY_CHARGING}, {0x00}},
        {{kBattery2, MsgId::ERROR}, {0x00, 0x00}},
        {{kBattery3, MsgId::BATTERY_SOC}, {0x2B, 0x00}},
        {{kBattery3, MsgId::BATTERY_TEMPERATURE}, {0x19, 0x00}},
        {{kBattery3, MsgId::BATTERY_VOLTAGE}, {0xB4, 0x96}},
        {{kBattery3, MsgId::BATTERY_CURRENT}, {0xCE, 0xFF}},
        {{kBattery3, MsgId::BATTERY_REMAINING}, {0x5A, 0x02}},
        {{kBattery3, MsgId::BATTERY_CHARGING}, {0x00}},
        {{kBattery3, MsgId::ERROR}, {0x00, 0x00}},
    };
    // The three broadcasts carry the box's values; nobody answers them.
    const std::map<MsgId, Bytes> broadcast_data = {
        {MsgId::LTE_SIGNAL, {23}}, {MsgId::GPS_VALID, {1, 0}}, {MsgId::GPS_SIGNAL, {0x34, 0x01}}};

    // Counts requests by key because the table repeats some rows; the totals are held against the
    // simulator's own counters at the end.
    std::map<std::string, int> asked;
    for (const PollRow& row : polling_rows()) {
        ++asked[poll_key(row.dst, row.id)];
        if (row.dst == kBroadcast) {
            // Sent without waiting, since no answer is due. at() throws for a broadcast id without
            // data in the map, so a new broadcast row cannot slip through.
            t.peer.send(row.dst, row.id, broadcast_data.at(row.id));
            continue;
        }
        auto want = expected.find({row.dst, row.id});
        // Has to be an ASSERT, as want is dereferenced below and end() must not be.
        ASSERT_NE(want, expected.end()) << poll_key(row.dst, row.id);
        auto got = t.peer.ask(row.dst, row.id);
        ASSERT_TRUE(got) << poll_key(row.dst, row.id) << " unanswered";
        EXPECT_EQ(hex(*got), hex(answer_from(row.dst, row.id, want->second))) << poll_key(row.dst, row.id);
    }
    // One literal answer, independent of the codec.
    EXPECT_EQ(hex(*t.peer.ask(kMotor, MsgId::ODOMETER)), "02 06 01 0D 01 04 00 40 E2 01 00 FD 02 03");
    // The simulator counted the extra odometer request too, so the expected total has to include
    // it.
    ++asked[poll_key(kMotor, MsgId::ODOMETER)];

    nlohmann::json bike = t.sim.bike();
    ASSERT_TRUE(bike.is_object());
    // Equal sizes together with the key-by-key check below mean the simulator recorded no request
    // under any other key.
    EXPECT_EQ(bike["polls"].size(), asked.size()) << bike["polls"].dump();
    for (const auto& [key, n] : asked) {
        SCOPED_TRACE(key);
        EXPECT_EQ(bike["polls"][key]["asked"], n);
        EXPECT_EQ(bike["polls"][key]["answered"], key.starts_with("BROADCAST") ? 0 : n);
    }
    EXPECT_EQ(bike["heard"]["csq"], 23);
    EXPECT_EQ(bike["heard"]["gps_fix"], 1);
    // Sent as 34 01, low byte first, and so heard as 0x0134.
    EXPECT_EQ(bike["heard"]["gps_snr"], 0x0134);
    EXPECT_EQ(bike["bad_frames"], 0);
}

TEST(BikeSim, TheDisplayBroadcastsWhileOnAndAnswersThePowerRequest) {
    // At this scale a host held up for half a second still leaves most broadcasts and the shutdown
    // window's confirmations in their device time.
    constexpr double kScale = 5;
    // Turns device seconds into host time: at scale 5, dev(4) is 800 ms and one broadcast period
    // is 200 ms.
    const auto dev = [](double device_s) { return std::chrono::milliseconds(static_cast<long>(device_s * 1000 / kScale)); };
    Fixture t(kScale);
    // Switched off, the display neither broadcasts nor answers; the packs still do.
    t.peer.send_raw(kStatusQuery);
    // The 800 ms cover four broadcast periods, so an empty result rules out broadcasts as well as
    // an answer to the query.
    EXPECT_TRUE(t.peer.frames_for(dev(4)).empty());
    EXPECT_FALSE(t.data_of(kMotor, MsgId::ODOMETER));
    EXPECT_EQ(t.data_of(kBattery1, MsgId::BATTERY_SOC), (Bytes{0x50, 0x00}));

    t.ctl({"bike-power", "on"});
    auto first = t.peer.next_frame(500ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(hex(*first), hex(kStatusOn)) << "the display announces itself at once";
    t.peer.drain();
    t.peer.send_raw(kStatusQuery);
    auto answer = t.peer.next_frame(500ms);
    ASSERT_TRUE(answer);
    // The display replies with its broadcast frame, addressed to FF and not to the box, so
    // answer_from would build the wrong expectation here.
    EXPECT_EQ(hex(*answer), hex(kStatusOn));
    // Once a device second: ten in ten seconds, half as many at half the rate.
    std::vector<Bytes> heard = t.peer.frames_for(dev(10));
    // Ten are due in this window. Eight leaves room for a late start or end, yet half the rate
    // would bring only about five and fail.
    EXPECT_GE(heard.size(), 8u);
    for (const Bytes& f : heard) EXPECT_EQ(hex(f), hex(kStatusOn));

    t.ctl({"bike-power", "off"});
    std::optional<Bytes> last;
    // Skips leftover "on" frames and stops at the first different frame, or with nullopt after 500
    // ms of silence, which is more than two broadcast periods. The ASSERT below tells these two
    // endings apart.
    while ((last = t.peer.next_frame(500ms)) && *last == kStatusOn) {
    }  // broadcasts still on their way when the power went
    ASSERT_TRUE(last);
    EXPECT_EQ(hex(*last), hex(kStatusOff));
    // Shutting down, it still confirms "off" for a few seconds; then it is gone.
    t.peer.send_raw(kStatusQuery);
    auto confirm = t.peer.next_frame(dev(2));
    ASSERT_TRUE(confirm);
    EXPECT_EQ(hex(*confirm), hex(kStatusOff));
    // Waits out the shutdown window, then drains any "off" frames that arrived meanwhile, so that
    // what is heard next can only be new traffic.
    std::this_thread::sleep_for(dev(5));
    t.peer.drain();
    t.peer.send_raw(kStatusQuery);
    EXPECT_TRUE(t.peer.frames_for(dev(4)).empty());
    // The control side still reports the state although the display no longer speaks on the bus.
    EXPECT_EQ(t.sim.bike()["power"], false);
}

TEST(BikeSim, RidingMovesTheOdometerAndDrainsThePack) {
    constexpr double kScale = 20;
    // 20 km/h in metres per second, about 5.56.
    constexpr double kMetresPerDeviceSecond = 20.0 / 3.6;
    Fixture t(kScale);
    t.ctl({"bike-power", "on"});
    const uint32_t start = t.odometer();
    t.ctl({"bike-ride", "on"});
    const auto from = std::chrono::steady_clock::now();
    EXPECT_EQ(t.data_of(kMotor, MsgId::MOTOR_POWER), (Bytes{0xFA, 0x00}));         // 250 W
    EXPECT_EQ(t.data_of(kMotor, MsgId::RIDER_POWER), (Bytes{0x78, 0x00}));         // 120 W
    EXPECT_EQ(t.data_of(kBattery1, MsgId::BATTERY_CURRENT), (Bytes{0xA8, 0xE4}));  // -7000 mA from the only pack

    std::this_thread::sleep_for(6s);  // 120 device seconds: about 670 m
    t.ctl({"bike-ride", "off"});
    // The distance is judged by measured time and not by the nominal 6 s, because the three
    // requests and the control commands also take time while the bike rides.
    const double device_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count() * kScale;
    const uint32_t end = t.odometer();
    const double want = device_s * kMetresPerDeviceSecond;
    // The slack covers the moments between the commands taking effect and the clock and odometer
    // readings. For exactly 120 device seconds want is about 667 m and the accepted range about
    // 617 to 678 m. An odometer running backwards would wrap around as unsigned and fail the upper
    // bound.
    EXPECT_GT(end - start, want - 3 * kMetresPerDeviceSecond - 0.05 * want) << device_s << " device s";
    EXPECT_LT(end - start, want + 2 * kMetresPerDeviceSecond) << device_s << " device s";

    nlohmann::json bike = t.sim.bike();
    const int soc = bike["batteries"][0]["soc"];
    EXPECT_LT(soc, 80) << "about one percent per 500 m";
    // Some 670 m cost a little over one percent, so the whole-number charge may read 79 or 78.
    EXPECT_GE(soc, 78);
    // Derived from the charge just read, not from a fixed number, because that charge may be
    // either value: 78 percent gives 468000 dm.
    EXPECT_EQ(bike["range"], soc * 6000);
    EXPECT_EQ(bike["odometer"], end);
    EXPECT_EQ(t.data_of(kMotor, MsgId::MOTOR_POWER), (Bytes{0x00, 0x00}));
    EXPECT_EQ(t.data_of(kMotor, MsgId::RIDER_POWER), (Bytes{0x00, 0x00}));

    // Riding a bike that is off moves nothing.
    t.ctl({"bike-power", "off"});
    // The command itself is still accepted while the bike is off; only the movement must not
    // happen.
    t.ctl({"bike-ride", "on"});
    // Ten device seconds at this scale, enough for about 56 m if the bike did move.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(t.sim.bike()["odometer"], end);
    EXPECT_EQ(t.sim.bike()["moving"], false);
}

// The bike starts locked and lit, so the unlock and light-off requests from the box have something
// to change.
TEST(BikeSim, LockLightAndPasswordFromTheBikeAndFromTheBox) {
    Fixture t;
    t.ctl({"bike-power", "on"});
    t.ctl({"bike-lock", "on"});
    t.ctl({"bike-light", "on"});
    EXPECT_EQ(t.data_of(kMotor, MsgId::MOTOR_LOCK), (Bytes{0x01, 0x00}));
    EXPECT_EQ(t.data_of(kMotor, MsgId::MOTOR_LIGHT), (Bytes{0x01, 0x00}));

    // The first data byte is the wanted state. The second is an arbitrary value that has to come
    // back unchanged.
    struct Case {
        NodeAddress dst;
        MsgId id;
        Bytes request;
        Bytes answer;
    };
    const Case cases[] = {
        {kMotor, MsgId::MOTOR_LOCK, {0x00, 0x05}, {0x00, 0x05}},  // unlock, p1 passed through
        {kMotor,
         MsgId::MOTOR_LOCK,
         {0x00, 0x05},
         {0x00, 0x05}},  // the state it already has: answered all the same
        {kDisplay, MsgId::MOTOR_LIGHT, {0x00, 0x09}, {0x00, 0x09}},    // light off through the display
        {kDisplay, MsgId::SKIP_PASSWORD, {0x01, 0x00}, {0x01, 0x00}},  // skip the password entry
    };
    // The order matters because the cases share one bike: the first unlocks it, and the second
    // then asks for the state it already has.
    for (const Case& c : cases) {
        SCOPED_TRACE(poll_key(c.dst, c.id));
        auto got = t.peer.ask(c.dst, c.id, c.request);
        ASSERT_TRUE(got);
        EXPECT_EQ(hex(*got), hex(answer_from(c.dst, c.id, c.answer)));
    }
    EXPECT_FALSE(t.peer.ask(kDisplay, MsgId::SKIP_PASSWORD, {}, 300ms)) << "a skip without data is no request";
    EXPECT_EQ(t.data_of(kMotor, MsgId::MOTOR_LOCK), (Bytes{0x00, 0x00}));
    EXPECT_EQ(t.data_of(kMotor, MsgId::MOTOR_LIGHT), (Bytes{0x00, 0x00})) << "one light, whoever switched it";

    nlohmann::json bike = t.sim.bike();
    EXPECT_EQ(bike["lock"], false);
    EXPECT_EQ(bike["light"], false);
    // Only the request with data counts; the empty one must leave the counter at 1.
    EXPECT_EQ(bike["password_skips"], 1);
}

TEST(BikeSim, BatteriesComeAndGo) {
    Fixture t;
    // Only pack 1 is in by default; the packs answer also while the bike is off.
    EXPECT_EQ(t.data_of(kBattery1, MsgId::BATTERY_SOC), (Bytes{0x50, 0x00}));
    // Uses ask directly to limit the wait to 300 ms, as silence is the expected result.
    EXPECT_FALSE(t.peer.ask(kBattery2, MsgId::BATTERY_SOC, {}, 300ms));

    t.ctl({"bike-battery", "2", "add", "55"});
    t.ctl({"bike-battery", "1", "remove"});
    EXPECT_EQ(t.data_of(kBattery2, MsgId::BATTERY_SOC), (Bytes{0x37, 0x00}));
    EXPECT_EQ(t.data_of(kBattery2, MsgId::BATTERY_VOLTAGE), (Bytes{0x84, 0x99}));  // 39300 mV
    // Standing by with the bike off, a pack draws 5 mA; with the bike on the same reading is -50
    // mA, as in the polled-row test.
    EXPECT_EQ(t.data_of(kBattery2, MsgId::BATTERY_CURRENT), (Bytes{0xFB, 0xFF}));  // -5 mA standing by
    EXPECT_FALSE(t.peer.ask(kBattery1, MsgId::BATTERY_SOC, {}, 300ms));
    t.ctl({"bike-power", "on"});
    // Only packs that are in count: 55 x 6000 is 330000, or 0x00050910. Pack 1 with its 80 percent
    // would have added 480000.
    EXPECT_EQ(t.data_of(kMotor, MsgId::RANGE), (Bytes{0x10, 0x09, 0x05, 0x00}));  // 55 x 6000 dm

    // A pack taken out and put back keeps its charge unless one is given.
    t.ctl({"bike-battery", "2", "remove"});
    t.ctl({"bike-battery", "2", "add"});
    EXPECT_EQ(t.data_of(kBattery2, MsgId::BATTERY_SOC), (Bytes{0x37, 0x00}));
    // Adding a pack that is already in is allowed and sets its charge.
    t.ctl({"bike-battery", "2", "add", "100"});
    EXPECT_EQ(t.data_of(kBattery2, MsgId::BATTERY_REMAINING), (Bytes{0x78, 0x05}));  // full: 1400 x 10 mAh

    // The identity and gauge values of a pack.
    const std::vector<std::pair<MsgId, Bytes>> identity = {
        {MsgId::BATTERY_MANUFACTURER, text("VELOCELL", 10)},
        {MsgId::BATTERY_MODEL, text("VB36-14A", 10)},
        {MsgId::BATTERY_MANUFACTURE_DATE, {0xE7, 0x07, 0x05, 0x11}},
        {MsgId::SERIAL_NUMBER, text("VB36P2-230517-0000000002")},
        {MsgId::HMI_UART_PROTOCOL, {0x01, 0x00, 0x00, 0x00}},
        {MsgId::SOFTWARE_VERSION, {0x01, 0x04, 0x00, 0x00}},
        {MsgId::HARDWARE_VERSION, {0x02, 0x00, 0x00, 0x00}},
        {MsgId::BATTERY_HEALTH, {0x61}},
        {MsgId::BATTERY_FULL_CAPACITY, {0x78, 0x05}},
        {MsgId::BATTERY_CYCLE_COUNT, {0x2A, 0x00}},
        {MsgId::BATTERY_LAST_CHARGE, {0x03, 0x00}},
    };
    // Manufacturer and model are padded to ten bytes, while the serial number goes out at its own
    // length.
    for (const auto& [id, data] : identity) {
        SCOPED_TRACE(poll_key(kBattery2, id));
        auto got = t.peer.ask(kBattery2, id);
        ASSERT_TRUE(got);
        EXPECT_EQ(hex(*got), hex(answer_from(kBattery2, id, data)));
    }
    nlohmann::json packs = t.sim.bike()["batteries"];
    // The array is indexed by pack number minus one and keeps an entry for a pack that is out.
    EXPECT_EQ(packs[0]["present"], false);
    EXPECT_EQ(packs[1]["present"], true);
    EXPECT_EQ(packs[1]["soc"], 100);
    EXPECT_EQ(packs[2]["present"], false);
}

TEST(BikeSim, ErrorCodesAreReportedUntilCleared) {
    Fixture t;
    t.ctl({"bike-power", "on"});
    t.ctl({"bike-battery", "3", "add"});
    t.ctl({"bike-error", "motor", "0x1234"});
    // Without a pack number the code goes to pack 1; with one, the code comes first and the pack
    // second, so the next line sets code 9 on pack 3.
    t.ctl({"bike-error", "battery", "7"});
    t.ctl({"bike-error", "battery", "9", "3"});
    EXPECT_EQ(t.data_of(kMotor, MsgId::ERROR), (Bytes{0x34, 0x12}));
    EXPECT_EQ(t.data_of(kMotor, MsgId::ERROR), (Bytes{0x34, 0x12})) << "a code stays until the part clears it";
    EXPECT_EQ(t.data_of(kBattery1, MsgId::ERROR), (Bytes{0x07, 0x00}));
    EXPECT_EQ(t.data_of(kBattery3, MsgId::ERROR), (Bytes{0x09, 0x00}));
    t.ctl({"bike-error", "motor", "0"});
    EXPECT_EQ(t.data_of(kMotor, MsgId::ERROR), (Bytes{0x00, 0x00}));
    // Clearing the motor's code leaves the packs' codes alone.
    EXPECT_EQ(t.sim.bike()["batteries"][2]["error"], 9);
}

TEST(BikeSim, ComponentQueriesAndOneWayCommands) {
    Fixture t;
    // The GD32 answers while the bike is off: the box powers it.
    EXPECT_EQ(t.data_of(kGd32, MsgId::GD32_APP_VERSION), (Bytes{0x03, 0x00, 0x01, 0x07}));
    EXPECT_EQ(t.data_of(kGd32, MsgId::GD32_BOOT_VERSION), (Bytes{0x03, 0x00, 0x00, 0x01}));
    EXPECT_EQ(t.data_of(kGd32, MsgId::BOOT_VERSION), (Bytes{0x03, 0x00, 0x00, 0x01}));
    // Unlike the GD32, the display is silent while the bike is off.
    EXPECT_FALSE(t.peer.ask(kDisplay, MsgId::SOFTWARE_VERSION, {}, 300ms));

    t.ctl({"bike-power", "on"});
    const std::vector<std::pair<PollRow, Bytes>> queries = {
        {{kDisplay, MsgId::SOFTWARE_VERSION}, {0x02, 0x01, 0x00, 0x03}},
        {{kDisplay, MsgId::MODEL}, text("VDP-C240")},
        {{kDisplay, MsgId::BRANCH}, text("velora-hmi/release-2.1")},
        {{kMotor, MsgId::SOFTWARE_VERSION}, {0x01, 0x02, 0x00, 0x05}},
        {{kMotor, MsgId::BOOT_VERSION}, {0x01, 0x00, 0x00, 0x02}},
        {{kMotor, MsgId::SERIAL_NUMBER}, text("MC24A0001234567890ABCDEF")},
        {{kMotor, MsgId::MODEL}, text("VDM-250W-M2")},
        {{kMotor, MsgId::BRANCH}, text("velora-drive/release-2.5")},
    };
    for (const auto& [row, data] : queries) {
        SCOPED_TRACE(poll_key(row.dst, row.id));
        auto got = t.peer.ask(row.dst, row.id);
        ASSERT_TRUE(got);
        EXPECT_EQ(hex(*got), hex(answer_from(row.dst, row.id, data)));
    }

    // A new motor serial number is stored and read back padded to its 24 bytes.
    auto sn = t.peer.ask(kMotor, MsgId::SERIAL_NUMBER, text("NEWSERIAL1"));
    ASSERT_TRUE(sn);
    EXPECT_EQ(hex(*sn), hex(answer_from(kMotor, MsgId::SERIAL_NUMBER, text("NEWSERIAL1", 24))));
    EXPECT_EQ(t.data_of(kMotor, MsgId::SERIAL_NUMBER), text("NEWSERIAL1", 24));

    // Theft notice, standby time, main power output and anything for the hub lock: no answers.
    t.peer.drain();
    t.peer.send(kMotor, MsgId::THEFT, {0x01, 0x00});
    t.peer.send(kBattery1, MsgId::BATTERY_STANDBY_TIME, {0x2C, 0x01});
    // Built by hand because this frame must name the display as its sender. It tells pack 1 that
    // the system is on, which shows up below as main_power_out.
    t.peer.send_raw(bus_frame(kBattery1, kDisplay, MsgId::SYSTEM_STATUS, {0x02, 0x00, 0x00, 0x00}));
    t.peer.send(kHubLock, MsgId::STATE);
    // A broadcast may fall into these 300 ms, so the check is not for silence but that nothing
    // else is heard.
    for (const Bytes& f : t.peer.frames_for(300ms)) EXPECT_EQ(hex(f), hex(kStatusOn)) << "only the display's broadcast";

    nlohmann::json bike = t.sim.bike();
    EXPECT_EQ(bike["motor_serial"], "NEWSERIAL1");
    EXPECT_EQ(bike["theft_notices"], 1);
    // 2C 01 read low byte first is 0x012C, or 300.
    EXPECT_EQ(bike["batteries"][0]["standby_time"], 300);
    EXPECT_EQ(bike["batteries"][0]["main_power_out"], true);
    // A request is counted when it is heard, even if no part answers for that address.
    EXPECT_EQ(bike["polls"]["HUB_LOCK 0x0001"]["asked"], 1);
    EXPECT_EQ(bike["polls"]["HUB_LOCK 0x0001"]["answered"], 0);
}

TEST(BikeSim, LineFaults) {
    Fixture t;
    const Bytes odo_data = {0x40, 0xE2, 0x01, 0x00};
    t.ctl({"bike-power", "on"});

    t.ctl({"bike-silent", "on"});
    t.peer.drain();
    t.peer.send(kMotor, MsgId::ODOMETER);
    // At scale 1 the 1500 ms are longer than one broadcast period, so a display that kept
    // broadcasting would be noticed.
    EXPECT_TRUE(t.peer.frames_for(1500ms).empty()) << "no answers and no broadcasts";
    t.ctl({"bike-silent", "off"});
    EXPECT_TRUE(t.peer.ask(kMotor, MsgId::ODOMETER));

    // Wrong ids keep the data.
    t.ctl({"bike-wrong-id", "on"});
    t.peer.drain();
    t.peer.send(kMotor, MsgId::ODOMETER);
    auto wrong = t.peer.next_frame(500ms);
    ASSERT_TRUE(wrong);
    // The odometer's id 0x010D comes back with bit 0x80 set, as 0x018D, under a valid checksum.
    EXPECT_EQ(hex(*wrong), hex(answer_from(kMotor, static_cast<MsgId>(0x018D), odo_data)));
    t.ctl({"bike-wrong-id", "off"});

    // Corruption breaks every answer's checksum.
    t.ctl({"bike-corrupt", "1"});
    t.peer.drain();
    t.peer.send(kMotor, MsgId::ODOMETER);
    auto bad = t.peer.next_frame(500ms);
    ASSERT_TRUE(bad);
    // Expects exactly a checksum error, so the frame must otherwise keep its form.
    EXPECT_EQ(check_bus_frame(*bad), FrameCheck::BAD_CRC) << hex(*bad);
    t.ctl({"bike-corrupt", "0"});

    // Slow answers arrive late but arrive.
    t.ctl({"bike-slow", "600"});
    t.peer.drain();
    t.peer.send(kMotor, MsgId::ODOMETER);
    // Taken after the send, so the measured delay can come out slightly short; the check below
    // therefore asks for 500 ms and not the full 600.
    const auto sent = std::chrono::steady_clock::now();
    std::optional<Bytes> late;
    while (!late) {
        auto f = t.peer.next_frame(2000ms);
        ASSERT_TRUE(f) << "the slow answer never came";
        // Broadcasts can arrive during the delay and are passed over. Length alone would not do,
        // as a status frame is 14 bytes too; the low id byte, 0D against 07, tells them apart.
        if (f->size() == 14 && (*f)[3] == 0x0D) late = f;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
    EXPECT_EQ(hex(*late), hex(answer_from(kMotor, MsgId::ODOMETER, odo_data)));
    t.ctl({"bike-slow", "0"});

    // Confirms that each fault was switched back off at the line and not merely that answers look
    // normal again.
    nlohmann::json faults = t.sim.line_status()["faults"];
    EXPECT_EQ(faults["silent"], false);
    EXPECT_EQ(faults["corrupt_every"], 0);
    EXPECT_EQ(faults["delay_ms"], 0);
}

TEST(BikeSim, FramesFromTheBoxAreReassembledAndChecked) {
    Fixture t;
    t.ctl({"bike-power", "on"});
    const Bytes request = bus_frame(kMotor, kBox, MsgId::ODOMETER);

    // Noise before a frame, and a frame in two pieces.
    t.peer.drain();
    // The noise contains 03, the end byte of a frame, but no 02, so nothing in it looks like the
    // start of one.
    Bytes noisy = {0x55, 0x03, 0xAA};
    noisy.insert(noisy.end(), request.begin(), request.end());
    t.peer.send_raw(noisy);
    EXPECT_TRUE(t.peer.ask(kMotor, MsgId::SUPPORT_LEVEL));
    // Cuts the frame in the middle of its two-byte id. The pause makes the pieces arrive
    // separately, so the simulator has to keep the first one until the rest comes.
    t.peer.send_raw(Bytes(request.begin(), request.begin() + 4));
    std::this_thread::sleep_for(200ms);
    t.peer.send_raw(Bytes(request.begin() + 4, request.end()));
    bool answered = false;
    for (const Bytes& f : t.peer.frames_for(500ms)) answered |= f[3] == 0x0D;
    EXPECT_TRUE(answered);

    // A damaged frame is not answered; the frame after it is.
    Bytes damaged = request;
    // Turns id 0x010D into 0x010C without renewing the checksum, so the frame is well formed but
    // fails its check.
    damaged[3] ^= 0x01;
    t.peer.send_raw(damaged);
    auto next = t.peer.ask(kMotor, MsgId::RANGE);
    EXPECT_TRUE(next);
    // A key that does not exist reads as null, so this shows the damaged frame was dropped before
    // being counted as a request for 0x010C.
    EXPECT_EQ(t.sim.bike()["polls"]["MOTOR 0x010C"], nullptr);
    // A lower bound, because the noise sent earlier may have been counted as well.
    EXPECT_GE(t.sim.bike()["bad_frames"].get<int>(), 1);
}

TEST(BikeSim, ControlVerbsCheckTheirWords) {
    Fixture t;
    const std::vector<std::vector<std::string>> bad = {
        {"bike-power"},
        {"bike-power", "maybe"},
        {"bike-ride", "on", "off"},
        {"bike-battery", "4", "add"},
        {"bike-battery", "0", "add"},
        {"bike-battery", "2", "insert"},
        {"bike-battery", "2", "add", "101"},
        {"bike-battery", "2", "remove", "50"},
        {"bike-error", "display", "3"},
        {"bike-error", "motor", "0x10000"},
        {"bike-error", "battery", "256"},
        {"bike-error", "battery", "3", "4"},
        {"bike-error", "motor", "3", "1"},
        {"bike-corrupt", "-1"},
        {"bike-corrupt", "two"},
        {"bike-slow"},
        {"bike-wrong-id", "yes"},
    };
    // Many entries sit just past a limit: packs 0 and 4 around 1 to 3, charge 101 above 100, motor
    // code 0x10000 beyond two bytes, battery code 256 beyond one. They go through sim.ctl because
    // the fixture's ctl would fail on a refusal.
    for (const auto& words : bad) {
        std::string answer = t.sim.ctl(words);
        EXPECT_TRUE(answer.starts_with("error usage: ")) << words[0] << ": " << answer;
    }
    EXPECT_EQ(t.sim.ctl({"bike-battery", "3", "add", "30"}), "ok battery 3 added, soc 30");
    // Codes may be given in hex but are echoed in decimal.
    EXPECT_EQ(t.sim.ctl({"bike-error", "battery", "0x0A", "3"}), "ok battery 3 error 10");
    EXPECT_EQ(t.sim.ctl({"bike-power", "on"}), "ok bike-power on");
    nlohmann::json bike = t.sim.bike();
    EXPECT_EQ(bike["power"], true);
    EXPECT_EQ(bike["batteries"][2]["soc"], 30);
    EXPECT_EQ(bike["batteries"][2]["error"], 10);
    std::string help = t.sim.ctl({"help"});
    for (const char* verb : {"bike-power", "bike-ride", "bike-lock", "bike-light", "bike-battery", "bike-error", "bike-silent",
                             "bike-corrupt", "bike-wrong-id", "bike-slow"})
        EXPECT_NE(help.find(std::string(verb) + " "), std::string::npos) << verb;
}
