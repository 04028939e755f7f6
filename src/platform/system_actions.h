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
// A restart an update, a self-upgrade or a server change asks for: after `delay_s` it waits while
// the bike is on and ridden (seen moving within the last kRideQuietS), at most the guard's bound,
// then restarts at once; logged both ways. One waits at a time; later requests join it. With no
// delay and the bike off it restarts on the caller's thread, as reboot_system_now; otherwise it
// returns at once and a thread of its own waits (the caller's answer has gone out first).
inline constexpr unsigned kRideQuietS = 20;  // longer than one wave of a road's grade
void reboot_system_when_safe(const char* why, unsigned delay_s);
// What the waiter asks of the layers above: the bike's power, the motion thread's movement flag
// and the bound in minutes. Installed by the service at entry; without it a restart never waits.
struct restart_guard_t {
    int (*bike_on)();
    int (*moving)();
    int (*bound_minutes)();
};
void set_restart_guard(const restart_guard_t* guard);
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
