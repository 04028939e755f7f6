#include "power/lpm_handle.h"

namespace {
int m_lpm = 0;  // sleep-cycle state
}

// Filled in with the sleep and wake cycle.
int init_lte_gpio() { return 1; }
int init_lna_gpio() { return 1; }
int init_can_gpio() { return 1; }
int init_lpm() { return 0; }
int mcu_force_disable_sleeping() { return 0; }
int get_lpm_status() { return m_lpm; }
