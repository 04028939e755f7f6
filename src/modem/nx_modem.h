// The modem services layer: device, SIM, network and data-call operations, wake events and alarm
// timers. Every operation returns 0 on success and -1 on failure; string outputs are
// NUL-terminated and cut to the size the caller passes.
#pragma once

#include <cstdint>

#include "modem/dev/nx_dev.h"
#include "modem/nw/nx_nw.h"
#include "modem/nx_lpm_api.h"
#include "modem/sim/nx_sim.h"
#include "modem/wwan/nx_wwan.h"
