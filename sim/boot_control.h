// Control verbs of the simulated bootloaders.
#pragma once

#include <span>
#include <string>

namespace sim {

class Simulator;

std::string verb_boot_fault(Simulator& sim, std::span<const std::string> args);
std::string verb_boot_model(Simulator& sim, std::span<const std::string> args);

}  // namespace sim
