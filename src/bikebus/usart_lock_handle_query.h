// Component information queries (usart_lock_handle_query.cpp): versions, models, branches and serial
// numbers of the bike's parts and each battery pack's identity and gauge values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bikebus/usart_lock_handle_state.h"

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
