#include "cellular/lte_handle.h"

namespace {
int lte_dial_success = 0;
}

// Filled in with the cellular subsystem.
int init_lte_common() { return 1; }
int init_lte() { return 1; }
void check_lte_network() {}
int load_sn_info() { return 1; }
int load_csq() { return 0; }
int load_sntp() { return 0; }
int get_modem_imei(char* out) {
    if (out) *out = '\0';
    return 0;
}
int exec_at(const char*, char*, int) { return 0; }

void set_dial_mqtt_success() { lte_dial_success = 1; }
int wakeup_check_sim_online() { return 0; }
int get_lte_mccmnc(int*, int*) { return 0; }
int lte_restart() { return 0; }
int check_modem() { return 0; }
int exec_at_timeout(const char*, char*, int, int) { return 0; }
