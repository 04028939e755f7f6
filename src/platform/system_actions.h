// System actions: shell commands, reboot / power-off / reload, file checks and platform facts.
#pragma once

#include <cstdint>

#include "support/upcall.h"

int execute_cmd(const char* cmd, int* status, char* out, int size);
int execute_cmd_ignore_output(const char* cmd);
int execute_cmd_with_output(const char* cmd, char* out, int size);
// The modem's AT channel and the service's verbs, which the system actions use; installed by the
// service when the library loads.
extern Upcall<int(const char* cmd, char* reply, int size)> system_exec_at;
extern Upcall<int(const char* verb)> system_execute_command;
void reboot_system_now();
void reboot_system();
void reboot_sys();
int reboot_system_immediately();
void poweroff_system();
void poweroff_system_now();
void reload_app();
int set_reboot_flag();
int get_system_uptime(int64_t* seconds);
int get_process_id(const char* name);
int system_remove_file(const char* path);
int remove_file(const char* path);
int check_file_exist(const char* path);
int check_file_empty(const char* path);
int get_bootversion(char* out);
int get_sblversion(char* out);
int check_on_reson();
int check_off_reson();
int get_sys_reboot_flag();
