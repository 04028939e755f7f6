// Control verbs of the BLE chip's DFU bootloader. Their rows sit in the verb table of control.cpp.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

class Simulator;

using DfuVerbArgs = std::span<const std::string>;

std::string verb_dfu_fault(Simulator& sim, DfuVerbArgs args);
std::string verb_dfu_mtu(Simulator& sim, DfuVerbArgs args);
std::string verb_dfu_state(Simulator& sim, DfuVerbArgs args);

// {"blocks_done", "blocks_total", "size", "crc", "version"} of the BLE chip, for the "flash" key
// of `status`; null when there is no BLE chip.
nlohmann::json ble_flash_state(const Simulator& sim);

}  // namespace sim
