// Logging of both families and the housekeeping of the log tree.
// The system actions are the platform's (platform/system_actions.h).
#include "support/nuvix_common.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/byte_codec.h"
#include "support/paths_clock.h"
#include "support/unique_fd.h"

namespace {

// Bounds of box paths composed here.
constexpr size_t kFilePathMax = 128;
constexpr size_t kDayDirMax = 64;
constexpr size_t kDayDateLen = 8;  // "%04d%02d%02d"
constexpr time_t kSecondsPerDay = 86400;
// Before this moment (2021-03-20 06:54:28 UTC) the clock has not been set yet, and the date names
// of the log tree mean nothing.
constexpr time_t kClockSetAfter = 1616223268;
constexpr int kDailyKeepDays = 4;  // today and three days back
constexpr int kDiskCheckEvery = 60;
constexpr long long kLowFreeBytes = 5242880;  // 5 MiB

constexpr std::string_view kDashes31 = "-------------------------------";
constexpr std::string_view kDashes35 = "-----------------------------------";
static_assert(kDashes31.size() == 31 && kDashes35.size() == 35);

struct LogFamily {
    std::atomic<unsigned> level;
    std::atomic<int> type;
    // Level words 0..2; index 3 is used for every higher level.
    std::array<const char*, 4> tags;
};

struct LogState {
    LogFamily app{{LOG_ERROR}, {LOG_TYPE_CONSOLE}, {"IOT-ERROR-", "IOT-DEBUG-", "IOT-TRACE-", "IOT-"}};
    LogFamily sdk{{LOG_ERROR}, {LOG_TYPE_OFF}, {"SDK-ERROR-", "SDK-DEBUG-", "SDK-TRACE-", "SDK-"}};
    int disk_passes = 0;  // supervision thread only
};
constinit LogState g;

bool filtered_out(const LogFamily& f, unsigned level) {
    return level > f.level.load(std::memory_order_relaxed) || f.type.load(std::memory_order_relaxed) == LOG_TYPE_OFF;
}

const char* tag_of(const LogFamily& f, unsigned level) { return f.tags[level < 3 ? level : 3]; }

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void format_day_dir(std::span<char> out, const tm& t) {
    snprintf(out.data(), out.size(), "%s/%04d%02d%02d", kLogRoot, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

tm local_days_back(int days_back) {
    tm t{};
    paths_clock::local(paths_clock::now() - static_cast<time_t>(days_back) * kSecondsPerDay, &t);
    return t;
}

// Appends one message to the file of the hour `now` falls in, making its day directory when missing.
// The whole message goes out in one write to a descriptor opened for appending: a process killed at
// any moment leaves every message whole or absent, and other threads' messages never land inside it.
bool append_to_hour_file(time_t now, std::string_view text) {
    tm t{};
    paths_clock::local(now, &t);
    std::array<char, kDayDirMax> day_dir{};
    format_day_dir(day_dir, t);
    if (!is_dir(paths_clock::target_path(day_dir.data()))) iot_mkdirs(day_dir.data());
    std::array<char, kFilePathMax> file{};
    snprintf(file.data(), file.size(), "%s/%02d.log", day_dir.data(), t.tm_hour);
    const int fd = open(paths_clock::target_path(file.data()).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t n;
    do n = write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(text.size());
}

// printf-style formatting into a string.
void append_vformat(std::string& out, const char* fmt, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, fmt, args);
    if (n > 0) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// True when the message was written.
// A thread's console batch state. Kept under a thread key rather than as a thread_local: the
// service is a loaded library, and the leak check of a service that ends cannot walk the dynamic
// thread-local blocks of such a library.
struct ThreadConsole {
    std::string text;
    int depth = 0;   // open batches
    int paused = 0;  // open pauses
    bool gathering() const { return depth > 0 && paused == 0; }
};

pthread_key_t console_key;
pthread_once_t console_key_once = PTHREAD_ONCE_INIT;

void make_console_key() {
    pthread_key_create(&console_key, [](void* p) { delete static_cast<ThreadConsole*>(p); });
}

// The thread's state, or nullptr when it never opened a batch.
ThreadConsole* thread_console() {
    pthread_once(&console_key_once, make_console_key);
    return static_cast<ThreadConsole*>(pthread_getspecific(console_key));
}

ThreadConsole& own_thread_console() {
    ThreadConsole* tc = thread_console();
    if (!tc) {
        tc = new ThreadConsole;
        pthread_setspecific(console_key, tc);
    }
    return *tc;
}

ThreadConsole* gathering_console() {
    ThreadConsole* tc = thread_console();
    return tc && tc->gathering() ? tc : nullptr;
}

void console_write(std::string_view text) {
    if (ThreadConsole* tc = gathering_console()) tc->text += text;
    else fwrite(text.data(), 1, text.size(), stdout);
}

int console_vprintf(const char* fmt, va_list args) {
    ThreadConsole* tc = gathering_console();
    if (!tc) return vprintf(fmt, args);
    const size_t before = tc->text.size();
    append_vformat(tc->text, fmt, args);
    return static_cast<int>(tc->text.size() - before);
}

int console_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int console_format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = console_vprintf(fmt, args);
    va_end(args);
    return n;
}

bool write_message(const LogFamily& f, unsigned level, const char* fmt, va_list args) {
    if (filtered_out(f, level)) return false;
    time_t now = paths_clock::now();
    if (f.type.load(std::memory_order_relaxed) != LOG_TYPE_FILE) {
        console_format("%s%lld- ", tag_of(f, level), static_cast<long long>(now));
        console_vprintf(fmt, args);
        return true;
    }
    std::string text = tag_of(f, level);
    text += std::to_string(static_cast<long long>(now));
    text += "- ";
    append_vformat(text, fmt, args);
    return append_to_hour_file(now, text);
}

void append_hex_bytes(std::string& out, std::span<const uint8_t> bytes, const char* gap) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        out += hex_digit(bytes[i] >> 4, HexCase::LOWER);
        out += hex_digit(bytes[i], HexCase::LOWER);
        out += ' ';
        if ((i + 1) % 8 == 0) out += gap;
        if ((i + 1) % 16 == 0) out += "\r\n";
    }
    if (bytes.size() % 16 != 0) out += "\r\n";
}

// A console dump goes out in one write: on the line-buffered console each line would cost one,
// and another thread's lines could land inside it.
void print_dump(std::string text, std::span<const uint8_t> bytes) {
    append_hex_bytes(text, bytes, "   ");
    text += kDashes35;
    text += "\r\n";
    console_write(text);
}

std::span<const uint8_t> as_bytes(const void* data, int count) {
    if (!data || count <= 0) return {};
    return {static_cast<const uint8_t*>(data), static_cast<size_t>(count)};
}

// True when the dump was written.
bool write_hex(const LogFamily& f, unsigned level, std::span<const uint8_t> bytes, bool console_blank_line) {
    if (filtered_out(f, level)) return false;
    if (f.type.load(std::memory_order_relaxed) != LOG_TYPE_FILE) {
        std::string head = console_blank_line ? "\r\n" : "";
        head += kDashes35;
        head += "\r\n";
        print_dump(std::move(head), bytes);
        return true;
    }
    std::string text(kDashes31);
    text += "\r\n";
    append_hex_bytes(text, bytes, "  ");
    text += kDashes31;
    text += "\r\n";
    return append_to_hour_file(paths_clock::now(), text);
}

void print_clock_stamp(const char* separator) {
    timeval tv = paths_clock::wall();
    tm t{};
    paths_clock::local(tv.tv_sec, &t);
    console_format("%02d/%02d %02d:%02d:%02d.%ld%s", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
           static_cast<long>(tv.tv_usec / 1000), separator);
}

// Names of the entries of a directory, without "." and "..".
std::vector<std::string> list_entries(const std::string& dir) {
    std::vector<std::string> names;
    UniqueDir d(opendir(dir.c_str()));
    if (!d) return names;
    while (dirent* e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    return names;
}

bool statfs_root(struct statfs* out, const char* who) {
    if (statfs(paths_clock::target_path("/").c_str(), out) != 0) {
        printf("%s statfs failed.\n", who);
        return false;
    }
    return true;
}

}  // namespace

void mLogInit(unsigned level, int type) {
    g.app.level = level;
    g.app.type = type;
}

void iot_log_init(unsigned level, int type) {
    g.sdk.level = level;
    g.sdk.type = type;
}

unsigned mlog_level() { return g.app.level; }
int mlog_type() { return g.app.type; }
unsigned nuvix_log_level() { return g.sdk.level; }
int nuvix_log_type() { return g.sdk.type; }

int mlog(unsigned level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    bool written = write_message(g.app, level, fmt, args);
    va_end(args);
    return written ? 1 : 0;
}

int nuvix_log(unsigned level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    bool written = write_message(g.sdk, level, fmt, args);
    va_end(args);
    if (written) sync();
    return 0;
}

int mlogHex(unsigned level, const void* data, int count) {
    return write_hex(g.app, level, as_bytes(data, count), false) ? 1 : 0;
}

int nuvix_logHex(unsigned level, const void* data, int count) {
    write_hex(g.sdk, level, as_bytes(data, count), true);
    return 0;
}

void dmsg(const char* fmt, ...) {
    print_clock_stamp("- ");
    va_list args;
    va_start(args, fmt);
    console_vprintf(fmt, args);
    va_end(args);
}

void display_msg(const char* fmt, ...) {
    print_clock_stamp(": ");
    va_list args;
    va_start(args, fmt);
    console_vprintf(fmt, args);
    va_end(args);
}

void dhex(const char* title, const void* data, int count) {
    std::string head = "\r\n-[" + std::to_string(static_cast<unsigned>(paths_clock::now())) + "l[----------";
    head += title ? title : "(null)";
    head += "------------------------\r\n";
    print_dump(std::move(head), as_bytes(data, count));
}

void display_hex(const char* title, const void* data, int count) {
    std::string head = "\r\n-----------";
    head += title ? title : "(null)";
    head += "------------------------\r\n";
    print_dump(std::move(head), as_bytes(data, count));
}

ConsoleBatch::ConsoleBatch() { ++own_thread_console().depth; }

ConsoleBatch::~ConsoleBatch() {
    if (--own_thread_console().depth == 0) console_flush();
}

ConsolePause::ConsolePause() {
    console_flush();
    ++own_thread_console().paused;
}

ConsolePause::~ConsolePause() { --own_thread_console().paused; }

int console_printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = console_vprintf(fmt, args);
    va_end(args);
    return n;
}

void console_flush() {
    ThreadConsole* tc = thread_console();
    if (!tc || tc->text.empty()) return;
    // One write under the stream's lock, after what other threads left in its buffer: the
    // line-buffered stream would split the text at its line ends.
    flockfile(stdout);
    fflush(stdout);
    std::string_view rest = tc->text;
    while (!rest.empty()) {
        const ssize_t n = write(fileno(stdout), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    funlockfile(stdout);
    tc->text.clear();
}

void iot_get_day_dir(char* out, int days_back) {
    format_day_dir(std::span<char>(out, kDayDirMax), local_days_back(days_back));
}

void get_day_dir(char* out, int days_back) { iot_get_day_dir(out, days_back); }

void iot_get_day_date(char* out, int days_back) {
    tm t = local_days_back(days_back);
    // Room for any int fields; the date itself always has kDayDateLen characters.
    std::array<char, 40> date{};
    snprintf(date.data(), date.size(), "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    memcpy(out, date.data(), kDayDateLen);
    out[kDayDateLen] = '\0';
}

// Returns 0 when the directory exists afterwards, -1 otherwise.
int iot_mkdirs(const char* path) {
    std::error_code ec;
    std::filesystem::path target = paths_clock::target_path(path);
    std::filesystem::create_directories(target, ec);  // mode 0777 before umask
    return std::filesystem::is_directory(target, ec) ? 0 : -1;
}

int mkdirs(const char* path) { return iot_mkdirs(path); }

void clean_dir_log() {
    if (paths_clock::now() <= kClockSetAfter) {
        printf("%s Date error return\n", __func__);
        return;
    }
    const std::string root = paths_clock::target_path(kLogRoot);
    if (!is_dir(root)) {
        mlog(LOG_DEBUG, "%s/%d--no dir %s\n", __func__, __LINE__, kLogRoot);
        return;
    }
    std::array<std::array<char, kDayDateLen + 1>, kDailyKeepDays> keep{};
    for (int i = 0; i < kDailyKeepDays; ++i) iot_get_day_date(keep[i].data(), i);

    for (const std::string& name : list_entries(root)) {
        if (!is_dir(root + "/" + name)) continue;
        bool kept = false;
        for (const auto& date : keep) kept = kept || strncmp(name.c_str(), date.data(), kDayDateLen) == 0;
        if (kept) continue;
        if (remove_files(kLogRoot, name.c_str()) != 0)
            mlog(LOG_ERROR, "%s/%d--remove file failed: %s\n", __func__, __LINE__, name.c_str());
        else
            mlog(LOG_ERROR, "%d delete file: %s\r\n", __LINE__, name.c_str());
    }
}

int remove_files(const char* parent, const char* name) {
    std::array<char, kFilePathMax> dir{};
    snprintf(dir.data(), dir.size(), "%s/%s", parent, name);
    const std::string mapped = paths_clock::target_path(dir.data());
    for (const std::string& entry : list_entries(mapped)) {
        if (remove((mapped + "/" + entry).c_str()) == 0) {
            printf("*** remove:%s/%s\n", dir.data(), entry.c_str());
        } else {
            int err = errno;
            printf("remove file:%d\n", err);
            printf("%s\n", strerror(err));
        }
    }
    int result = remove(mapped.c_str());
    printf("### remove:%s\n", dir.data());
    return result;
}

void force_clean_log() {
    printf("%s entry ...\n", __func__);
    const std::string root = paths_clock::target_path(kLogRoot);
    if (!is_dir(root)) {
        printf("%s/%d--no dir %s\n", __func__, __LINE__, kLogRoot);
        return;
    }
    std::string oldest;
    long long oldest_id = 0;
    for (const std::string& name : list_entries(root)) {
        if (!is_dir(root + "/" + name)) continue;
        // A name that is not a number counts as the oldest; it is held as 1 so that only another
        // such name can take its place.
        long long id = isdigit(static_cast<unsigned char>(name[0])) ? strtoll(name.c_str(), nullptr, 10) : 0;
        if (oldest.empty() || id < oldest_id) {
            oldest = name;
            oldest_id = id == 0 ? 1 : id;
        }
    }
    if (oldest.empty()) return;
    printf("%s remove_id:%s/%d\n", __func__, kLogRoot, static_cast<int>(oldest_id));
    remove_files(kLogRoot, oldest.c_str());
}

void check_root_disk() {
    if (++g.disk_passes <= kDiskCheckEvery) return;
    long long free_bytes = static_cast<long long>(get_free_size());
    if (free_bytes < kLowFreeBytes) force_clean_log();
    printf("+++ %s: %lld / %lld\n", __func__, free_bytes, kLowFreeBytes);
    g.disk_passes = 0;
}

void check_disk_statfs() { check_root_disk(); }

uint64_t get_free_size() {
    struct statfs st {};
    if (!statfs_root(&st, __func__)) return 0;
    return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bfree);
}

uint64_t get_rom_size() {
    struct statfs st {};
    if (!statfs_root(&st, __func__)) return 0;
    return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_blocks);
}
