/*
 * Runs a program under strace and checks from the trace that its files were written in an order
 * that survives a crash: data synced before a rename, the folder synced after it. Text lines are
 * parsed into calls that carry the trace line where they began and the one where they ended, and
 * the checks compare these numbers. Paths are normalised before comparison, since the program's
 * arguments and strace's descriptor names can spell the same file differently. The checks return
 * an empty string when the order holds, else a sentence naming what is missing.
 */
#include "syscall_order.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "sandbox.h"
#include "support/byte_codec.h"

namespace fs = std::filesystem;

namespace velora_test {

namespace {

// Everything that puts bytes or names into files, or syncs them. '?': not every one exists on
// every architecture.
constexpr const char* kTraced =
    "trace=?open,?openat,?creat,?write,?pwrite64,?writev,?pwritev,?pwritev2,?fsync,?fdatasync,?sync,?syncfs,"
    "?rename,?renameat,?renameat2,?close";

// An upper bound for "until the end of the trace": the line numbers compared with it are smaller.
constexpr size_t kNoLimit = SIZE_MAX;

bool is_write(const Syscall& c) {
    return c.name == "write" || c.name == "pwrite64" || c.name == "writev" || c.name == "pwritev" || c.name == "pwritev2";
}
bool is_rename(const Syscall& c) { return c.name == "rename" || c.name == "renameat" || c.name == "renameat2"; }
bool is_open(const Syscall& c) { return c.name == "open" || c.name == "openat" || c.name == "creat"; }

// A C string literal as strace prints it, without its quotes; a trailing "..." (cut) is dropped.
std::string unquote(std::string_view s) {
    std::string out;
    // Starts behind the opening quote and stops at the first unescaped one, so whatever follows
    // the literal is ignored.
    for (size_t i = 1; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char e = s[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'v': out += '\v'; break;
            case 'f': out += '\f'; break;
            case 'x': {
                int v = 0;
                // Takes at most two hex digits: \x41 gives 4 * 16 + 1 = 65, 'A'.
                for (int k = 0; k < 2 && i + 1 < s.size() && hex_digit_value(s[i + 1]) >= 0; ++k) v = v * 16 + hex_digit_value(s[++i]);
                out += static_cast<char>(v);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    int v = e - '0';
                    // An octal escape has one to three digits: \0 is a NUL, and \12 gives 1 * 8 +
                    // 2 = 10, a newline.
                    for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) v = v * 8 + (s[++i] - '0');
                    out += static_cast<char>(v);
                } else {
                    out += e;  // \" and \\ among them
                }
        }
    }
    return out;
}

// "3</a/b>" or "AT_FDCWD</a>": the file a descriptor names, else nullopt.
std::optional<std::string> fd_file(std::string_view arg) {
    const size_t open = arg.find('<');
    if (open == 0 || open == std::string_view::npos || arg.back() != '>') return std::nullopt;
    const std::string_view head = arg.substr(0, open);
    // Only a number or AT_FDCWD before the '<' counts, so that other arguments ending in '>' are
    // not taken for descriptors.
    const bool number = head.find_first_not_of("-0123456789") == std::string_view::npos;
    if (!number && head != "AT_FDCWD") return std::nullopt;
    return std::string(arg.substr(open + 1, arg.size() - open - 2));
}

// Splits "a, "b, c", {x, y}, 3</p, q>" at its top-level commas.
std::vector<std::string_view> split_args(std::string_view s) {
    std::vector<std::string_view> parts;
    int depth = 0;
    bool quoted = false, angled = false;
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (angled) {
            angled = c != '>';
        } else if (c == '"') {
            // Inside quotes and inside <...> neither commas nor brackets count, since file names
            // may contain both.
            quoted = true;
        } else if (c == '<' && i > 0 && (isalnum(static_cast<unsigned char>(s[i - 1])) != 0)) {
            angled = true;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(s.substr(from, i - from));
            from = i + 1;
            while (from < s.size() && s[from] == ' ') ++from;
            // The loop's own ++i then lands on the first character of the next argument.
            i = from - 1;
        }
    }
    if (from < s.size()) parts.push_back(s.substr(from));
    return parts;
}

// "name(args) = result" into a call; nullopt when it does not read so.
std::optional<Syscall> parse_call(std::string_view text) {
    const size_t paren = text.find('(');
    if (paren == std::string_view::npos || paren == 0) return std::nullopt;
    Syscall c;
    c.name = std::string(text.substr(0, paren));
    // Turns away strace's own notes that happen to contain a parenthesis.
    if (c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) return std::nullopt;
    // The closing parenthesis of the arguments, outside strings and paths.
    int depth = 1;
    bool quoted = false, angled = false;
    size_t close = std::string_view::npos;
    for (size_t i = paren + 1; i < text.size() && close == std::string_view::npos; ++i) {
        const char ch = text[i];
        if (quoted) {
            if (ch == '\\') ++i;
            else if (ch == '"') quoted = false;
        } else if (angled) {
            angled = ch != '>';
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == '<' && isalnum(static_cast<unsigned char>(text[i - 1])) != 0) {
            angled = true;
        } else if (ch == '(' || ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ')' || ch == ']' || ch == '}') {
            if (--depth == 0) close = i;
        }
    }
    if (close == std::string_view::npos) return std::nullopt;
    // args and fds stay the same length, so one index serves both. For `3</a/b>` args gets "3" and
    // fds "/a/b"; an argument that names no descriptor gets an empty fds entry.
    for (std::string_view a : split_args(text.substr(paren + 1, close - paren - 1))) {
        const auto file = fd_file(a);
        c.fds.push_back(file.value_or(""));
        c.args.push_back(a.starts_with('"') ? unquote(a) : std::string(file ? a.substr(0, a.find('<')) : a));
    }
    std::string_view rest = text.substr(close + 1);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(eq + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty() || rest.front() == '?') {
        c.result = -1;  // the program ended inside the call
        return c;
    }
    // Cuts off an error name or a path after the number: "-1 ENOENT (...)" gives -1, and "3</a/b>"
    // gives 3 with "/a/b" as result_fd.
    const size_t end = rest.find_first_of(" <");
    const std::string number(rest.substr(0, end));
    char* stop = nullptr;
    // Base 0 also accepts results printed in hex with 0x. Text without a number is refused below.
    c.result = strtol(number.c_str(), &stop, 0);
    if (stop == number.c_str()) return std::nullopt;
    if (end != std::string_view::npos && rest[end] == '<') {
        const size_t shut = rest.find('>', end);
        if (shut != std::string_view::npos) c.result_fd = std::string(rest.substr(end + 1, shut - end - 1));
    }
    return c;
}

// One path as the file system names it now, so that paths the program gave and the ones the kernel
// reports compare equal.
std::string norm(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    // The weak form accepts names that no longer exist, such as a temporary file already renamed
    // away: the existing part is resolved and the rest is normalised as text.
    const fs::path p = fs::weakly_canonical(fs::path(path), ec);
    return ec ? fs::path(path).lexically_normal().string() : p.string();
}

std::string folder_of(const std::string& path) { return fs::path(path).parent_path().string(); }

bool has_create_flag(const Syscall& c) {
    if (c.name == "creat") return true;
    for (const std::string& a : c.args)
        if (a.find("O_CREAT") != std::string::npos) return true;
    return false;
}

// A path argument of a call, made absolute from its directory descriptor or the working folder.
std::string resolved(const Syscall& c, size_t path_arg, std::optional<size_t> dir_arg, const std::string& cwd) {
    if (path_arg >= c.args.size()) return "";
    const std::string& p = c.args[path_arg];
    if (p.starts_with('/')) return p;
    // The folder strace shows for the directory descriptor comes first, the working folder second:
    // "x.tmp" with AT_FDCWD</w> becomes "/w/x.tmp".
    const std::string base = dir_arg && *dir_arg < c.fds.size() && !c.fds[*dir_arg].empty() ? c.fds[*dir_arg] : cwd;
    return base + "/" + p;
}

struct RenamePaths {
    std::string from, to;
};
RenamePaths rename_paths(const Syscall& c, const std::string& cwd) {
    if (c.name == "rename") return {norm(resolved(c, 0, std::nullopt, cwd)), norm(resolved(c, 1, std::nullopt, cwd))};
    // renameat and renameat2 take (old folder, old path, new folder, new path), so the paths are
    // arguments 1 and 3, and their folders 0 and 2.
    return {norm(resolved(c, 1, 0, cwd)), norm(resolved(c, 3, 2, cwd))};
}

// `file` must already be normalised. A failed sync does not count, as it proves nothing about the
// data.
bool syncs(const Syscall& c, const std::string& file) {
    if (c.result != 0) return false;
    if (c.name == "sync" || c.name == "syncfs") return true;  // every file (of that file system)
    return (c.name == "fsync" || c.name == "fdatasync") && !c.fds.empty() && norm(c.fds[0]) == file;
}

// The result is not looked at, so a failed write calls for a later sync as well.
bool writes(const Syscall& c, const std::string& file) {
    return is_write(c) && !c.fds.empty() && norm(c.fds[0]) == file;
}

}  // namespace

// Tracing a trivial command shows both that strace is installed and that tracing is permitted
// here.
bool SyscallTrace::available() { return system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0; }

// begun and ended are line numbers of the text, counted from 1. A call is added when its end is
// seen, so calls_ is in the order of completion, followed by the calls that did not return.
SyscallTrace SyscallTrace::parse(std::string_view text, const std::string& cwd) {
    SyscallTrace trace;
    trace.cwd_ = cwd;
    struct Pending {
        std::string text;
        size_t begun;
    };
    std::map<pid_t, Pending> pending;
    size_t number = 0;
    for (size_t from = 0; from < text.size();) {
        size_t nl = text.find('\n', from);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(from, nl - from);
        from = nl + 1;
        ++number;
        pid_t pid = 0;
        const size_t digits = line.find_first_not_of("0123456789");
        if (digits != std::string_view::npos && digits > 0 && line[digits] == ' ') {
            // With -f, strace puts the process id before each line; without one, pid stays 0.
            pid = static_cast<pid_t>(std::stol(std::string(line.substr(0, digits))));
            line.remove_prefix(digits);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        }
        std::string whole;
        size_t begun = number;
        if (line.starts_with("<... ")) {
            const size_t resumed = line.find(" resumed>");
            auto at = pending.find(pid);
            // A thread has at most one call open, so its id is enough to find the first half. An
            // end without a beginning is dropped.
            if (resumed == std::string_view::npos || at == pending.end()) continue;
            whole = at->second.text + std::string(line.substr(resumed + 9));
            begun = at->second.begun;
            pending.erase(at);
        } else if (constexpr std::string_view kCut = " <unfinished ...>"; line.ends_with(kCut)) {
            pending[pid] = {std::string(line.substr(0, line.size() - kCut.size())), number};
            continue;
        } else {
            whole = std::string(line);
        }
        if (auto call = parse_call(whole)) {
            call->pid = pid;
            call->begun = begun;
            call->ended = number;
            trace.calls_.push_back(std::move(*call));
        }
    }
    // A call the program never returned from (killed inside it) started all the same.
    for (auto& [pid, p] : pending)
        if (auto call = parse_call(p.text + ") = ?")) {
            call->pid = pid;
            call->begun = p.begun;
            // One past the last line, so that it does not pass for finished before any line of the
            // trace.
            call->ended = number + 1;
            call->result = -1;
            trace.calls_.push_back(std::move(*call));
        }
    return trace;
}

// An empty result means that no trace was made. A traced program that fails still gives a trace,
// with the raw wait status in status_.
std::optional<SyscallTrace> SyscallTrace::run(const std::vector<std::string>& argv,
                                              const std::vector<std::pair<std::string, std::string>>& env,
                                              std::string* error) {
    auto fail = [error](const std::string& why) -> std::optional<SyscallTrace> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (argv.empty()) return fail("nothing to run");
    char out_name[] = "/tmp/velora-strace-XXXXXX";
    const int out_fd = mkstemp(out_name);
    if (out_fd < 0) return fail("no file for the trace");
    close(out_fd);
    char err_name[] = "/tmp/velora-strace-err-XXXXXX";
    const int err_fd = mkstemp(err_name);
    if (err_fd < 0) {
        unlink(out_name);
        return fail("no file for strace's errors");
    }
    // -y makes strace print the path behind each descriptor, which the parser relies on, and -f
    // follows child processes and threads. The trace goes to a file of its own, apart from what
    // the program prints.
    std::vector<std::string> args{"strace", "-f", "-qq", "-y", "-e", "signal=none", "-e", kTraced, "-o", out_name};
    args.insert(args.end(), argv.begin(), argv.end());
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
        // LeakSanitizer cannot run under a tracer.
        const char* asan = getenv("ASAN_OPTIONS");
        // Added after the caller's options, so "a=1" becomes "a=1:detect_leaks=0".
        setenv("ASAN_OPTIONS", (std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0").c_str(), 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        std::vector<char*> list;
        for (auto& a : args) list.push_back(a.data());
        list.push_back(nullptr);
        execvp("strace", list.data());
        // Reached only when strace could not be executed. The trace file is then empty, which the
        // parent reports.
        _exit(127);
    }
    close(err_fd);
    int status = 0;
    // -1 marks a failed fork or wait.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) status = -1;
    const std::string text = read_file(out_name);
    const std::string errors = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    if (status == -1) return fail("strace did not start");
    if (text.empty()) return fail("strace traced nothing (status " + std::to_string(status) + "): " + errors);
    // The child inherited this process's working folder, so relative paths in the trace start from
    // it.
    SyscallTrace trace = parse(text, fs::current_path().string());
    trace.status_ = status;
    return trace;
}

// Both bounds are exclusive. The sync must begin after line `from`: one already under way when a
// write ended may have missed its data.
std::optional<size_t> SyscallTrace::synced_after(const std::string& file, size_t from, size_t before) const {
    for (const Syscall& c : calls_)
        if (c.begun > from && c.ended < before && syncs(c, file)) return c.ended;
    return std::nullopt;
}

// Checks one rename: the source was created by the program, synced after its last write, then
// renamed within its folder, and the folder was synced before line `until`.
std::string SyscallTrace::check_rename(const Syscall& rename, const std::string& target, size_t until) const {
    const auto [from, to] = rename_paths(rename, cwd_);
    // Only one folder is checked for a sync below, so both names have to be in it.
    if (folder_of(from) != folder_of(to)) return from + " was renamed onto " + target + " from another folder";
    // The last matching creation before the rename counts, since a temporary name can be used
    // again for each save.
    const Syscall* created = nullptr;
    for (const Syscall& c : calls_)
        if (c.ended < rename.begun && is_open(c) && c.result >= 0 && has_create_flag(c) && norm(c.result_fd) == from)
            created = &c;
    if (!created) return from + " was not created by the program before it was renamed onto " + target;
    // Starting from the creation means that even a file without writes needs a sync before its
    // rename.
    size_t last_write = created->ended;
    for (const Syscall& c : calls_)
        if (c.begun > created->ended && c.begun < rename.begun && writes(c, from)) last_write = c.ended;
    if (!synced_after(from, last_write, rename.begun)) {
        // Tells two faults apart. With the creation at 10, a write at 12, a sync at 13, another
        // write at 15 and the rename at 17, nothing is synced after 15, but the sync at 13 lies
        // after 10: written again after its sync.
        return synced_after(from, created->ended, rename.begun)
                   ? from + " was written again after its sync, before its rename onto " + target
                   : from + " was not synced before its rename onto " + target;
    }
    if (!synced_after(folder_of(to), rename.ended, until))
        return "the folder " + folder_of(to) + " was not synced after the rename onto " + target;
    return "";
}

std::string SyscallTrace::check_replaced(const std::string& path) const {
    const std::string target = norm(path);
    std::vector<const Syscall*> renames;
    for (const Syscall& c : calls_)
        if (is_rename(c) && c.result == 0 && rename_paths(c, cwd_).to == target) renames.push_back(&c);
    if (renames.empty()) return "no rename onto " + target;
    for (size_t i = 0; i < renames.size(); ++i) {
        // Each rename has to be finished before the next one onto the same target begins: with
        // renames at 20 and 40, the folder sync for the first must end before 40.
        const size_t until = i + 1 < renames.size() ? renames[i + 1]->begun : kNoLimit;
        if (std::string fault = check_rename(*renames[i], target, until); !fault.empty()) return fault;
    }
    return "";
}

// Tells whether the file was safely stored by trace line `before`, not counting that line; 0
// stands for the whole trace.
std::string SyscallTrace::check_on_disk(const std::string& path, size_t before) const {
    const std::string file = norm(path);
    const size_t limit = before == 0 ? kNoLimit : before;
    // The last call before the limit that gave the file its name.
    const Syscall* named = nullptr;
    for (const Syscall& c : calls_) {
        // Only what had succeeded by the limit can have given the file its name; a later rename
        // does not count.
        if (c.ended >= limit || c.result < 0) continue;
        if ((is_rename(c) && c.result == 0 && rename_paths(c, cwd_).to == file) ||
            (is_open(c) && has_create_flag(c) && norm(c.result_fd) == file))
            named = &c;
    }
    if (!named) return file + " was neither created nor renamed there";
    if (is_rename(*named)) {
        if (std::string fault = check_rename(*named, file, limit); !fault.empty()) return fault;
    } else if (!synced_after(folder_of(file), named->ended, limit)) {
        return "the folder " + folder_of(file) + " was not synced after " + file + " was created";
    }
    // Lines count from 1, so 0 means no write since the file got its name. Earlier writes under a
    // temporary name were checked with the rename.
    size_t last_write = 0;
    for (const Syscall& c : calls_)
        if (c.begun > named->ended && c.ended < limit && writes(c, file)) last_write = c.ended;
    if (last_write > 0 && !synced_after(file, last_write, limit)) return file + " was not synced after its last write";
    return "";
}

// The pointer leads into this trace's calls_, so it must not outlive the trace; null means no
// successful call matched.
const Syscall* SyscallTrace::first(std::string_view name, const std::string& path) const {
    const std::string file = norm(path);
    for (const Syscall& c : calls_) {
        if (c.result < 0) continue;
        // "rename" stands for the whole family and matches the new name. Other names must be exact
        // and match by first descriptor, as for fsync, or by the descriptor returned, as for
        // openat.
        if (name == "rename" ? is_rename(c) && rename_paths(c, cwd_).to == file
                             : c.name == name && ((!c.fds.empty() && norm(c.fds[0]) == file) || norm(c.result_fd) == file))
            return &c;
    }
    return nullptr;
}

}  // namespace velora_test
