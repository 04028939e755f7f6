// The motion thread: samples the sensor ten times a second, runs the pitch filter and windows of
// motion_alarm over the samples and acts on what they decide (alarms, move status, low power).
#include <pthread.h>

#include <atomic>
#include <cstdio>

#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_ctrl.h"
#include "config/iot_config.h"
#include "motion/motion_alarm.h"
#include "motion/sensor_handle.h"
#include "support/low_power_status.h"
#include "support/service_thread.h"

namespace {

constexpr unsigned kStartDelayS = 10;
constexpr unsigned kFactoryPauseS = 1;
constexpr unsigned kSampleMs = 100;

struct MotionState {
    std::atomic<uint8_t> alarm_info{0};   // bit 0 fall, bit 1 theft
    std::atomic<uint8_t> move_status{0};  // cleared by the positioning thread
    // Each started thread runs while the generation it was started with is current.
    std::atomic<unsigned> generation{0};
    std::atomic<bool> running{false};
    std::atomic<int> alive{0};  // threads started and not yet ended
    pthread_t thread{};
    // Written by the motion thread only.
    AlarmRecord fall{};
    AlarmRecord move{};
    PitchWindow window{};  // of get_pitch_offset
};
MotionState m;

// Device seconds that never step with the wall clock, for the windows and the alarm spacing.
int64_t now_s() { return static_cast<int64_t>(platform::clock::monotonic_ms() / 1000); }

bool current(unsigned gen) { return m.generation.load() == gen; }

MotionInputs read_inputs() {
    MotionInputs in;
    in.stolen_mode = get_stolen_mode() == 1;
    in.motor_locked = get_MotorLockStatus() == 1;
    in.low_power = low_power_on();
    in.bike_on = get_BikeOnStatus() == 1;
    return in;
}

void act(const MotionDecision& d) {
    if (d.fall) {
        raise_alarm_bits(kAlarmFallBit);
        printf(" fall: pitch offset %.2f degrees\r\n", d.offset);
        publish_fall_alarm_msg();
    }
    if (d.moving) {
        set_ebike_move_status(1);
        if (d.theft) {
            puts("  stolen event \r");
            raise_alarm_bits(kAlarmTheftBit);
            // Low power has closed the bike-bus link, and the theft frame would be lost on it: the
            // movement leaves low power first, as the positioning thread would a moment later.
            if (low_power_on()) motion_low_power_ctl(0);
            publish_move_alarm_msg();
        }
        printf(" move: pitch offset %.2f degrees\r\n", d.offset);
    }
    if (d.enter_low_power) motion_low_power_ctl(1);
}

void run_loop(unsigned gen) {
    platform::clock::sleep_s(kStartDelayS);
    MotionMonitor monitor;
    while (current(gen)) {
        if (get_communication_mode() == CommunicationMode::FACTORY) {
            platform::clock::sleep_s(kFactoryPauseS);
            continue;
        }
        platform::clock::sleep_ms(kSampleMs);
        gsensor_info_t acc{};
        if (!fw_gsensor_get_info(&acc)) continue;
        std::optional<gyroscope_info_t> gyro;
        if (accel_pitch(acc)) {
            gyroscope_info_t g{};
            if (get_mdm_gyroscope_info(&g)) gyro = g;
        }
        act(monitor.step(acc, gyro, static_cast<int64_t>(platform::clock::monotonic_ms()), read_inputs()));
    }
}

void* thread_main(void* arg) {
    run_loop(static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
    --m.alive;
    return nullptr;
}

}  // namespace

int sensor_handle_thread_create() {
    bool expected = false;
    if (!m.running.compare_exchange_strong(expected, true)) return 1;  // started once
    const unsigned gen = m.generation.load();
    ++m.alive;
    const int rc = start_detached_service_thread(
        "motion", [gen] { thread_main(reinterpret_cast<void*>(static_cast<uintptr_t>(gen))); }, 0, &m.thread);
    if (rc != 0) {
        --m.alive;
        m.running = false;
        printf("%d/%s pthread_create failed: %d\n", __LINE__, __func__, rc);
        return 0;
    }
    return 1;
}

int load_sensor_loop() { return sensor_handle_thread_create(); }

// The thread ends at its next pass; a new one may be started at once.
int sensor_handle_thread_destroy() {
    ++m.generation;
    m.running = false;
    return 0;
}

int sensor_handle_threads_alive() { return m.alive; }

void sensor_handle_loop() { run_loop(m.generation.load()); }

float get_pitch_offset(float angle) {
    return pitch_offset(m.window, angle, static_cast<int64_t>(platform::clock::monotonic_ms()));
}

Upcall<int(int)> motion_low_power_ctl;
Upcall<int()> motion_low_power_status;
Upcall<int(int)> motion_event_report;

int publish_fall_alarm_msg() {
    if (!alarm_take(m.fall, now_s())) return -1;
    puts(" publish_fall_alarm_msg\r");
    motion_event_report(kEventFall);
    return 0;
}

int publish_move_alarm_msg() {
    if (!alarm_take(m.move, now_s())) return -1;
    puts(" publish_move_alarm_msg\r");
    motion_event_report(kEventMove);
    Notify_Bike_Of_Steal();
    return 0;
}

int get_ebike_move_status() { return m.move_status; }
void set_ebike_move_status(int v) { m.move_status = static_cast<uint8_t>(v); }

void raise_alarm_bits(uint8_t bits) { m.alarm_info.fetch_or(bits); }

int get_alarm_info_t(uint8_t* out) {
    if (out) *out = m.alarm_info;
    return 1;
}

int clear_alarm_info_t() {
    m.alarm_info = 0;
    return 1;
}
