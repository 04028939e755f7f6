// The order checker of the durability tests on traces written as strace writes them: each fault a
// replacement can have is named, the right order passes, and calls of several threads that
// interleave are ordered by when they started and ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syscall_order.h"

using velora_test::SyscallTrace;

namespace {

// A settings file replaced the usual way, with the lines a case leaves out or changes marked.
constexpr const char* kOpenTemp =
    R"(7 openat(AT_FDCWD</>, "/box/conf/iot.ini.tmp.5a", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 3</box/conf/iot.ini.tmp.5a>)";
// The quoted text holds a comma and is followed by the dots strace puts after a shortened string,
// so arguments cannot be split at every comma. The count of 200 is larger than the text shown.
constexpr const char* kWrite = R"(7 write(3</box/conf/iot.ini.tmp.5a>, "[IotCfg]\nMqttHost=a, b\n"..., 200) = 200)";
// The path in angle brackets tells which file a descriptor stands for; the number alone would not
// do, since it can be used again after a close.
constexpr const char* kSync = "7 fsync(3</box/conf/iot.ini.tmp.5a>) = 0";
constexpr const char* kClose = "7 close(3</box/conf/iot.ini.tmp.5a>) = 0";
constexpr const char* kRename = R"(7 rename("/box/conf/iot.ini.tmp.5a", "/box/conf/iot.ini") = 0)";
// The rename changes an entry of the folder, so the folder needs a descriptor and a sync of its
// own; syncing the file does not cover that entry.
constexpr const char* kOpenFolder = R"(7 openat(AT_FDCWD</>, "/box/conf", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 4</box/conf>)";
// The extra blanks before the equals sign are the padding strace uses to align results, and the
// parser has to accept them.
constexpr const char* kSyncFolder = "7 fsync(4</box/conf>)           = 0";

// Ends each entry with a newline, the last one too, so the parser gets text shaped like a trace
// file.
std::string lines(const std::vector<std::string>& l) {
    std::string s;
    for (const std::string& x : l) s += x + "\n";
    return s;
}

}  // namespace

TEST(SyscallOrder, EachFaultOfAReplacementIsNamed) {
    struct Case {
        const char* name;
        std::vector<std::string> trace;
        const char* fault;  // part of the verdict; "" for none
    };
    // Most traces are the correct sequence with a line left out, moved or replaced. A system-wide
    // sync can stand in for both the file sync and the folder sync, but one call cannot do both
    // jobs: the data must be synced before the rename and the folder after it. In the case with
    // two replacements, the first folder sync does not count for the second rename.
    const Case cases[] = {
        {"in order", {kOpenTemp, kWrite, kSync, kClose, kRename, kOpenFolder, kSyncFolder}, ""},
        {"renameat2 with directory descriptors",
         {kOpenTemp, kWrite, kSync, kClose,
          R"(7 renameat2(AT_FDCWD</box/conf>, "iot.ini.tmp.5a", AT_FDCWD</box/conf>, "iot.ini", 0) = 0)", kOpenFolder,
          kSyncFolder},
         ""},
        {"system-wide syncs before and after", {kOpenTemp, kWrite, kClose, "7 sync()  = 0", kRename, "7 sync()  = 0"}, ""},
        {"one system-wide sync after the rename", {kOpenTemp, kWrite, kClose, kRename, "7 sync()  = 0"},
         "was not synced before its rename"},
        {"the new file is not synced", {kOpenTemp, kWrite, kClose, kRename, kOpenFolder, kSyncFolder},
         "iot.ini.tmp.5a was not synced before its rename"},
        {"the sync fails", {kOpenTemp, kWrite, "7 fsync(3</box/conf/iot.ini.tmp.5a>) = -1 EIO (Input/output error)", kClose,
                            kRename, kOpenFolder, kSyncFolder},
         "was not synced before its rename"},
        {"a write after the sync", {kOpenTemp, kWrite, kSync, kWrite, kClose, kRename, kOpenFolder, kSyncFolder},
         "written again after its sync"},
        {"synced only after the rename",
         {kOpenTemp, kWrite, kClose, kRename, "7 fsync(3</box/conf/iot.ini.tmp.5a>) = 0", kOpenFolder, kSyncFolder},
         "was not synced before its rename"},
        {"the folder is synced before the rename", {kOpenTemp, kWrite, kSync, kClose, kOpenFolder, kSyncFolder, kRename},
         "the folder /box/conf was not synced after the rename"},
        {"the folder is never synced", {kOpenTemp, kWrite, kSync, kClose, kRename}, "was not synced after the rename"},
        {"written in place",
         {R"(7 openat(AT_FDCWD</>, "/box/conf/iot.ini", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3</box/conf/iot.ini>)",
          "7 write(3</box/conf/iot.ini>, \"x\", 1) = 1", "7 fsync(3</box/conf/iot.ini>) = 0"},
         "no rename onto /box/conf/iot.ini"},
        {"a file the program did not create", {kRename, kOpenFolder, kSyncFolder}, "was not created by the program"},
        {"the second of two replacements without its folder sync",
         {kOpenTemp, kWrite, kSync, kClose, kRename, kOpenFolder, kSyncFolder, kOpenTemp, kWrite, kSync, kClose, kRename},
         "was not synced after the rename"},
        // Another thread syncs while the write has not returned: the sync does not cover it.
        {"a sync that began before the write ended",
         {kOpenTemp, R"(7 write(3</box/conf/iot.ini.tmp.5a>, "abc", 3 <unfinished ...>)",
          "8 fsync(3</box/conf/iot.ini.tmp.5a>) = 0", "7 <... write resumed>) = 3", kClose, kRename, kOpenFolder,
          kSyncFolder},
         "written again after its sync"},
        {"killed inside the rename", {kOpenTemp, kWrite, kSync, kClose, R"(7 rename("/box/conf/iot.ini.tmp.5a", "/box/conf/iot.ini" <unfinished ...>)"},
         "no rename onto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the final name is passed in; the checker learns the temporary name from the rename
        // that ends at it.
        const std::string verdict = SyscallTrace::parse(lines(c.trace)).check_replaced("/box/conf/iot.ini");
        // An empty string is found in any verdict, so a case without a fault needs an exact
        // comparison or it could never fail.
        if (*c.fault == '\0')
            EXPECT_EQ(verdict, "");
        else
            EXPECT_NE(verdict.find(c.fault), std::string::npos) << verdict;
    }
}

// A file written under its own name must be on the disk, data and folder entry, before the call
// that makes it count (here: the switch of a setting that names it).
TEST(SyscallOrder, AFileWrittenInPlaceIsOnTheDiskBeforeALaterCall) {
    const std::string create =
        R"(9 openat(AT_FDCWD</>, "/box/lib/new.so", O_WRONLY|O_CREAT|O_TRUNC, 0755) = 5</box/lib/new.so>)";
    const std::string write = R"(9 write(5</box/lib/new.so>, "\177ELF\2\1\1", 4096) = 4096)";
    const std::string sync = "9 fsync(5</box/lib/new.so>) = 0";
    const std::string close = "9 close(5</box/lib/new.so>) = 0";
    // No line of these traces opens descriptor 6; the folder is known from the path printed beside
    // it.
    const std::string sync_folder = "9 fsync(6</box/lib>) = 0";
    // A complete, correct replacement of the settings file, so a fault found in a case can only
    // concern the library written before it.
    const std::vector<std::string> switch_setting{kOpenTemp, kWrite, kSync, kClose, kRename, kOpenFolder, kSyncFolder};
    struct Case {
        const char* name;
        std::vector<std::string> before_switch;
        const char* fault;
    };
    // The first three cases differ only in which syncs are present. The last has no line for the
    // library at all, which must be reported and not pass for want of anything to check.
    const Case cases[] = {
        {"synced, folder synced", {create, write, sync, close, sync_folder}, ""},
        {"data never synced", {create, write, close, sync_folder}, "was not synced after its last write"},
        {"folder never synced", {create, write, sync, close}, "the folder /box/lib was not synced"},
        {"never written by the program", {}, "was neither created nor renamed there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> all = c.before_switch;
        // The library's calls go in front, so whatever they sync is finished when the rename of
        // the settings file begins.
        all.insert(all.end(), switch_setting.begin(), switch_setting.end());
        const SyscallTrace trace = SyscallTrace::parse(lines(all));
        const auto* rename = trace.first("rename", "/box/conf/iot.ini");
        // Stops the test here if the rename was not found, because its start is read through this
        // pointer below.
        ASSERT_NE(rename, nullptr);
        // Faults of the library file must not leak into the verdict on the settings file, even in
        // the cases where the library check fails.
        EXPECT_EQ(trace.check_replaced("/box/conf/iot.ini"), "");
        // The start of the rename is the deadline: only what reached the disk before it counts for
        // the library.
        const std::string verdict = trace.check_on_disk("/box/lib/new.so", rename->begun);
        if (*c.fault == '\0')
            EXPECT_EQ(verdict, "");
        else
            EXPECT_NE(verdict.find(c.fault), std::string::npos) << verdict;
    }
    // The sync must come before the later call, not after it.
    std::vector<std::string> late{create, write, close};
    // Same calls as in the good case, but both syncs now follow the rename that makes the library
    // count.
    late.insert(late.end(), switch_setting.begin(), switch_setting.end());
    late.push_back(sync);
    late.push_back(sync_folder);
    const SyscallTrace trace = SyscallTrace::parse(lines(late));
    EXPECT_NE(trace.check_on_disk("/box/lib/new.so", trace.first("rename", "/box/conf/iot.ini")->begun), "");
    // Without a deadline the same trace passes, which shows that the check above failed on the
    // order and not on a sync it did not recognise.
    EXPECT_EQ(trace.check_on_disk("/box/lib/new.so"), "");
}

TEST(SyscallOrder, ArgumentsAndResultsReadAsStracePrintsThem) {
    const SyscallTrace trace = SyscallTrace::parse(lines({
        "--- SIGCHLD {si_signo=SIGCHLD} ---",
        R"(12 write(1</dev/pts/3>, "a, \"b\"\n\\\x41\101", 9) = 9)",
        R"(12 openat(AT_FDCWD</work/x>, "rel/f", O_RDONLY) = -1 ENOENT (No such file or directory))",
        "+++ exited with 0 +++",
    }));
    // Four lines go in and two calls come out: the signal line and the exit line are not calls.
    ASSERT_EQ(trace.calls().size(), 2u);
    const auto& w = trace.calls()[0];
    EXPECT_EQ(w.pid, 12);
    EXPECT_EQ(w.name, "write");
    // The comma and the escaped quotes inside the string do not end the argument. Hex 41 and octal
    // 101 both decode to the letter A, and the descriptor is kept as "1" with its path split off.
    EXPECT_EQ(w.args, (std::vector<std::string>{"1", "a, \"b\"\n\\AA", "9"}));
    EXPECT_EQ(w.fds[0], "/dev/pts/3");
    EXPECT_EQ(w.result, 9);
    const auto& o = trace.calls()[1];
    // For a relative name the folder it starts from is kept beside it, and the name itself stays
    // as printed: "/work/x" and "rel/f" are not joined.
    EXPECT_EQ(o.fds[0], "/work/x");
    EXPECT_EQ(o.args[1], "rel/f");
    // The error name and its text after the -1 are not part of the result.
    EXPECT_EQ(o.result, -1);
    // Positions count trace lines from 1 and include lines that are not calls: the signal is 1,
    // the write 2 and this open 3.
    EXPECT_EQ(o.begun, 3u);
}
