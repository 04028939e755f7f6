// The module's power manager and board support as the service sees them: the power, USB and
// GPIO nodes under the sandbox's /sys (plain files the service writes and `status` reads back),
// the backup-battery record a host writes into the service, and wake events into the wake FIFO.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

class Simulator;

// Where the backup-battery record lies for the host (velora-launcher copies it into the service).
inline constexpr const char* kBackupBatteryFile = "/sim/power/bak_bat_info";
inline constexpr size_t kBackupRecordSize = 6;

// {backup voltage mV u16 LE, charging, on backup (1 when the main battery is gone), 0, 0}.
std::array<uint8_t, kBackupRecordSize> backup_record(bool on_backup, int millivolts, bool charging);

// The nodes the service writes, in their state after a module start.
bool lay_out_power(const std::string& root);
nlohmann::json power_status(const std::string& root);

using PowerVerbArgs = std::span<const std::string>;
std::string verb_power_backup(Simulator& sim, PowerVerbArgs args);
std::string verb_power_wake(Simulator& sim, PowerVerbArgs args);

}  // namespace sim
