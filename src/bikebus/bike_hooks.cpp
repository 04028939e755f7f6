#include "bikebus/bike_hooks.h"

namespace {
BikeBusHooks installed;  // written once at start-up, before the bus threads start
}  // namespace

void install_bike_bus_hooks(const BikeBusHooks& hooks) { installed = hooks; }
const BikeBusHooks& bike_bus_hooks() { return installed; }
