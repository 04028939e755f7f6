// Entry, start-up order, supervision loop, signals and the crash log.
#pragma once

#include <signal.h>

#include "platform/platform.h"
#include "support/device_api.h"

inline constexpr const char* kVersionString = "RX823.910T.v1.2.2.1.2023.11.21";
inline constexpr int kCleanupPasses = 21600;  // supervision passes between daily-log cleanups


VELORA_EXPORT void call_iotmain(const char* path);
int classify_lib_path(const char* path);
int all_init();
int execute_command(const char* verb);
void init_platform_sig();
void SignalUser_Handle(int sig);
void sigsegv_handler(int sig, siginfo_t* info, void* context);
int mlog_seg(int header, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void disable_oom_score_adj();

// One pass of the supervision loop's counter: true when the daily-log cleanup is due.
bool supervision_counter_step(int& counter);
[[noreturn]] void supervision_loop();
