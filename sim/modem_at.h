// The simulated modem's AT port ("/dev/smd7"): echo as modems ship (ATE0/ATE1 switch it), one reply
// per command line, and the commands the box sends: signal, network type, SIM, airplane mode, reset
// and power-off, serial number, and the NV/EFS items and PDP contexts it provisions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim {

class ModemModel;

// The reply to one command line (CR and LF taken off), acting on the model as the modem would.
std::string at_reply(ModemModel& modem, std::string_view command);

// The arguments after '=': split at commas outside double quotes, quotes taken off.
std::vector<std::string> at_arguments(std::string_view text);

}  // namespace sim
