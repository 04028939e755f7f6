// The bike state (usart_lock_handle_state.cpp): the motor, battery and box-battery records, the status
// bytes, the error-code FIFO and the ageing of what the bike last said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "bikebus/usart_lock_handle.h"

// The motor-controller record; also the motor part of the cloud extra-data answer.
struct __attribute__((packed)) mc_info_t {
    uint32_t odometer;
    uint16_t range;
    uint32_t error_status;
    int16_t motor_power;
    int16_t rider_power;
    uint16_t display_status_code;
    uint8_t display_status;
    uint8_t support_level;
    uint8_t reserved[5];
    uint8_t serial_number[24];
    uint8_t soft_version[4];
    uint8_t boot_version[4];
    char model[20];
    char branch[30];
};
static_assert(sizeof(mc_info_t) == 105, "motor record is 105 bytes");

inline constexpr int kBatteryPacks = 3;
inline constexpr uint8_t kPackPresent = 1;
inline constexpr uint8_t kPackAbsent = 0xFF;

struct __attribute__((packed)) battery_info_t {
    uint8_t count;
    uint8_t present[kBatteryPacks];
    uint16_t error[kBatteryPacks];
    uint8_t soc[kBatteryPacks];
    uint16_t voltage[kBatteryPacks];
    int16_t current[kBatteryPacks];
    uint16_t temperature[kBatteryPacks];
    uint16_t remaining[kBatteryPacks];
    uint8_t charging[kBatteryPacks];
    uint8_t address[kBatteryPacks];
};
static_assert(sizeof(battery_info_t) == 43, "battery record is 43 bytes");

struct iot_battery_t {
    uint16_t backup_voltage;
    uint8_t backup_charging;
    uint8_t main_status;
};

// Bits of bike status byte 1.
inline constexpr uint8_t kStatusBikeOn = 1u << 0;
inline constexpr uint8_t kStatusMotorLock = 1u << 1;
inline constexpr uint8_t kStatusChecked = 1u << 2;
inline constexpr uint8_t kStatusLight = 1u << 3;
inline constexpr uint8_t kStatusBackupCharging = 1u << 5;
inline constexpr int kStatusMainChargingShift = 6;
// Bits of bike status byte 2.
inline constexpr uint8_t kStatus2Stolen = 1u << 0;
inline constexpr uint8_t kStatus2LowPower = 1u << 1;

// Event types the status check raises.
inline constexpr int kEventBikePower = 4;
inline constexpr int kEventLight = 5;
inline constexpr int kEventAutoLock = 7;
inline constexpr int kEventMotorLock = 8;

// The three records the bus handler and the phone-line threads write while the report, query and
// supervision threads read them. They are reached only through the two calls below, which hold
// their lock, so no caller keeps a pointer into them or has to remember a lock.
struct BikeRecords {
    mc_info_t motor;
    battery_info_t battery;
    iot_battery_t box_battery;
};
// A copy of the three records, taken as one step.
BikeRecords bike_records();
// Runs `fn(BikeRecords&)` under the records' lock, as one step: writes, or reads that must agree
// with a write. `fn` may call the clearing functions below, nothing that waits on the bus.
template <class Fn>
void with_records(Fn&& fn);

void clear_mc_info_t();
void clear_battery_info_t();

void clear_Bits_motor();
void set_BackUpBattery_Charge_status(int v);
void set_stolen_switch(int v);
// Single-bit and field writes of status byte 1, each one atomic step.
void set_BikeOnStatus(int v);
void set_MotorLockStatus(int v);
void set_MotorLightStatus(int v);
void set_MainBatteryCharging(int bits);

int init_error_fifo();
void errorCode_push(uint16_t code);
int errorCode_read(uint16_t* out);  // 1 with a code, 0 (and out = 0) when none is queued
int errorCode_count_read();
int error_fifo_RemainingCount_read();

// Ageing: message handlers restart the counters.
void reset_sys_status_count();
void reset_bms_status_count(int pack);  // pack 1..3


// Pack number 1..3 of a battery address, 0 for any other address.
int battery_pack_of(NodeAddress address);
// Battery count from the three presence flags.
uint8_t battery_count_from_flags(uint8_t f1, uint8_t f2, uint8_t f3);
// The range field from the raw range value of the motor controller.
uint16_t range_from_raw(uint32_t raw, uint8_t battery_count);

// System-power state: which display broadcast confirms a running power request.
inline constexpr uint8_t kSystemPowerIdle = 3;
uint8_t get_system_power();
void set_system_power(uint8_t v);

// ---- the records' accessor -------------------------------------------------------------------------
void with_records_locked(void (*run)(void* ctx, BikeRecords& records), void* ctx);

template <class Fn>
void with_records(Fn&& fn) {
    using F = std::remove_reference_t<Fn>;
    with_records_locked([](void* ctx, BikeRecords& r) { (*static_cast<F*>(ctx))(r); },
                        const_cast<void*>(static_cast<const void*>(&fn)));
}
