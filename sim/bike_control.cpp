/*
 * Turns the words of a bike command into a change on the simulated bike or a fault on its line.
 * Each verb checks its words first, then finds the BikeBus by its line name, applies the change,
 * prints a line to stdout and returns the reply text. Wrong words therefore get the usage text
 * even when no bike is attached, and nothing changes unless both checks pass. The verbs whose sole
 * word is on|off share switch_verb and differ only in the name and lambda they hand it.
 */
#include "bike_control.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "bike_gd32.h"
#include "simulator.h"
#include "verb_words.h"

namespace sim {
namespace {

using verb::number;
using verb::on_off;
using verb::usage;

constexpr std::string_view kBikeLine = "ttyHSL1";

// Null both when the line has no device and when its device is not a BikeBus, so callers test the
// pointer before using it.
BikeBus* bike_bus(Simulator& sim) { return dynamic_cast<BikeBus*>(sim.device(kBikeLine)); }

// Runs `apply` on the bike line with a parsed on|off word.
template <typename F>
std::string switch_verb(Simulator& sim, BikeVerbArgs args, std::string_view name, F apply) {
    std::optional<bool> on = on_off(args);
    if (!on) return usage(std::string(name) + " on|off");
    BikeBus* bus = bike_bus(sim);
    if (!bus) return "error no bike on " + std::string(kBikeLine);
    apply(*bus, *on);
    // A string_view need not end in a zero byte, so its length goes along as the precision, which
    // printf takes as an int.
    printf("sim: bike: %.*s %s\n", static_cast<int>(name.size()), name.data(), *on ? "on" : "off");
    return "ok " + std::string(name) + (*on ? " on" : " off");
}

}  // namespace

std::string verb_bike_power(Simulator& sim, BikeVerbArgs args) {
    // Goes through the bus rather than bus.bike(), because a change of power yields a status frame
    // that set_power also sends.
    return switch_verb(sim, args, "bike-power", [](BikeBus& bus, bool on) { bus.set_power(on); });
}

std::string verb_bike_ride(Simulator& sim, BikeVerbArgs args) {
    return switch_verb(sim, args, "bike-ride", [](BikeBus& bus, bool on) { bus.bike().set_riding(on); });
}

std::string verb_bike_lock(Simulator& sim, BikeVerbArgs args) {
    return switch_verb(sim, args, "bike-lock", [](BikeBus& bus, bool on) { bus.bike().set_lock(on); });
}

std::string verb_bike_light(Simulator& sim, BikeVerbArgs args) {
    return switch_verb(sim, args, "bike-light", [](BikeBus& bus, bool on) { bus.bike().set_light(on); });
}

std::string verb_bike_silent(Simulator& sim, BikeVerbArgs args) {
    return switch_verb(sim, args, "bike-silent", [](BikeBus& bus, bool on) { bus.faults().silent = on; });
}

std::string verb_bike_wrong_id(Simulator& sim, BikeVerbArgs args) {
    // BikeBus::relay reads this flag for each frame it hands to the bike, so it takes effect from
    // the next one.
    return switch_verb(sim, args, "bike-wrong-id", [](BikeBus& bus, bool on) { bus.faults().wrong_answers = on; });
}

std::string verb_bike_battery(Simulator& sim, BikeVerbArgs args) {
    constexpr std::string_view kUsage = "bike-battery 1|2|3 add|remove [soc 0-100]";
    if (args.size() < 2 || args.size() > 3) return usage(kUsage);
    std::optional<unsigned> n = number(args[0], kPackCount);
    const bool add = args[1] == "add";
    // A charge is accepted only with add: "2 remove 50" gets the usage text. Zero is refused
    // because *n - 1 would wrap to a huge index.
    if (!n || *n == 0 || (!add && args[1] != "remove") || (!add && args.size() == 3)) return usage(kUsage);
    std::optional<unsigned> soc;
    if (args.size() == 3 && !(soc = number(args[2], kSocMax))) return usage(kUsage);
    BikeBus* bus = bike_bus(sim);
    if (!bus) return "error no bike on " + std::string(kBikeLine);
    const size_t index = *n - 1;
    // -1 tells add_pack to keep the charge the pack last had. soc stays empty rather than 0 when
    // the word is absent, so an explicit 0 still empties the pack.
    if (add)
        bus->bike().add_pack(index, soc ? static_cast<int>(*soc) : -1);
    else
        bus->bike().remove_pack(index);
    printf("sim: bike: battery %u %s\n", *n, add ? "added" : "removed");
    if (!add) return "ok battery " + std::to_string(*n) + " removed";
    return "ok battery " + std::to_string(*n) + " added, soc " + std::to_string(bus->bike().pack(index).soc);
}

std::string verb_bike_error(Simulator& sim, BikeVerbArgs args) {
    constexpr std::string_view kUsage = "bike-error motor CODE | bike-error battery CODE [1|2|3]";
    if (args.size() < 2 || args.size() > 3) return usage(kUsage);
    const bool motor = args[0] == "motor";
    if (!motor && args[0] != "battery") return usage(kUsage);
    if (motor && args.size() == 3) return usage(kUsage);
    // The limits match the widths the code is cast to below, 16 bits for the motor and 8 for a
    // battery.
    std::optional<unsigned> code = number(args[1], motor ? 0xFFFF : 0xFF);
    // Without a third word the first battery is meant: "battery 7" sets error 7 on pack index 0.
    std::optional<unsigned> pack = args.size() == 3 ? number(args[2], kPackCount) : std::optional<unsigned>(1);
    if (!code || !pack || *pack == 0) return usage(kUsage);
    BikeBus* bus = bike_bus(sim);
    if (!bus) return "error no bike on " + std::string(kBikeLine);
    if (motor) {
        bus->bike().set_motor_error(static_cast<uint16_t>(*code));
        printf("sim: bike: motor error %u\n", *code);
        return "ok motor error " + std::to_string(*code);
    }
    bus->bike().set_pack_error(*pack - 1, static_cast<uint8_t>(*code));
    printf("sim: bike: battery %u error %u\n", *pack, *code);
    return "ok battery " + std::to_string(*pack) + " error " + std::to_string(*code);
}

std::string verb_bike_corrupt(Simulator& sim, BikeVerbArgs args) {
    // A wrong word count and an unreadable number both end as nullopt. Zero is a real value here,
    // since the test below asks whether n is set, not whether it is nonzero.
    std::optional<unsigned> n = args.size() == 1 ? number(args[0], 1'000'000) : std::nullopt;
    if (!n) return usage("bike-corrupt N (one byte of every Nth transmission; 0: off)");
    BikeBus* bus = bike_bus(sim);
    if (!bus) return "error no bike on " + std::string(kBikeLine);
    bus->faults().corrupt_every = *n;
    printf("sim: bike: corrupt every %u\n", *n);
    return "ok corrupt every " + std::to_string(*n);
}

std::string verb_bike_slow(Simulator& sim, BikeVerbArgs args) {
    std::optional<unsigned> ms = args.size() == 1 ? number(args[0], 600'000) : std::nullopt;
    if (!ms) return usage("bike-slow MS (device milliseconds before each answer; 0: off)");
    BikeBus* bus = bike_bus(sim);
    if (!bus) return "error no bike on " + std::string(kBikeLine);
    bus->faults().delay_ms = *ms;
    printf("sim: bike: answers %u ms late\n", *ms);
    return "ok slow " + std::to_string(*ms) + " ms";
}

std::string verb_bike_part_silent(Simulator& sim, BikeVerbArgs args) {
    constexpr std::string_view kUsage = "bike-part-silent motor|display|battery1|battery2|battery3|gd32 on|off";
    if (args.size() != 2) return usage(kUsage);
    const std::optional<Part> part = part_named(args[0]);
    const std::optional<bool> on = on_off(args.subspan(1));
    if (!part || !on) return usage(kUsage);
    BikeBus* bus = bike_bus(sim);
    if (!bus) return "error no bike on " + std::string(kBikeLine);
    bus->bike().set_silent(*part, *on);
    const std::string name(part_name(*part));
    printf("sim: bike: %s %s\n", name.c_str(), *on ? "silent" : "answers again");
    return "ok " + name + (*on ? " silent" : " answers");
}

}  // namespace sim
