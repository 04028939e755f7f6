// The bike bus: the GD32 serial link, the bike state and its handlers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "serial/bus_frame.h"
#include "serial/exchange_slot.h"
#include "platform/platform.h"
#include "support/communication_mode.h"
#include "service/iot_common.h"
#include "service/iotsdk_main.h"

// ---- link (usart_lock_handle.cpp) ---------------------------------------------------------------

inline constexpr const char* kLockUsartDevice = "/dev/ttyHSL1";
inline constexpr size_t kRequestAnswerSize = kExchangeAnswerSize;  // answer buffers of the exchange

int init_lock_usart();
int lock_open_com();
int lock_usart_CloseCom();
int open_lock_uart_task();
int close_lock_uart_task();
int com_uart_read_thread_create();
int com_uart_read_thread_destroy();

int write_data_to_GD(const void* data, int len);
int write_data_to_lock(const void* data, int len);

// One exchange at a time: sends `frame`, waits for the answer with message id `id`, copies it into
// `answer` (kRequestAnswerSize bytes) and returns its length; 0 on any failure.
int request_lock_com(MsgId id, const void* frame, int len, int timeout_s, void* answer);
int request_lock_ms_data(MsgId id, const void* frame, int len, void* answer);
// For the handlers: 1 when the pending exchange awaits `id`.
int request_com_awaits(MsgId id);
// For the handlers: stores the frame as the answer when the pending exchange awaits `id`; 1 when stored.
int request_com_catch(MsgId id, const void* frame, int len);

int opencpu_GD32_recv_register(frame_recv_cb_t cb);
// The reader's shortcut of the bike-bus line: a valid frame for the phone app goes to the relay
// and never reaches the handler table. True when it took the frame.
bool bike_bus_reader_shortcut(std::span<const uint8_t> frame);

// The mode itself is support/communication_mode.h; the bus ages it back to normal.
void check_communication_mode();

// The polling schedule: 78 data-less frame templates; three rows carry data that the poller fills.
inline constexpr size_t kPollRows = 78;
inline constexpr size_t kPollRowSize = 10;
using PollRow = std::array<uint8_t, kPollRowSize>;
extern const std::array<PollRow, kPollRows> ebike_send;

struct PollValues {
    uint8_t lte_csq;     // 0xF40B
    bool gps_valid;      // 0xF435
    uint16_t gps_snr;    // 0xF409
};
inline constexpr size_t kPollFrameMax = kFrameOverhead + 2;
// The frame the poller sends for one row; returns its length.
size_t build_poll_frame(const PollRow& row, const PollValues& values, std::span<uint8_t, kPollFrameMax> out);

// ---- bike state (usart_lock_handle_state.cpp) ---------------------------------------------------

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

mc_info_t* motor_info_get_protocol();
battery_info_t* battery_info_get_protocol();
iot_battery_t* get_iot_battery_info();
// The bus handler and the phone-line threads write these three records while the report, query and
// supervision threads read them: every access holds this lock (a reader copies what it needs).
// Recursive, so a holder may call the clearing functions, which take it too.
using BikeRecordsLock = std::unique_lock<std::recursive_mutex>;
[[nodiscard]] BikeRecordsLock lock_bike_records();
void clear_mc_info_t();
void clear_battery_info_t();

uint8_t get_bike_status1();
uint8_t get_bike_status2();
int get_BikeOnStatus();
int get_MotorLockStatus();
int get_MotorLightStatus();
void clear_Bits_motor();
void set_BackUpBattery_Charge_status(int v);
void set_stolen_switch(int v);
void set_LowPowerStatus(int v);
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

void check_sys_status();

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

// ---- message handlers (usart_lock_handle_msgs.cpp) ----------------------------------------------

void dev_GD32_recv_handler(const char* frame, int len);

// The 0xF40A answer for a fix: longitude, then latitude, in millionths of a degree as unsigned
// 32-bit values; west and south become 0.
void pack_box_position(const iot_gps_info& fix, std::span<uint8_t, 8> out);

// Box identity texts the handlers answer with.
inline constexpr std::array<uint8_t, 4> kBoxSoftwareVersion{0x01, 0x03, 0x05, 0x03};
inline constexpr const char* kBoxModelText = "Nubo30";
inline constexpr const char* kBoxHardwareText = "KT41QM";

// ---- bike control requests (usart_lock_handle_ctrl.cpp) ----------------------------------------

// Each reads p0 and p1, the first two body bytes, and writes 1 (done and confirmed) or 0 into the
// result slot; the same value is returned. They block their caller up to a minute (power) or ten
// seconds (the others).
int get_ctrl_ecu_info(const uint8_t* body, uint16_t* result);  // p0: 1 on, 0 off
int get_ctrl_lock_info(const uint8_t* body, uint16_t* result);
int get_ctrl_light_info(const uint8_t* body, uint16_t* result);
int ctrl_display_skip_password_input(const uint8_t* body, uint16_t* result);
int get_ctrl_wheelHubLock_info(const uint8_t* body, uint16_t* result);  // sends nothing
int cfg_motor_sn(const uint8_t* sn, int len);  // 1 sent, 0 refused (above 24 bytes)
// Sent once, no answer awaited.
void Notify_Bike_Of_Steal();
int read_battery_soc(uint8_t address);
VELORA_EXPORT int enable_mainpower_out();       // 0
VELORA_EXPORT int set_bms_standby_time(int time);  // 1

// ---- operations of other subsystems this one calls (power, firmware update) -------------------
int close_can_gpio();
int get_lowPower_status();
int get_low_power_report_interval();
void handle_opencpu_upgrade_task(int reply_line, const void* frame, int len);
int handle_update_opencpu_task();
void handle_usb_update_ble_task();
void handle_usb_update_gd_task();

// ---- component information queries (usart_lock_handle_query.cpp) -------------------------------

// One data-less request template: where it goes and the id it asks for.
struct QueryRow {
    NodeAddress dst;
    NodeAddress src;
    MsgId id;
};
inline constexpr size_t kExtraReadRows = 12;
inline constexpr size_t kBatteryReadRows = 16;
extern const std::array<QueryRow, kExtraReadRows> extra_read;
// The same 16 rows for every pack, in the order of the battery block's fields; the destination
// is the pack's own.
extern const std::array<QueryRow, kBatteryReadRows> battery1_read;
extern const std::array<QueryRow, kBatteryReadRows> battery2_read;
extern const std::array<QueryRow, kBatteryReadRows> battery3_read;

inline constexpr size_t kComponentVersionSize = 4;
inline constexpr size_t kBatteryBlockSize = 84;

// Group queries: every member runs whatever the others gave; a member without an answer leaves
// its field as the caller filled it. 1 when every member was answered, else 0.
int get_extra_display_info_t(void* block);  // the 54-byte display block
int get_extra_motor_info_t(mc_info_t* record);
int get_extra_gd_info_t(void* version);   // 4 bytes
int get_extra_ble_info_t(void* version);  // 4 bytes, asked over the BLE line
int get_battery1_response_info(void* block);  // the 84-byte battery block
int get_battery2_response_info(void* block);
int get_battery3_response_info(void* block);

// Single members: 1 answered (field filled), 0 not.
int get_display_software_version(void* block);
int get_display_model(void* block);
int get_display_branch(void* block);
int get_motor_software_version(mc_info_t* record);
int get_motor_boot_version(mc_info_t* record);
int get_motor_sn(mc_info_t* record);
int get_motor_model(mc_info_t* record);
int get_motor_branch(mc_info_t* record);
int get_gd_software_version(void* version);
int get_ble_software_version(void* version);
// Pack `pack` (1..3), field row `row` (0..15) of the battery block; the named members below are
// this with their pack and row.
int get_battery_field_info(int pack, int row, void* block);

int get_Battery1Manufacturer_info(void* block);
int get_Battery1Model_info(void* block);
int get_Battery1ManufactureDate_info(void* block);
int get_Battery1SN_info(void* block);
int get_Battery1Protocol_info(void* block);
int get_Battery1SW_Version_info(void* block);
int get_Battery1HW_Version_info(void* block);
int get_Battery1Health_info(void* block);
int get_Battery1Full_Capacity_info(void* block);
int get_Battery1CapacityLeft_info(void* block);
int get_Battery1Cycle_Count_info(void* block);
int get_Battery1Last_Charged_info(void* block);
int get_Battery1SOC_info(void* block);
int get_Battery1Voltage_info(void* block);
int get_Battery1Current_info(void* block);
int get_Battery1Temperature_info(void* block);
int get_Battery2Manufacturer_info(void* block);
int get_Battery2Model_info(void* block);
int get_Battery2ManufactureDate_info(void* block);
int get_Battery2SN_info(void* block);
int get_Battery2Protocol_info(void* block);
int get_Battery2SW_Version_info(void* block);
int get_Battery2HW_Version_info(void* block);
int get_Battery2Health_info(void* block);
int get_Battery2Full_Capacity_info(void* block);
int get_Battery2CapacityLeft_info(void* block);
int get_Battery2Cycle_Count_info(void* block);
int get_Battery2Last_Charged_info(void* block);
int get_Battery2SOC_info(void* block);
int get_Battery2Voltage_info(void* block);
int get_Battery2Current_info(void* block);
int get_Battery2Temperature_info(void* block);
int get_Battery3Manufacturer_info(void* block);
int get_Battery3Model_info(void* block);
int get_Battery3ManufactureDate_info(void* block);
int get_Battery3SN_info(void* block);
int get_Battery3Protocol_info(void* block);
int get_Battery3SW_Version_info(void* block);
int get_Battery3HW_Version_info(void* block);
int get_Battery3Health_info(void* block);
int get_Battery3Full_Capacity_info(void* block);
int get_Battery3CapacityLeft_info(void* block);
int get_Battery3Cycle_Count_info(void* block);
int get_Battery3Last_Charged_info(void* block);
int get_Battery3SOC_info(void* block);
int get_Battery3Voltage_info(void* block);
int get_Battery3Current_info(void* block);
int get_Battery3Temperature_info(void* block);
