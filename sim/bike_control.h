// Control verbs of the simulated bike: scenarios (power, ride, lock, light, batteries, error codes)
// and the faults of the bike-bus line. Their rows sit in the verb table of control.cpp.
#pragma once

#include <span>
#include <string>

namespace sim {

class Simulator;

using BikeVerbArgs = std::span<const std::string>;

std::string verb_bike_power(Simulator& sim, BikeVerbArgs args);
std::string verb_bike_ride(Simulator& sim, BikeVerbArgs args);
std::string verb_bike_lock(Simulator& sim, BikeVerbArgs args);
std::string verb_bike_light(Simulator& sim, BikeVerbArgs args);
std::string verb_bike_battery(Simulator& sim, BikeVerbArgs args);
std::string verb_bike_error(Simulator& sim, BikeVerbArgs args);
std::string verb_bike_silent(Simulator& sim, BikeVerbArgs args);
std::string verb_bike_corrupt(Simulator& sim, BikeVerbArgs args);
std::string verb_bike_wrong_id(Simulator& sim, BikeVerbArgs args);
std::string verb_bike_slow(Simulator& sim, BikeVerbArgs args);
std::string verb_bike_part_silent(Simulator& sim, BikeVerbArgs args);

}  // namespace sim
