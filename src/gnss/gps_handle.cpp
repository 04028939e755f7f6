/*
 * Switches the receiver on and off and keeps the current fix up to date from a background thread.
 * Each pass of that thread runs the wake hook, fetches the sentence buffer and has the parser
 * update the fix held in the one shared Engine. Queries copy their answers out of that same state
 * under fix_mutex, so they see a whole parse or none of it. The satellite signals take a second
 * path: the collector gathers them elsewhere, and a copy of each consumed list is kept here so
 * that it can still be served afterwards.
 */
#include "gnss/gps_handle.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "gnss/rx820_gps.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

namespace {

constexpr unsigned kPassPeriodS = 1;

struct Engine {
    std::mutex fix_mutex;  // the parser's state: written by the positioning thread, read by queries
    nmea::FixState state;
    nmea::SignalList last_signals;  // of the last complete cycle the parser consumed
    bool have_signals = false;

    // Held over a whole switch, so that the flag, the navigation and the LED change together.
    std::mutex gps_ctl_mutex;
    std::atomic<int> gps_enable_flag{0};

    // Guards stopping and thread. It is free during a pass, so a pass may itself call deinit_gps.
    std::mutex thread_mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};
// Never destroyed: the positioning thread and the queries' callers may outlive static destruction.
Engine& e = *new Engine;

void write_led(const char* value) {
    UniqueFile f(fopen(platform::target_path(kGpsLedPath).c_str(), "w"));
    if (f) fputs(value, f.get());
}

void gps_handle_loop() {
    for (;;) {
        gps_handle_pass();
        std::unique_lock lock(e.thread_mutex);
        // The predicate is tested before sleeping, so a stop raised during the pass ends the loop
        // at once instead of a second later. The wait starts after the pass, whose own duration
        // therefore adds to the period.
        e.wake.wait_for(lock, platform::clock::host_duration(std::chrono::seconds(kPassPeriodS)),
                        [] { return e.stopping; });
        if (e.stopping) return;
    }
}

}  // namespace

int get_gps_enable_flag() { return e.gps_enable_flag.load(); }

int gps_module_ctl(int on) {
    std::lock_guard lock(e.gps_ctl_mutex);
    if (on) {
        if (e.gps_enable_flag) return 1;
        puts(" --- Start GPS --- ");
        e.gps_enable_flag = 1;
        rx820_loc_start_navigation();
        write_led("1");
    } else {
        if (!e.gps_enable_flag) return 1;
        puts(" --- Stop GPS --- ");
        // Cleared before navigation stops, so a pass that starts from here on no longer asks for
        // sentences.
        e.gps_enable_flag = 0;
        rx820_loc_stop_navigation();
        write_led("0");
    }
    return 1;
}

int init_gps() {
    {
        std::lock_guard lock(e.fix_mutex);
        e.state.clear();
        e.have_signals = false;
    }
    // gps_module_ctl takes gps_ctl_mutex while this lock is held. deinit_gps releases
    // gps_ctl_mutex before it takes thread_mutex; nesting them the other way round could deadlock.
    std::lock_guard lock(e.thread_mutex);
    // With a thread already present only the fix is cleared; the receiver is not switched on
    // again.
    if (!e.thread.joinable()) {
        gps_module_ctl(1);
        e.stopping = false;
        e.thread = start_joinable_service_thread("gps", gps_handle_loop);
    }
    return 1;
}

void deinit_gps() {
    gps_module_ctl(0);
    std::thread t;
    {
        std::lock_guard lock(e.thread_mutex);
        e.stopping = true;
        // Moving the handle out lets a second call find nothing to join, and lets the join run
        // without the lock, which the loop needs to see stopping.
        t = std::move(e.thread);
    }
    e.wake.notify_all();
    if (!t.joinable()) return;
    // Called from the thread's own pass (a low-power path) it cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}

int check_gps_nmea_data(const char* buffer) {
    if (!buffer) return 0;
    const auto slots = nmea::SentenceSlots::from_buffer(std::span<const char, kNmeaInfoSize>(buffer, kNmeaInfoSize));
    nmea::GsvCollector& gsv = rx820_gsv_collector();
    std::lock_guard lock(e.fix_mutex);
    nmea::ParseReport report;
    // The signal list of the cycle about to be consumed, for the facade's signal table.
    nmea::SignalList signals;
    // Read before the parser runs, because the parser consumes the cycle and it could not be
    // extracted afterwards.
    const bool waiting = gsv.complete();
    const bool cycle = waiting && nmea::rx820_get_excellent_gpgsv_data(gsv.cycle(), signals) == 1;
    e.state.check_gps_nmea_data(slots, gsv, &report);
    // The parser consumes a waiting cycle once the GGA sentence gave a fix.
    const bool consumed = waiting && report.gga;
    if (cycle && report.snr_updated) {
        e.last_signals = signals;
        e.have_signals = true;
    }
    for (const auto& refused : report.crc_mismatch)
        if (refused) print_crc_mismatch(*refused);
    // Tied to consumption, since a cycle that waits through several passes without a fix would
    // otherwise print on each one.
    if (consumed && signals.oversized_count > 0) printf("show_satellite_count [%d] \r\n", signals.oversized_count);
    const nmea::Fix& f = e.state.fix();
    if (report.position_changed)
        printf("gps: %c %u.%06u %c %u.%06u alt %d m, %u satellites\r\n", f.lat_pV ? f.lat_pV : '-',
               f.latitudeV / 1000000, f.latitudeV % 1000000, f.longi_pV ? f.longi_pV : '-', f.longitudeV / 1000000,
               f.longitudeV % 1000000, f.altitudeV, f.satellites_countV);
    if (report.snr_updated) printf("## gps_snr_num = %d \n", f.gps_snr_num);
    return 0;
}

Upcall<void()> gps_wake_check;

void gps_handle_pass() {
    gps_wake_check();
    // Read after the hook, so a receiver switched on by the hook is served in this same pass.
    if (!e.gps_enable_flag) return;
    std::array<char, kNmeaInfoSize> buffer{};
    rx820_loc_get_nmea_info(buffer.data());
    check_gps_nmea_data(buffer.data());
}

// Null outputs are skipped, and the others are filled even when the result is 0. Altitude passes
// through an unsigned type: -5 m arrives as 4294967291, and the caller has to cast it back.
int get_gps_list(char* lon_letter, uint32_t* lon, char* lat_letter, uint32_t* lat, uint32_t* speed,
                 uint32_t* snr_sum, uint32_t* altitude, uint32_t* course) {
    const nmea::Fix f = gps_current_fix();
    if (lon_letter) *lon_letter = f.longi_pV;
    if (lon) *lon = f.longitudeV;
    if (lat_letter) *lat_letter = f.lat_pV;
    if (lat) *lat = f.latitudeV;
    if (speed) *speed = f.gps_rateV;
    if (snr_sum) *snr_sum = f.gps_snr_num;
    if (altitude) *altitude = static_cast<uint32_t>(f.altitudeV);
    if (course) *course = static_cast<uint32_t>(f.azimuthV);
    const int enabled = e.gps_enable_flag.load();
    printf("\n gps_enable_flag = %d\r\n satellites_countv = %d\r\n", enabled, f.satellites_countV);
    return enabled == 1 && f.satellites_countV >= nmea::kMinFixSatellites ? f.satellites_countV : 0;
}

int rx820_get_excellent_gpgsa_data(char* out) {
    if (!out) return 0;
    std::lock_guard lock(e.fix_mutex);
    const nmea::Fix& f = e.state.fix();
    if ((f.latitudeV == 0 && f.longitudeV == 0) || f.satellites_countV < nmea::kMinFixSatellites) return 0;
    printf("satellites_countV [%d] \r\n", f.satellites_countV);
    printf("iot_gpgsa.cnt     [%d] \r\n", e.state.iot_gpgsa().count);
    // Room for a count byte and a triple per satellite of a full list.
    return e.state.rx820_get_excellent_gpgsa_data(
        std::span(reinterpret_cast<uint8_t*>(out), 1 + 3 * nmea::kMaxSignals));
}

int get_gps_snr_data(void* out) {
    if (!out) return 0;
    auto* list = static_cast<gps_snr_list_t*>(out);
    // Keeps the parser from consuming the waiting cycle while it is read here.
    std::lock_guard lock(e.fix_mutex);
    // Set first, so that both failing returns below leave the caller an empty list.
    list->count = 0;
    // A cycle still waiting for the parser is the last complete one; else the one it consumed last.
    nmea::SignalList waiting;
    const nmea::GsvCollector& gsv = rx820_gsv_collector();
    const nmea::SignalList* from = &e.last_signals;
    if (gsv.complete()) {
        if (!nmea::rx820_get_excellent_gpgsv_data(gsv.cycle(), waiting)) return 0;
        from = &waiting;
    } else if (!e.have_signals) {
        return 0;
    }
    list->count = from->count;
    for (int32_t i = 0; i < from->count; ++i) {
        const auto& s = from->entries[static_cast<std::size_t>(i)];
        std::copy(s.number.begin(), s.number.end(), list->entries[i].number);
        std::copy(s.snr.begin(), s.snr.end(), list->entries[i].snr);
    }
    return 1;
}

// Takes fix_mutex, which is not recursive, so it must not be called with that lock held.
nmea::Fix gps_current_fix() {
    std::lock_guard lock(e.fix_mutex);
    return e.state.fix();
}
