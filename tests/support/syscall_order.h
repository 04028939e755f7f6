// The file-system calls of a program as strace saw them, and checks of their order: that a file was
// replaced so that a power loss leaves the old or the new content (new file written, synced, renamed
// over the old one, folder synced), or that a file was on the disk, data and name, before some later
// call. A SIGKILL cannot show a missing sync (the page cache outlives the process); the order of
// the calls does.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora_test {

struct Syscall {
    pid_t pid = 0;
    std::string name;               // "openat", "write", "fsync", "renameat2", ...
    std::vector<std::string> args;  // as printed; a string argument without its quotes and escapes
    std::vector<std::string> fds;   // per argument: the file a descriptor argument names, else ""
    long result = 0;                // -1 for a failed call, and for one the program did not live to end
    std::string result_fd;          // the file of a returned descriptor
    size_t begun = 0;               // trace lines on which the call started and ended
    size_t ended = 0;
};

class SyscallTrace {
public:
    // strace runs here and may trace a child of this process.
    static bool available();
    // Runs `argv` (argv[0] found on PATH) under strace, following its threads and children, with
    // `env` added to its environment. nullopt (and `error`) when strace could not run it.
    static std::optional<SyscallTrace> run(const std::vector<std::string>& argv,
                                           const std::vector<std::pair<std::string, std::string>>& env = {},
                                           std::string* error = nullptr);
    // The calls of a trace written by `strace -f -y`; relative paths count from `cwd`.
    static SyscallTrace parse(std::string_view text, const std::string& cwd = "/");

    int status() const { return status_; }  // wait status of strace, which ends as the program did
    const std::vector<Syscall>& calls() const { return calls_; }

    // "" when every rename onto `path` replaced it durably: a file created beside it, written,
    // synced after its last write and before the rename, and the folder synced after the rename.
    // Otherwise the first fault found. No rename onto `path` at all is a fault too.
    std::string check_replaced(const std::string& path) const;
    // "" when `path` (written in place or renamed there) had its data synced after its last write
    // and its folder synced after it got its name, both before trace line `before` (0: the end).
    std::string check_on_disk(const std::string& path, size_t before = 0) const;
    // The first successful call of `name` on `path` (a descriptor argument naming it, or a rename
    // onto it; any rename call counts for "rename"), or nullptr.
    const Syscall* first(std::string_view name, const std::string& path) const;

private:
    std::string check_rename(const Syscall& rename, const std::string& target, size_t until) const;
    std::optional<size_t> synced_after(const std::string& file, size_t from, size_t before) const;

    std::vector<Syscall> calls_;
    std::string cwd_ = "/";
    int status_ = 0;
};

}  // namespace velora_test
