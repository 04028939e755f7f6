#include "gnss/gps_hooks.h"

#include <atomic>

// Weak stand-ins until the motion alarms keep the move status: the motion subsystem's own
// definitions replace them at link time.
namespace {
std::atomic<int> move_status{0};
}

__attribute__((weak)) int get_ebike_move_status() { return move_status.load(); }
__attribute__((weak)) void set_ebike_move_status(int v) { move_status = v; }
