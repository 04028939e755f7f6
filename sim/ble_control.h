// Control verbs of the simulated BLE chip and the phone behind it. Their rows sit in the verb table
// of control.cpp.
#pragma once

#include <span>
#include <string>

namespace sim {

class Simulator;

using BleVerbArgs = std::span<const std::string>;

std::string verb_phone_connect(Simulator& sim, BleVerbArgs args);
std::string verb_phone_disconnect(Simulator& sim, BleVerbArgs args);
std::string verb_phone_send(Simulator& sim, BleVerbArgs args);
std::string verb_phone_last(Simulator& sim, BleVerbArgs args);
std::string verb_ble_frames(Simulator& sim, BleVerbArgs args);
std::string verb_ble_key(Simulator& sim, BleVerbArgs args);
std::string verb_ble_battery(Simulator& sim, BleVerbArgs args);
std::string verb_ble_silent(Simulator& sim, BleVerbArgs args);

}  // namespace sim
