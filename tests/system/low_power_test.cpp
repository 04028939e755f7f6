// Low power and the sleep cycle of a whole box (broker, velora-sim, velora-launcher with the service)
// on an accelerated clock: the remote low-power switch, a parked bike going quiet, the bike switched
// on again, and the sleep cycle on the backup battery woken by the power manager.
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "box_commands.h"
#include "watched_box.h"

using namespace velora_test;

namespace {

constexpr double kScale = 20;
constexpr int kTidyInterval = 30;
constexpr int kLowPowerInterval = 120;

// The utc of every tidy-data record the watcher printed, with the interval each one carries.
struct Tidy {
    uint32_t utc;
    int interval;
};
std::vector<Tidy> tidy_records(Process& watch) {
    std::vector<Tidy> out;
    std::istringstream lines(watch.output());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with('{')) continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("record", "") == "tidy_data")
            out.push_back({j.value("utc", 0u), j.value("report_interval_s", -1)});
    }
    return out;
}

// Host time for `device_s` seconds of device time, with room for a loaded machine.
std::chrono::milliseconds device(double device_s) {
    return std::chrono::milliseconds(static_cast<long>(device_s * 1000 / kScale)) + 5s;
}

class LowPowerBox : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(online_.ready());
        set_settings(box_, {{"TidyDataInterval", std::to_string(kTidyInterval)}});
    }
    void start(std::vector<std::pair<std::string, std::string>> env = {}) {
        ASSERT_TRUE(online_.start_answering(std::move(env)));
    }
    Answer cmd(const std::vector<std::string>& words, int timeout_s = 30) {
        return cloud_cmd(world_.broker(), imei_, words, timeout_s);
    }
    nlohmann::json power() { return ctl_json(world_.sim(), {"status"})["power"]; }
    uint64_t bus_bytes_from_box() { return ctl_json(world_.sim(), {"status"})["lines"]["ttyHSL1"]["rx"].get<uint64_t>(); }
    // The receiver switch of the positioning subsystem announces itself at start-up.
    bool gnss_switch_built() { return world_.launcher().count(" --- Start GPS --- ") > 0; }
    bool motion_thread_built() { return world_.sim().ctl({"help"}).find("motion-") != std::string::npos; }
    size_t log_count(std::string_view text) {
        const std::string log = service_log(box_);
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
        return n;
    }
    std::string gps_led() {
        std::string s = read_file(box_.path("/sys/bus/platform/drivers/ledctrl/gps_led"));
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    // Four tidy records after the switch, 120 s apart, all saying 120.
    void expect_low_power_reports(size_t before) {
        ASSERT_TRUE(eventually([&] { return tidy_records(watch_.process()).size() >= before + 5; },
                               device(5 * kLowPowerInterval + kTidyInterval) + 10s))
            << world_.launcher().output().substr(0, 4000);
        const auto t = tidy_records(watch_.process());
        for (size_t i = before + 2; i < t.size(); ++i) EXPECT_EQ(t[i].interval, kLowPowerInterval);
        // Timed on the box's own clock, from the report time it set to the record's stamp.
        const std::vector<ReportGap> gaps = tidy_gaps(world_.launcher().output(), t, before + 2);
        EXPECT_EQ(report_cadence_faults(gaps, kLowPowerInterval), "");
    }
    // Nothing reaches the bike over a window of a dozen polling rows (the first window may still see
    // the last row written while the link was being closed).
    void expect_bus_silent() {
        uint64_t last = bus_bytes_from_box();
        bool silent = false;
        for (int window = 0; window < 2 && !silent; ++window) {
            std::this_thread::sleep_for(device(4) - 5s);
            const uint64_t now = bus_bytes_from_box();
            silent = now == last;
            last = now;
        }
        EXPECT_TRUE(silent) << "the bike-bus link is closed: no polls";
    }
    void expect_bus_polled() {
        const uint64_t before = bus_bytes_from_box();
        EXPECT_TRUE(eventually([&] { return bus_bytes_from_box() > before; }, device(4))) << "the poller runs again";
    }

    WatchedBox online_{kScale, "/watch.out"};
    Sandbox& box_ = online_.box;
    BikeBox& world_ = online_.world;
    EventWatch& watch_ = online_.watch;
    const std::string& imei_ = online_.imei;
};

}  // namespace

TEST_F(LowPowerBox, RemoteSwitchClosesTheBikeBusAndSlowsReportsAndOpensThemAgain) {
    start();
    expect_bus_polled();
    EXPECT_EQ(power()["gpio"]["can"], "1") << "the CAN transceiver is on while the link is open";
    EXPECT_EQ(power()["wake_lock"], "") << "the service's own start-up leaves the sleep cycle to the host";
    const bool gnss = gnss_switch_built();

    Answer on = cmd({"low-power", "on"});
    EXPECT_EQ(on.exit, 0) << on.output;
    EXPECT_EQ(on.response["cmd_id"], 1011);
    EXPECT_EQ(body_of(on), "0100");
    ASSERT_TRUE(world_.launcher().wait_for(" --- lowPower_enable--- ", device(2)));
    EXPECT_EQ(power()["gpio"]["can"], "0");
    expect_bus_silent();
    if (gnss) EXPECT_EQ(gps_led(), "0") << "the receiver is off";
    expect_low_power_reports(tidy_records(watch_.process()).size());

    // Again: already on, nothing changes and the command still answers 1.
    EXPECT_EQ(body_of(cmd({"low-power", "on"})), "0100");
    EXPECT_EQ(world_.launcher().count(" --- lowPower_enable--- "), 1u);

    Answer off = cmd({"low-power", "off"});
    EXPECT_EQ(body_of(off), "0100") << off.output;
    ASSERT_TRUE(world_.launcher().wait_for(" --- lowPower_disable --- ", device(2)));
    EXPECT_EQ(power()["gpio"]["can"], "1");
    expect_bus_polled();
    if (gnss) EXPECT_EQ(gps_led(), "1") << "the receiver is on again";
    const size_t back = tidy_records(watch_.process()).size();
    ASSERT_TRUE(eventually([&] { return tidy_records(watch_.process()).size() >= back + 2; }, device(3 * kTidyInterval)));
    EXPECT_EQ(tidy_records(watch_.process()).back().interval, kTidyInterval);
}

// Needs the positioning thread, which leaves low power once the bike says it is on.
TEST_F(LowPowerBox, BikeSwitchedOnLeavesLowPower) {
    start();
    if (!gnss_switch_built()) GTEST_SKIP() << "the positioning thread (receiver switch) is not in this build";
    ASSERT_EQ(body_of(cmd({"low-power", "on"})), "0100");
    ASSERT_TRUE(world_.launcher().wait_for(" --- lowPower_enable--- ", device(2)));
    expect_bus_silent();

    // The rider switches the bike on from the app's cloud: the request reopens the link itself.
    Answer on = cmd({"power", "on"}, 90);
    EXPECT_EQ(body_of(on), "0100") << on.output;
    ASSERT_TRUE(world_.launcher().wait_for(" --- lowPower_disable --- ", device(5))) << world_.launcher().output().substr(0, 4000);
    EXPECT_EQ(power()["gpio"]["can"], "1");
    EXPECT_EQ(gps_led(), "1");
    expect_bus_polled();
}

// Needs the motion thread, which enters low power after its quiet period with the bike off.
TEST_F(LowPowerBox, ParkedBikeEntersLowPowerAfterItsQuietPeriod) {
    start();
    if (!motion_thread_built()) GTEST_SKIP() << "the motion thread and its sensor model are not in this build";
    world_.ctl({"motion-park"});
    // 10 s before sampling, 100 samples of warm-up, then 9000 quiet samples of 100 ms.
    ASSERT_TRUE(world_.launcher().wait_for(" --- lowPower_enable--- ", device(10 + 10 + 900 + 60)))
        << world_.launcher().output().substr(0, 4000);
    EXPECT_EQ(power()["gpio"]["can"], "0");
    expect_bus_silent();
    if (gnss_switch_built()) EXPECT_EQ(gps_led(), "0");
    expect_low_power_reports(tidy_records(watch_.process()).size());
}

TEST_F(LowPowerBox, SleepCycleOnTheBackupBatterySleepsAndWakesOnAnAlarmEvent) {
    start({{"VELORA_LPM", "1"}});
    ASSERT_TRUE(eventually([&] { return power()["wake_lock"] == "LPM_LOCK_KEY 1000"; }, device(10)))
        << "the wake lock is created: " << power().dump();
    EXPECT_EQ(power()["autosleep"], "off");

    // The main battery goes: the box wakes the modem, waits up to 360 s for a fix it never gets, sleeps.
    world_.ctl({"power-backup", "on", "3700"});
    ASSERT_TRUE(wait_for_log(box_, "IOT_LPM_BEGIN", device(15))) << service_log(box_).substr(0, 4000);
    ASSERT_TRUE(world_.launcher().wait_for("goto sleep success", device(360 + 30)))
        << world_.launcher().output().substr(0, 4000);
    EXPECT_TRUE(wait_for_log(box_, "IOT_LPM_WAITING_NET_GPS timeout, goto sleep", device(1)));
    nlohmann::json p = power();
    EXPECT_EQ(p["autosleep"], "mem") << p.dump();
    EXPECT_EQ(p["wake_unlock"], "LPM_LOCK_KEY") << p.dump();
    EXPECT_EQ(p["usb"]["dusb"], "0") << "checknv 1: USB off while asleep";

    // An event that does not wake: nothing changes.
    ASSERT_EQ(world_.sim().ctl({"power-wake", "sms"}).substr(0, 2), "ok");
    ASSERT_TRUE(world_.launcher().wait_for("read id is 1, event NX_MDM_WAKEUP_NEW_SMS.", device(5)));
    EXPECT_EQ(world_.launcher().count("Wakeup success"), 0u);

    // The RTC alarm wakes it: lock taken, autosleep off, a new wake period.
    const size_t begins = log_count("IOT_LPM_BEGIN");
    ASSERT_EQ(world_.sim().ctl({"power-wake", "rtc"}).substr(0, 2), "ok");
    ASSERT_TRUE(world_.launcher().wait_for("Wakeup success", device(5))) << world_.launcher().output().substr(0, 4000);
    ASSERT_TRUE(eventually([&] { return power()["autosleep"] == "off"; }, device(5)));
    EXPECT_EQ(power()["wake_lock"], "LPM_LOCK_KEY");
    EXPECT_TRUE(wait_for_log(box_, "IOT_LPM_BEGIN", device(15), begins + 1)) << "a new wake period";

    // Main battery back: no further sleep.
    world_.ctl({"power-backup", "off"});
    const size_t sleeps = world_.launcher().count("goto sleep success");
    std::this_thread::sleep_for(device(360 + 30) - 5s);
    EXPECT_EQ(world_.launcher().count("goto sleep success"), sleeps) << "the main battery is back";
}

// The main battery comes back while the box sleeps on the backup battery: the board's resume event
// and the box's own look at the record both end the sleep; on mains nothing of it stays set, and the
// box is online again within the ordinary bring-up, not after the LTE ladder's airplane toggle.
TEST_F(LowPowerBox, MainBatteryBackWakesTheSleepingBoxAndUndoesItsSleepSettings) {
    start({{"VELORA_LPM", "1"}});
    ASSERT_TRUE(eventually([&] { return power()["wake_lock"] == "LPM_LOCK_KEY 1000"; }, device(10)));
    world_.ctl({"power-backup", "on"});
    ASSERT_TRUE(world_.launcher().wait_for("goto sleep success", device(360 + 30)))
        << world_.launcher().output().substr(0, 4000);
    ASSERT_EQ(power()["usb"]["dusb"], "0");
    ASSERT_EQ(power()["autosleep"], "mem");
    const size_t ladder = world_.launcher().count("airplane on off re init lte");

    const std::string back = world_.sim().ctl({"power-backup", "off"});
    EXPECT_NE(back.find("wake event 5"), std::string::npos) << back;
    ASSERT_TRUE(eventually(
        [&] {
            const nlohmann::json p = power();
            return p["autosleep"] == "off" && p["wake_lock"] == "LPM_LOCK_KEY" && p["usb"]["enable"] == "1" &&
                   p["usb"]["dusb"] == "1";
        },
        device(15)))
        << power().dump();
    EXPECT_TRUE(wait_for_log(box_, "main battery back, leaving the sleep cycle", device(5)));
    EXPECT_TRUE(eventually([&] { return body_of(cmd({"echo", "5B"}, 2)) == "5B"; }, device(60)))
        << world_.launcher().output().substr(0, 4000);
    const size_t tidy = tidy_records(watch_.process()).size();
    EXPECT_TRUE(eventually([&] { return tidy_records(watch_.process()).size() > tidy; }, device(kTidyInterval + 5)))
        << "tidy records go out again";
    EXPECT_EQ(world_.launcher().count("airplane on off re init lte"), ladder) << "online without the LTE ladder";
    // And it stays awake on mains.
    const size_t sleeps = world_.launcher().count("goto sleep success");
    std::this_thread::sleep_for(device(60) - 5s);
    EXPECT_EQ(world_.launcher().count("goto sleep success"), sleeps);
    EXPECT_EQ(power()["autosleep"], "off");
}

TEST_F(LowPowerBox, AlarmTimerWakesTheSleepingBoxAndOnlyLogsWhileTheMainBatteryIsThere) {
    set_settings(box_, {{"TidyDataInterval", std::to_string(kTidyInterval)}, {"BackupBatteryInterval", "7"}});
    start({{"VELORA_LPM", "1"}});
    ASSERT_TRUE(world_.launcher().wait_for("init_lpm *** mBackupBattery_interval:420", device(5)));
    // The first expiry with the main battery present: logged, nothing else.
    ASSERT_TRUE(wait_for_log(box_, "main battery online, don't report.", device(420 + 30))) << service_log(box_).substr(0, 4000);
    EXPECT_EQ(log_count("IOT_LPM_BEGIN"), 0u);

    // On the backup battery: asleep after 360 s without a fix, woken by the next expiry.
    world_.ctl({"power-backup", "on"});
    ASSERT_TRUE(world_.launcher().wait_for("goto sleep success", device(360 + 30))) << world_.launcher().output().substr(0, 4000);
    const size_t begins = log_count("IOT_LPM_BEGIN");
    const size_t expiries = log_count("posix_timer_hander entry.");
    ASSERT_TRUE(wait_for_log(box_, "posix_timer_hander entry.", device(420 + 30), expiries + 1));
    EXPECT_TRUE(wait_for_log(box_, "IOT_LPM_BEGIN", device(15), begins + 1)) << "a new wake period";
    EXPECT_EQ(world_.launcher().count("Wakeup success"), 0u) << "no wake event was written";
}

// The simulator's power manager alone: its verbs and what `status` shows.
TEST(PowerManagerSim, BackupBatteryVerbWritesTheRecordAndRefusesBadInput) {
    Sandbox box;
    BikeSim sim(box);
    ASSERT_TRUE(sim.ready()) << sim.process().output();
    struct Case {
        std::vector<std::string> words;
        bool ok;
        int millivolts;
        bool on_backup;
        bool charging;
    };
    const std::vector<Case> cases = {
        {{"power-backup", "on", "3650"}, true, 3650, true, false},
        {{"power-backup", "on", "3800", "charging"}, true, 3800, true, true},
        {{"power-backup", "off"}, true, 3900, false, false},
        {{"power-backup"}, false, 0, false, false},
        {{"power-backup", "maybe"}, false, 0, false, false},
        {{"power-backup", "on", "70000"}, false, 0, false, false},
        {{"power-backup", "on", "-1"}, false, 0, false, false},
    };
    for (const Case& c : cases) {
        nlohmann::json before = ctl_json(sim, {"status"})["power"]["backup"];
        const std::string answer = sim.ctl(c.words);
        EXPECT_EQ(answer.starts_with("ok"), c.ok) << answer;
        nlohmann::json after = ctl_json(sim, {"status"})["power"]["backup"];
        if (!c.ok) {
            EXPECT_EQ(after, before) << "a refused verb changes nothing";
            continue;
        }
        EXPECT_EQ(after["millivolts"], c.millivolts) << answer;
        EXPECT_EQ(after["on_backup"], c.on_backup) << answer;
        EXPECT_EQ(after["charging"], c.charging) << answer;
        const std::string bytes = read_file(box.path("/sim/power/bak_bat_info"));
        ASSERT_EQ(bytes.size(), 6u);
        EXPECT_EQ(static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8), c.millivolts);
        EXPECT_EQ(bytes[3], c.on_backup ? 1 : 0);
    }
    // Without a service there is no wake FIFO: the main battery's return is only in the record.
    EXPECT_NE(sim.ctl({"power-backup", "off"}).find("; no wake event: no wake FIFO"), std::string::npos);
    // Wake events by name need a reader on the FIFO, as the box's power manager does.
    EXPECT_TRUE(sim.ctl({"power-wake", "rtc"}).starts_with("error no wake FIFO")) << "no service has made the FIFO yet";
    EXPECT_TRUE(sim.ctl({"power-wake"}).starts_with("error usage"));
    const nlohmann::json p = ctl_json(sim, {"status"})["power"];
    EXPECT_EQ(p["autosleep"], "off");
    EXPECT_EQ(p["gpio"]["can"], "0");
    EXPECT_EQ(p["usb"]["enable"], "1");
}
