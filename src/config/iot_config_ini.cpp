// The INI store behind the settings: the whole file in memory, lookups scan that copy, every change
// replaces the file and reads it back. Also the small whole-file helpers other modules use.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config/iot_config.h"
#include "platform/platform.h"
#include "support/nuvix_common.h"
#include "support/unique_fd.h"

namespace {

constexpr size_t kMaxContent = 63;  // a longer line is invisible to lookups, so no change writes one
constexpr int kNumberBuf = 64;

enum class LineClass : int { Other = 1, Empty = 2, Section = 3, Key = 4 };

struct Line {
    LineClass cls = LineClass::Empty;
    bool end = false;        // nothing left to scan: end of the copy or a NUL
    size_t begin = 0;        // first byte of the line
    size_t rest = 0;         // a key line's tail kept on change: its comment with the blanks before it, or its line end
    size_t next = 0;         // first byte of the following line
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key value, trimmed
};

using File = UniqueFile;

struct IniStore {
    std::mutex lock;               // held for a whole lookup or a whole change-and-reload
    std::unique_ptr<char[]> data;  // exact file bytes; null when no file was loaded
    size_t len = 0;
    std::string path;  // host path of the loaded file
};
// Never destroyed: detached report threads read settings until the process ends.
IniStore& store = *new IniStore();

// Every whole-file replacement of this module, one at a time: the clean-up of a target's stale
// temporary files must not take the one another thread is writing.
struct Replacer {
    std::mutex lock;
    std::mt19937_64 names{std::random_device{}()};  // under lock
};
Replacer& replacer = *new Replacer();  // never destroyed, as the store

constexpr std::string_view kTempMark = ".tmp.";  // "<file>.tmp.<suffix>" beside its target
constexpr int kTempNameTries = 8;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Only A-Z fold; every other byte compares exactly.
bool names_equal(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

Line scan_line(std::string_view buf, size_t pos) {
    Line line;
    line.begin = line.next = pos;
    if (pos >= buf.size() || buf[pos] == '\0') {
        line.end = true;
        return line;
    }
    size_t stop = pos;
    while (stop < buf.size() && buf[stop] != '\n' && buf[stop] != '\r' && buf[stop] != '\0') ++stop;
    // "\r\n" is two line ends; a NUL is left in place so that the next scan ends there.
    line.next = (stop < buf.size() && buf[stop] != '\0') ? stop + 1 : stop;

    size_t first = pos;
    while (first < stop && is_blank(buf[first])) ++first;
    size_t comment = stop;
    bool in_double = false, in_single = false;
    for (size_t i = first; i < stop && comment == stop; ++i) {
        char c = buf[i];
        if (c == '"' && !in_single)
            in_double = !in_double;
        else if (c == '\'' && !in_double)
            in_single = !in_single;
        else if ((c == '#' || c == ';') && !in_double && !in_single)
            comment = i;
    }
    size_t last = comment;
    while (last > first && is_blank(buf[last - 1])) --last;
    line.rest = comment < stop ? last : stop;

    std::string_view content = buf.substr(first, last - first);
    if (content.empty()) {
        line.cls = LineClass::Empty;
    } else if (content.size() > kMaxContent) {
        line.cls = LineClass::Other;
    } else if (content.front() == '[' && content.back() == ']') {
        line.cls = LineClass::Section;
        line.name = trim(content.substr(1, content.size() - 2));
    } else if (size_t eq = content.find('='); eq != std::string_view::npos) {
        line.cls = LineClass::Key;
        line.name = trim(content.substr(0, eq));
        line.value = trim(content.substr(eq + 1));
    } else {
        line.cls = LineClass::Other;
    }
    return line;
}

void copy_text(char* out, int size, std::string_view text) {
    if (!out || size <= 0) return;
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

bool has_line_break(const char* s) { return strpbrk(s, "\r\n") != nullptr; }

// The raw value of the key as a lookup finds it in `buf`; nullopt when absent or empty.
std::optional<std::string_view> find_value(std::string_view buf, const char* section, const char* key) {
    bool entered = false;
    for (size_t pos = 0;;) {
        Line line = scan_line(buf, pos);
        if (line.end) break;
        pos = line.next;
        if (line.cls == LineClass::Section) {
            if (!section || entered) break;
            entered = names_equal(line.name, section);
        } else if (line.cls == LineClass::Key && (!section || entered) && names_equal(line.name, key)) {
            if (line.value.empty()) break;  // an empty value counts as absent
            return line.value;
        }
    }
    return std::nullopt;
}

// Caller holds store.lock.
int lookup_locked(const char* section, const char* key, char* out, int size, const char* def) {
    if (!out || size <= 0) return 0;
    if (!store.data || !key) {
        copy_text(out, size, "");
        return 0;
    }
    if (auto value = find_value({store.data.get(), store.len}, section, key)) {
        copy_text(out, size, *value);
        return 1;
    }
    copy_text(out, size, def ? def : "");
    return 0;
}

// Caller holds store.lock.
int load_locked(const std::string& path) {
    store.data.reset();
    store.len = 0;
    store.path = path;
    File f(fopen(path.c_str(), "rb"));
    if (!f) {
        printf(" no_ini_file ");
        return 0;
    }
    long size = (fseek(f.get(), 0, SEEK_END) == 0) ? ftell(f.get()) : -1;
    if (size < 0 || fseek(f.get(), 0, SEEK_SET) != 0) return 0;
    printf(" ini_file_len: %d\n", static_cast<int>(size));
    std::unique_ptr<char[]> data(new (std::nothrow) char[static_cast<size_t>(size)]);
    if (!data) return 0;
    store.len = fread(data.get(), 1, static_cast<size_t>(size), f.get());
    store.data = std::move(data);
    return 1;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::pair<std::string, std::string> split_path(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool sync_folder(const std::string& folder) {
    UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    return dir.get() >= 0 && fsync(dir.get()) == 0;
}

// A replacement cut short by a power loss leaves its temporary file behind; nothing else would
// ever remove it. Caller holds replacer.lock.
void remove_stale_temps(const std::string& path) {
    const auto [folder, name] = split_path(path);
    const std::string prefix = name + std::string(kTempMark);
    UniqueDir dir(opendir(folder.c_str()));
    if (!dir) return;
    while (const dirent* e = readdir(dir.get()))
        if (std::string_view(e->d_name).starts_with(prefix)) unlinkat(dirfd(dir.get()), e->d_name, 0);
}

// A temporary file of its own beside the target, never one left by an earlier run.
// Caller holds replacer.lock.
UniqueFd create_temp(const std::string& path, std::string& tmp) {
    for (int i = 0; i < kTempNameTries; ++i) {
        std::array<char, 17> suffix{};
        snprintf(suffix.data(), suffix.size(), "%016llx", static_cast<unsigned long long>(replacer.names()));
        tmp = path + std::string(kTempMark) + suffix.data();
        UniqueFd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (fd.get() >= 0 || errno != EEXIST) return UniqueFd{fd.release()};
    }
    return UniqueFd{-1};
}

enum class Replaced { No, Yes, NotDurable };  // NotDurable: in place, but the folder could not be synced

// Replaces the whole file so that a power loss leaves either the old or the new content, never a
// half-written file: the new bytes go to a temporary file beside it, which is synced and renamed over.
Replaced replace_file(const std::string& path, const char* bytes, size_t n) {
    std::lock_guard guard(replacer.lock);
    remove_stale_temps(path);
    std::string tmp;
    UniqueFd fd = create_temp(path, tmp);
    if (fd.get() < 0) return Replaced::No;
    struct stat old {};
    bool ok = (stat(path.c_str(), &old) != 0 || fchmod(fd.get(), old.st_mode & 07777) == 0) &&
              write_all(fd.get(), bytes, n) && fsync(fd.get()) == 0;
    ok = (::close(fd.release()) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return Replaced::No;
    }
    return sync_folder(split_path(path).first) ? Replaced::Yes : Replaced::NotDurable;
}

// One change of a key against the text of the file. False when the change cannot be made or when
// its line would not read back as written (too long, cut by a comment mark, taken for a section).
bool apply_change(std::string& text, const char* section, const IniChange& change) {
    const char* key = change.key;
    const char* value = change.value;
    if (!key) return false;
    // A line break in any part would write extra lines into the file.
    if (has_line_break(section) || has_line_break(key) || (value && has_line_break(value))) return false;
    std::string_view buf(text);

    bool in_section = false;
    bool section_found = false;
    size_t insert_at = 0;  // after the section's last key line, or its header
    Line match;
    bool key_found = false;
    for (size_t pos = 0;;) {
        Line line = scan_line(buf, pos);
        if (line.end) break;
        pos = line.next;
        if (line.cls == LineClass::Section) {
            if (in_section) break;
            if (names_equal(line.name, section)) {
                in_section = section_found = true;
                insert_at = line.next;
            }
        } else if (in_section && line.cls == LineClass::Key) {
            if (names_equal(line.name, key)) {
                match = line;
                key_found = true;
                break;
            }
            insert_at = line.next;
        }
    }

    std::string updated;
    if (key_found) {
        updated.append(buf.substr(0, match.begin));
        if (value) {
            updated.append(key).append("=").append(value).append(buf.substr(match.rest));
        } else {
            updated.append(buf.substr(match.next));
        }
    } else if (!value) {
        return false;  // nothing to delete
    } else if (section_found) {
        updated.append(buf.substr(0, insert_at));
        // A last line without its line end must not run into the new one.
        if (insert_at == buf.size() && insert_at > 0 && buf.back() != '\n' && buf.back() != '\r') updated.append("\n");
        updated.append(key).append("=").append(value).append("\n");
        updated.append(buf.substr(insert_at));
    } else {
        updated.append(buf);
        updated.append("\n[").append(section).append("]\n");
        updated.append(key).append(" = ").append(value).append("\n");
    }

    // What a lookup finds afterwards must be what was written (values are read trimmed).
    if (value && *value) {
        const auto back = find_value(updated, section, key);
        if (!back || *back != trim(value)) return false;
    }
    text = std::move(updated);
    return true;
}

}  // namespace

std::optional<std::string> iniTextValue(std::string_view text, const char* section, const char* key) {
    if (!key) return std::nullopt;
    const auto value = find_value(text, section, key);
    if (!value) return std::nullopt;
    return std::string(*value);
}

int iniFileLoad(const char* path) {
    if (!path) return 0;
    const std::string host_path = platform::target_path(path);
    std::lock_guard guard(store.lock);
    {
        std::lock_guard replacing(replacer.lock);
        remove_stale_temps(host_path);
    }
    return load_locked(host_path);
}

void iniFileFree() {
    std::lock_guard guard(store.lock);
    store.data.reset();
    store.len = 0;
}

int iniGetValue(const char* section, const char* key, char* out, int size, const char* def) {
    std::lock_guard guard(store.lock);
    return lookup_locked(section, key, out, size, def);
}

int iniGetString(const char* section, const char* key, char* out, int size, const char* def) {
    std::lock_guard guard(store.lock);
    if (!lookup_locked(section, key, out, size, def)) {
        copy_text(out, size, def ? def : "");
        return 0;
    }
    size_t len = strlen(out);
    if (len >= 2 && (out[0] == '"' || out[0] == '\'') && out[len - 1] == out[0]) {
        memmove(out, out + 1, len - 2);
        out[len - 2] = '\0';
    }
    return 1;
}

int iniGetInt(const char* section, const char* key, int def) {
    std::array<char, kNumberBuf> buf{};
    if (!iniGetValue(section, key, buf.data(), static_cast<int>(buf.size()), nullptr)) return def;
    return static_cast<int>(strtol(buf.data(), nullptr, 0));
}

double iniGetDouble(const char* section, const char* key, double def) {
    std::array<char, kNumberBuf> buf{};
    if (!iniGetValue(section, key, buf.data(), static_cast<int>(buf.size()), nullptr)) return def;
    return strtod(buf.data(), nullptr);
}

int iniSetStrings(const char* section, std::span<const IniChange> changes) {
    if (!section || changes.empty()) return 0;
    std::lock_guard guard(store.lock);
    if (!store.data) return 0;  // never create a file that did not exist at load time
    std::string text(store.data.get(), store.len);
    for (const IniChange& change : changes)
        if (!apply_change(text, section, change)) return 0;  // nothing written

    const Replaced replaced = replace_file(store.path, text.data(), text.size());
    if (replaced == Replaced::No) return 0;
    std::string path = store.path;
    load_locked(path);
    return replaced == Replaced::Yes ? 1 : 0;
}

int iniSetString(const char* section, const char* key, const char* value) {
    const IniChange change{key, value};
    return iniSetStrings(section, {&change, 1});
}

int iniSetInt(const char* section, const char* key, int value, int base) {
    std::array<char, kNumberBuf> buf{};
    const char* fmt = base == 8 ? "0%o" : base == 16 ? "0x%x" : "%d";
    if (base == 8 || base == 16)
        snprintf(buf.data(), buf.size(), fmt, static_cast<unsigned>(value));
    else
        snprintf(buf.data(), buf.size(), fmt, value);
    return iniSetString(section, key, buf.data());
}

int rewrite_buf2file(const char* path, const char* text) {
    if (!path || !text) return 0;
    return replace_file(platform::target_path(path), text, strlen(text)) == Replaced::Yes ? 1 : 0;
}

int write_buf2file(const char* path, const void* bytes, int count) {
    if (!path || count < 0 || (!bytes && count > 0)) return 0;
    const auto replaced = replace_file(platform::target_path(path), static_cast<const char*>(bytes),
                                       static_cast<size_t>(count));
    return replaced == Replaced::Yes ? 1 : 0;
}

int read_file2buf(const char* path, void* buffer, int count) {
    if (!path || !buffer || count <= 0) return 0;
    File f(fopen(platform::target_path(path).c_str(), "rb+"));
    if (!f) return 0;
    return static_cast<int>(fread(buffer, 1, static_cast<size_t>(count), f.get()));
}

int get_filesize(const char* path) {
    if (!path) return 0;
    File f(fopen(platform::target_path(path).c_str(), "rb"));
    if (!f) return 0;
    struct stat st {};
    if (fstat(fileno(f.get()), &st) != 0) return 0;
    printf(" fs_size=%d\r\n", static_cast<int>(st.st_size));
    return static_cast<int>(st.st_size);
}
