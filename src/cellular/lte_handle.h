// LTE bring-up and supervision, the modem AT channel and time synchronisation.
#pragma once

#include "platform/platform.h"

int init_lte_common();
int init_lte();
void check_lte_network();
int load_sn_info();
int load_csq();
int load_sntp();
int get_modem_imei(char* out);
int exec_at(const char* cmd, char* reply, int size);

VELORA_EXPORT void set_dial_mqtt_success();
VELORA_EXPORT int wakeup_check_sim_online();
VELORA_EXPORT int get_lte_mccmnc(int* mcc, int* mnc);
VELORA_EXPORT int lte_restart();
VELORA_EXPORT int check_modem();
VELORA_EXPORT int exec_at_timeout(const char* cmd, char* reply, int size, int seconds);
