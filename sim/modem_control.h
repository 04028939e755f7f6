// Control verbs of the simulated modem (their rows sit in the verb table of control.cpp) and the
// `velora-sim run` options of its identity.
#pragma once

#include <span>
#include <string>

namespace CLI {
class App;
}

namespace sim {

class Simulator;
struct ModemOptions;

using ModemVerbArgs = std::span<const std::string>;

std::string verb_modem_register(Simulator& sim, ModemVerbArgs args);
std::string verb_modem_drop_call(Simulator& sim, ModemVerbArgs args);
std::string verb_modem_refuse_call(Simulator& sim, ModemVerbArgs args);
std::string verb_modem_cell(Simulator& sim, ModemVerbArgs args);
std::string verb_modem_signal(Simulator& sim, ModemVerbArgs args);
std::string verb_modem_imsi(Simulator& sim, ModemVerbArgs args);
std::string verb_modem_stall_at(Simulator& sim, ModemVerbArgs args);
std::string verb_modem_wake(Simulator& sim, ModemVerbArgs args);
std::string verb_modem_nv(Simulator& sim, ModemVerbArgs args);
std::string verb_modem_profile(Simulator& sim, ModemVerbArgs args);

// --imei, --meid, --esn, --imsi, --iccid, --module-sn.
void add_modem_options(CLI::App& run);
// What the options set (the defaults when none were given).
ModemOptions& modem_options();

}  // namespace sim
