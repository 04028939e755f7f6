/*
 * Holds one atomic flag, false at start, behind a getter and setter.
 */
#include "support/low_power_status.h"

#include <atomic>

namespace {
std::atomic<bool> low_power{false};  // lowPower_enable_flag
}  // namespace

bool low_power_on() { return low_power.load(); }
void set_low_power_on(bool on) { low_power.store(on); }
