/*
 * Turns the words of two control verbs into settings of a simulated part's bootloader. Both
 * handlers find the bike behind "ttyHSL1", pick a BootPart from its Bootloaders and change it in
 * place. The part is changed after every word has been understood, so a refused command leaves it
 * as it was.
 */
#include "boot_control.h"

#include <cstdio>
#include <limits>

#include "bike_gd32.h"
#include "simulator.h"
#include "verb_words.h"

namespace sim {
namespace {

// Takes a role or a model name; a model name gives the part of its family, so "RM72" is the motor
// even while an RM18 is fitted.
BootPart* part_named(Bootloaders& boot, const std::string& name) {
    if (name == "motor") return &boot.motor();
    if (name == "display") return &boot.display();
    if (name == "gd32" || name == "GD32") return &boot.gd32();
    if (auto model = hex_target_named(name)) return &boot.part_for(*model);
    return nullptr;
}

BikeBus* bike_bus(Simulator& sim) { return dynamic_cast<BikeBus*>(sim.device("ttyHSL1")); }

}  // namespace

std::string verb_boot_fault(Simulator& sim, std::span<const std::string> args) {
    constexpr const char* kUsage = "error usage: boot-fault motor|display|gd32 none|silent|wrong-state|crc|slow [TIMES]";
    if (args.size() != 2 && args.size() != 3) return kUsage;
    const std::optional<unsigned> times =
        args.size() == 3 ? verb::number(args[2], std::numeric_limits<unsigned>::max()) : std::optional<unsigned>(0);
    // An explicit 0 is refused, so 0 reaches set_fault() just when TIMES was left out.
    if (!times || (args.size() == 3 && *times == 0)) return kUsage;
    BikeBus* bus = bike_bus(sim);
    if (!bus) return "error no bike on ttyHSL1";
    BootPart* part = part_named(bus->bootloaders(), args[0]);
    const auto fault = boot_fault_named(args[1]);
    if (!part || !fault) return kUsage;
    part->set_fault(*fault, *times);
    printf("sim: boot: %s fault %s\n", args[0].c_str(), args[1].c_str());
    return "ok boot-fault " + args[0] + " " + args[1];
}

std::string verb_boot_model(Simulator& sim, std::span<const std::string> args) {
    constexpr const char* kUsage = "error usage: boot-model motor RM18|RM72 | boot-model display HX52|HX61|HX65";
    if (args.size() != 2) return kUsage;
    BikeBus* bus = bike_bus(sim);
    if (!bus) return "error no bike on ttyHSL1";
    const auto model = hex_target_named(args[1]);
    if (!model) return kUsage;
    BootPart& part = bus->bootloaders().part_for(*model);
    // The model picks the part and the typed word has to agree: "display RM72" leads to the motor
    // and is refused.
    const bool fits = (args[0] == "motor" && &part == &bus->bootloaders().motor()) ||
                      (args[0] == "display" && &part == &bus->bootloaders().display());
    if (!fits) return kUsage;
    part.set_model(*model);
    printf("sim: boot: %s is a %s\n", args[0].c_str(), args[1].c_str());
    return "ok boot-model " + args[0] + " " + args[1];
}

}  // namespace sim
