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

// ---- console batches ----------------------------------------------------------------------------
// While a batch is open on a thread, that thread's console lines (console_printf, the log families'
// console output, the dumps) are gathered and written in one call when the outermost batch closes:
// a handler hands its answer over first and pays for the console after, in one write instead of one
// per line. A pause writes what is gathered and lets lines out as they come, for work that waits on
// another thread whose own lines must keep their place.
class ConsoleBatch {
public:
    ConsoleBatch();
    ~ConsoleBatch();
    ConsoleBatch(const ConsoleBatch&) = delete;
    ConsoleBatch& operator=(const ConsoleBatch&) = delete;
};
class ConsolePause {
public:
    ConsolePause();
    ~ConsolePause();
    ConsolePause(const ConsolePause&) = delete;
    ConsolePause& operator=(const ConsolePause&) = delete;
};
// printf to the console, through the thread's open batch if there is one; the count of characters.
int console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes what the thread's batch holds now (before the process may end under it).
void console_flush();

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
