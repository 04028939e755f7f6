// Logging of both families and log-tree housekeeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "support/unique_fd.h"  // UniqueFile


// ---- logging ----------------------------------------------------------------------------------
inline constexpr const char* kLogRoot = "/iot/log";
inline constexpr const char* kCrashLogPath = "/iot/log/iot_seg.txt";

enum LogLevel : unsigned { LOG_ERROR = 0, LOG_DEBUG = 1, LOG_TRACE = 2 };
enum LogType : int { LOG_TYPE_OFF = 0, LOG_TYPE_CONSOLE = 1, LOG_TYPE_FILE = 2 };

void mLogInit(unsigned level, int type);     // application family
void iot_log_init(unsigned level, int type); // SDK family
unsigned mlog_level();
int mlog_type();
unsigned nuvix_log_level();
int nuvix_log_type();

int mlog(unsigned level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int nuvix_log(unsigned level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int mlogHex(unsigned level, const void* data, int count);
int nuvix_logHex(unsigned level, const void* data, int count);
void dmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void display_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dhex(const char* title, const void* data, int count);
void display_hex(const char* title, const void* data, int count);

void iot_get_day_dir(char* out, int days_back);
void get_day_dir(char* out, int days_back);
void iot_get_day_date(char* out, int days_back);
int iot_mkdirs(const char* path);
int mkdirs(const char* path);

void clean_dir_log();
int remove_files(const char* parent, const char* name);
void force_clean_log();
void check_root_disk();
void check_disk_statfs();
uint64_t get_free_size();
uint64_t get_rom_size();
