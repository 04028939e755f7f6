// The bike state: motor and battery records, the two status bytes, the box-battery record, the
// error-code FIFO, and the once-a-second check that ages them and raises cloud events.
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_link.h"
#include "bikebus/usart_lock_handle_state.h"
#include "bikebus/bike_hooks.h"
#include "config/iot_config.h"
#include "support/byte_codec.h"
#include "support/nuvix_string.h"

namespace {

constexpr size_t kErrorFifoSize = 32;  // 31 bytes usable: 15 codes
constexpr uint32_t kSysStatusAgeS = 9;  // cleared when the count exceeds this
// With one check a second, a pack may miss 119 checks; the 120th without a restart is the first to
// exceed this.
constexpr uint32_t kBmsAgeS = 119;
constexpr uint32_t kRangeDivisor = 10000;
constexpr uint16_t kRangeInvalid = 0xFFFF;

// The fields count through current take 1 + 3 + 6 + 3 + 6 + 6 = 25 bytes, so byte 25 is already
// the low byte of temperature[0]. clear_battery_info_t writes that field again after the fill.
constexpr size_t kBatteryClearEnd = 26;  // bytes 0-25 become 0xFF

// Two kinds of protection live side by side: the status bytes, power state and age counters are
// atomics used without a lock, while the three records need records_lock because their fields must
// agree with each other.
struct BikeState {
    BikeRecords records{};
    std::atomic<uint8_t> bits_field8{0};   // status byte 1
    std::atomic<uint8_t> bike_status2{0};  // status byte 2
    std::atomic<uint8_t> ctl_system_power{kSystemPowerIdle};

    std::array<uint8_t, kErrorFifoSize> error_msg{};
    // Works on the bytes of error_msg, so init_error_fifo has to run before any push, read or
    // count.
    ring_fifo_t error_fifo{};
    bool error_fifo_ready = false;

    std::atomic<uint32_t> sys_status_count{0};
    std::array<std::atomic<uint32_t>, kBatteryPacks> bms_status_count{};

    // Last reported values, for event detection (supervision thread only).
    uint8_t sys_pwr_status = 0;
    uint8_t motor_light_status = 0;
    uint8_t auto_lock_status = 0;
    uint8_t motor_lock_status = 0;

    std::recursive_mutex records_lock;  // records; recursive, so a holder may clear them
};
// Never destroyed: detached threads read it until the process ends.
BikeState& state = *new BikeState();

// Each branch is one atomic read-modify-write, so threads changing different bits of the same byte
// do not lose each other's change.
void set_bit(std::atomic<uint8_t>& byte, uint8_t mask, bool on) {
    if (on)
        byte.fetch_or(mask);
    else
        byte.fetch_and(static_cast<uint8_t>(~mask));
}

// Raises the event when the value differs from the last reported one.
void report_change(uint8_t current, uint8_t& last, int event) {
    if (current == last) return;
    // Stored before the hook runs, so one change raises one event. The last values start at 0, so
    // a state that is already 1 at the first check is reported too.
    last = current;
    bike_bus_hooks().raise_event(event);
}

}  // namespace

BikeRecords bike_records() {
    std::lock_guard guard(state.records_lock);
    return state.records;
}

// Carries the with_records template: ctx is the caller's function object, which lives in the
// caller's frame, so run must be finished with it on return.
void with_records_locked(void (*run)(void* ctx, BikeRecords& records), void* ctx) {
    std::lock_guard guard(state.records_lock);
    run(ctx, state.records);
}

void clear_mc_info_t() {
    std::lock_guard guard(state.records_lock);
    // 0xFF marks every field as unknown: unsigned values read as their maximum, the signed powers
    // as -1, and model and branch have no terminating zero.
    memset(&state.records.motor, 0xFF, sizeof state.records.motor);
}

void clear_battery_info_t() {
    std::lock_guard guard(state.records_lock);
    auto* bytes = reinterpret_cast<uint8_t*>(&state.records.battery);
    memset(bytes, 0xFF, kBatteryClearEnd);
    for (int i = 0; i < kBatteryPacks; ++i) {
        // Unknown temperature is 0x00FF rather than 0xFFFF, so this loop has to follow the fill,
        // which has already touched the first byte of temperature[0].
        state.records.battery.temperature[i] = 0x00FF;
        state.records.battery.remaining[i] = 0xFFFF;
    }
    memset(state.records.battery.charging, 0xFF, sizeof state.records.battery.charging);
    // The pack addresses keep their values.
}

uint8_t get_bike_status1() { return state.bits_field8.load(); }
uint8_t get_bike_status2() { return state.bike_status2.load(); }
int get_BikeOnStatus() { return (get_bike_status1() & kStatusBikeOn) ? 1 : 0; }
int get_MotorLockStatus() { return (get_bike_status1() & kStatusMotorLock) ? 1 : 0; }
int get_MotorLightStatus() { return (get_bike_status1() & kStatusLight) ? 1 : 0; }

// Drops both bits in one step and keeps the motor-lock bit, so a silent controller does not read
// as unlocked.
void clear_Bits_motor() { state.bits_field8.fetch_and(static_cast<uint8_t>(~(kStatusBikeOn | kStatusLight))); }
// Only the lowest bit of v counts here and in the next two setters: 2 switches the bit off. The
// three setters after them take any nonzero value as on.
void set_BackUpBattery_Charge_status(int v) { set_bit(state.bits_field8, kStatusBackupCharging, v & 1); }
void set_stolen_switch(int v) { set_bit(state.bike_status2, kStatus2Stolen, v & 1); }
void set_LowPowerStatus(int v) { set_bit(state.bike_status2, kStatus2LowPower, v & 1); }
void set_BikeOnStatus(int v) { set_bit(state.bits_field8, kStatusBikeOn, v != 0); }
void set_MotorLockStatus(int v) { set_bit(state.bits_field8, kStatusMotorLock, v != 0); }
void set_MotorLightStatus(int v) { set_bit(state.bits_field8, kStatusLight, v != 0); }

// Replaces the two-bit field in one exchange, so no reader sees it half changed. With bits = 2 and
// an old byte of 0x45, the mask leaves 0x05 and the result is 0x85.
void set_MainBatteryCharging(int bits) {
    constexpr uint8_t kMask = 0x3 << kStatusMainChargingShift;
    const auto value = static_cast<uint8_t>((bits & 0x3) << kStatusMainChargingShift);
    uint8_t old = state.bits_field8.load();
    // A failed exchange loads the current byte into old, so the next try builds on what another
    // thread has just written.
    while (!state.bits_field8.compare_exchange_weak(old, static_cast<uint8_t>((old & ~kMask) | value))) {
    }
}

// ---- error codes --------------------------------------------------------------------------------

int init_error_fifo() {
    // A repeated call returns here and keeps the codes already queued.
    if (state.error_fifo_ready) return 1;
    ring_fifo_init(&state.error_fifo, state.error_msg.data(), static_cast<uint32_t>(state.error_msg.size()));
    state.error_fifo_ready = true;
    return 1;
}

// Low byte first, the order errorCode_read puts back together: 0x1234 is queued as 0x34, 0x12.
void errorCode_push(uint16_t code) {
    ring_fifo_push(&state.error_fifo, static_cast<uint8_t>(code & 0xFF));
    ring_fifo_push(&state.error_fifo, static_cast<uint8_t>(code >> 8));
}

int errorCode_read(uint16_t* out) {
    if (out == nullptr) return 0;
    *out = 0;
    // The count is in bytes, so fewer than two means there is no whole code to take and nothing is
    // popped.
    if (errorCode_count_read() < 2) return 0;
    std::array<uint8_t, 2> code{};
    ring_fifo_pop(&state.error_fifo, &code[0]);
    ring_fifo_pop(&state.error_fifo, &code[1]);
    *out = get_le16(code, 0);
    return 1;
}

// Gives bytes, not codes: three queued codes read as 6. The size is taken under the FIFO's own
// mutex.
int errorCode_count_read() {
    pthread_mutex_lock(&state.error_fifo.lock);
    const auto n = static_cast<int>(get_ring_fifo_size(&state.error_fifo));
    pthread_mutex_unlock(&state.error_fifo.lock);
    return n;
}

int error_fifo_RemainingCount_read() {
    pthread_mutex_lock(&state.error_fifo.lock);
    const auto n = static_cast<int>(get_ring_fifo_RemainingSize(&state.error_fifo));
    pthread_mutex_unlock(&state.error_fifo.lock);
    return n;
}

// ---- derived values -----------------------------------------------------------------------------

int battery_pack_of(NodeAddress address) {
    switch (address) {
        case NodeAddress::BATTERY1:
            return 1;
        case NodeAddress::BATTERY2:
            return 2;
        case NodeAddress::BATTERY3:
            return 3;
        default:
            return 0;
    }
}

// The flags are added as int, so nothing wraps: one pack gives 1 + 510 = 511, two give 2 + 255 =
// 257, three give 3. All absent is 765 and falls to 0, as does the sum 0 of the zeroed record at
// start.
uint8_t battery_count_from_flags(uint8_t f1, uint8_t f2, uint8_t f3) {
    // Each flag is 1 (present) or 0xFF (absent): the sum tells how many are present.
    switch (f1 + f2 + f3) {
        case 1 + 2 * kPackAbsent:
            return 1;
        case 2 + kPackAbsent:
            return 2;
        case 3:
            return 3;
        default:
            return 0;
    }
}

uint16_t range_from_raw(uint32_t raw, uint8_t battery_count) {
    if (battery_count == 0) return kRangeInvalid;
    // Adding half the divisor rounds to nearest: 24999 gives 2, 25000 gives 3. The sum is 64-bit
    // because a raw value near the 32-bit limit would wrap when 5000 is added.
    const uint64_t rounded = (static_cast<uint64_t>(raw) + kRangeDivisor / 2) / kRangeDivisor;
    return static_cast<uint16_t>(rounded);
}

void reset_sys_status_count() { state.sys_status_count.store(0); }

void reset_bms_status_count(int pack) {
    // Other numbers are ignored, including the 0 that battery_pack_of gives for an address that is
    // not a battery.
    if (pack >= 1 && pack <= kBatteryPacks) state.bms_status_count[pack - 1].store(0);
}

uint8_t get_system_power() { return state.ctl_system_power.load(); }
void set_system_power(uint8_t v) { state.ctl_system_power.store(v); }

// ---- the once-a-second check --------------------------------------------------------------------

void check_sys_status() {
    state.bits_field8.fetch_or(kStatusChecked);

    // Nine checks pass without effect and the tenth clears. The count goes on rising, so the
    // clearing repeats at each check until reset_sys_status_count is called.
    if (++state.sys_status_count > kSysStatusAgeS) {
        clear_mc_info_t();
        clear_Bits_motor();
    }
    {
        // Ageing and recounting share one lock, so a reader cannot get new presence flags with an
        // old count.
        std::lock_guard guard(state.records_lock);
        // Silence of pack 1 clears the values of all three packs, whereas packs 2 and 3 below lose
        // only their presence flag. The call takes records_lock a second time, which works because
        // the mutex is recursive.
        if (++state.bms_status_count[0] > kBmsAgeS) clear_battery_info_t();
        if (++state.bms_status_count[1] > kBmsAgeS) state.records.battery.present[1] = kPackAbsent;
        if (++state.bms_status_count[2] > kBmsAgeS) state.records.battery.present[2] = kPackAbsent;

        const auto& flags = state.records.battery.present;
        // Must come after the marks above: clearing leaves 0xFF in count, and this turns it into
        // 0.
        state.records.battery.count = battery_count_from_flags(flags[0], flags[1], flags[2]);
    }

    // Compared after the ageing, so a bike that has just timed out is reported as off in this same
    // check.
    report_change(static_cast<uint8_t>(get_BikeOnStatus()), state.sys_pwr_status, kEventBikePower);
    report_change(static_cast<uint8_t>(get_MotorLightStatus()), state.motor_light_status, kEventLight);
    report_change(static_cast<uint8_t>(get_auto_lock_status()), state.auto_lock_status, kEventAutoLock);
    report_change(static_cast<uint8_t>(get_MotorLockStatus()), state.motor_lock_status, kEventMotorLock);

    check_communication_mode();
}
