// Housekeeping of the log tree: day names, daily cleanup, low-space cleanup, file-system sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/platform.h"
#include "sandbox.h"
#include "support/nuvix_common.h"

using velora_test::run_in_child;
using velora_test::Sandbox;
namespace fs = std::filesystem;

namespace {

constexpr time_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// Pins the zone to UTC as well as the time, so the local days used for directory names do not
// depend on the machine running the test.
void freeze_clock(time_t t) {
    setenv("TZ", "UTC", 1);
    tzset();
    platform::clock::reset_for_test(1e-6, t);
}

// Two files per day, so removing a day has to empty the directory completely before the directory
// itself can go.
void make_day_dir(const Sandbox& sb, const std::string& name) {
    sb.write("/iot/log/" + name + "/00.log", "IOT-ERROR-1- a\n");
    sb.write("/iot/log/" + name + "/12.log", "IOT-ERROR-2- b\n");
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(LogHousekeeping, DayNamesCountBackInLocalDays) {
    Sandbox sb;
    freeze_clock(kNow);
    struct Case {
        int days_back;
        const char* date;
    };
    // Counted from 14 November 2023: 14 days back crosses into October, 318 crosses into the
    // previous year, and a negative count goes forward, with -17 giving 1 December.
    const Case cases[] = {{0, "20231114"}, {1, "20231113"}, {14, "20231031"}, {318, "20221231"}, {-17, "20231201"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days_back);
        char date[16] = {};
        char dir[64] = {};
        char sdk_dir[64] = {};
        iot_get_day_date(date, c.days_back);
        iot_get_day_dir(dir, c.days_back);
        get_day_dir(sdk_dir, c.days_back);
        EXPECT_STREQ(date, c.date);
        EXPECT_EQ(std::string(dir), std::string("/iot/log/") + c.date);
        // The two directory functions must agree, since a difference would make one part of the
        // code miss the directories of the other.
        EXPECT_STREQ(sdk_dir, dir);
    }
}

TEST(LogHousekeeping, MkdirsCreatesEveryMissingLevel) {
    Sandbox sb;
    EXPECT_EQ(iot_mkdirs("/iot/log/a/b/c"), 0);
    EXPECT_TRUE(fs::is_directory(sb.path("/iot/log/a/b/c")));
    EXPECT_EQ(mkdirs("/iot/log/a/b/c"), 0);  // already there
    // A plain file where a directory is needed cannot be passed through, so the call must report a
    // failure.
    sb.write("/iot/log/plain", "x");
    EXPECT_NE(mkdirs("/iot/log/plain/d"), 0);
}

TEST(LogHousekeeping, DailyCleanupWaitsForTheClockThenKeepsFourDays) {
    Sandbox sb;
    // Pads days below 10, so 7 becomes 20231107 and the names have the same eight digits as real
    // day directories.
    for (int day = 7; day <= 14; ++day) make_day_dir(sb, "202311" + std::string(day < 10 ? "0" : "") + std::to_string(day));
    make_day_dir(sb, "20231113-extra");  // begins with a kept date
    make_day_dir(sb, "misc");
    sb.write("/iot/log/iot_seg.txt", "crash\n");
    sb.write("/iot/log/20231101", "a file, not a day directory\n");

    // Both times count as a clock that is not set yet. Cleaning with a wrong date would compute
    // the wrong days to keep and delete good logs, so the cleanup must stop before it removes a
    // thing.
    for (time_t unset : {time_t{3600}, time_t{1616223268}}) {
        SCOPED_TRACE(unset);
        freeze_clock(unset);
        EXPECT_EQ(run_in_child(clean_dir_log).output, "clean_dir_log Date error return\n");
        EXPECT_TRUE(sb.exists("/iot/log/20231107/00.log"));
        EXPECT_TRUE(sb.exists("/iot/log/misc"));
    }

    freeze_clock(kNow);
    auto r = run_in_child(clean_dir_log);
    // With 14 November as today, the 14th, 13th, 12th and 11th are kept. misc goes as well,
    // because it begins with none of those dates.
    for (const char* gone : {"20231107", "20231108", "20231109", "20231110", "misc"}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(sb.exists(std::string("/iot/log/") + gone));
        EXPECT_NE(r.output.find(std::string("*** remove:/iot/log/") + gone + "/12.log\n"), std::string::npos);
        EXPECT_NE(r.output.find(std::string("### remove:/iot/log/") + gone + "\n"), std::string::npos);
        EXPECT_NE(r.output.find(std::string(" delete file: ") + gone + "\r\n"), std::string::npos);
    }
    // 20231113-extra stays because only the beginning of the name is compared. The last two stay
    // because they are files, and the cleanup removes only directories.
    for (const char* kept : {"20231111", "20231112", "20231113", "20231114", "20231113-extra", "iot_seg.txt",
                             "20231101"})
        EXPECT_TRUE(sb.exists(std::string("/iot/log/") + kept)) << kept;
    // Four old days and misc make five. A higher count would mean that something outside the list
    // above was removed.
    EXPECT_EQ(count(r.output, "### remove:"), 5u);
}

TEST(LogHousekeeping, DayDirectoryWithANestedFolderIsNotRemoved) {
    Sandbox sb;
    make_day_dir(sb, "20231101");
    sb.write("/iot/log/20231101/nested/x.log", "x");
    freeze_clock(kNow);
    // The result is printed in brackets because the call runs in the child and only its output is
    // examined here.
    auto r = run_in_child([] { printf("[%d]", remove_files("/iot/log", "20231101")); });
    EXPECT_NE(r.output.find("remove file:"), std::string::npos);
    EXPECT_EQ(r.output.find("[0]"), std::string::npos);
    // The failure is partial: plain files in the day directory are deleted even though the nested
    // folder keeps the directory itself alive.
    EXPECT_FALSE(sb.exists("/iot/log/20231101/00.log"));
    EXPECT_TRUE(sb.exists("/iot/log/20231101/nested/x.log"));

    r = run_in_child(clean_dir_log);  // still there: reported as a failure
    EXPECT_NE(r.output.find("--remove file failed: 20231101\n"), std::string::npos);
}

TEST(LogHousekeeping, ForceCleanRemovesTheOldestOnePerCall) {
    Sandbox sb;
    // Three dates out of order and two names that are not numbers, so the choice cannot simply
    // follow the order of creation.
    for (const char* name : {"20231105", "20231103", "20231104", "abc", "xyz"}) make_day_dir(sb, name);
    sb.write("/iot/log/1.txt", "plain files are never selected\n");
    sb.write("/iot/log/iot_seg.txt", "crash\n");

    // Names that are not numbers count as the oldest, in any order between them.
    for (int call = 0; call < 2; ++call) {
        auto r = run_in_child(force_clean_log);
        // For a name that is not a number the printed path ends in 1, not in the directory's name.
        // Which directory went is therefore checked on disk after both calls.
        EXPECT_NE(r.output.find("force_clean_log entry ...\nforce_clean_log remove_id:/iot/log/1\n"), std::string::npos)
            << r.output;
    }
    EXPECT_FALSE(sb.exists("/iot/log/abc"));
    EXPECT_FALSE(sb.exists("/iot/log/xyz"));

    for (const char* next : {"20231103", "20231104", "20231105"}) {
        SCOPED_TRACE(next);
        // Still being there before its own call shows that the previous call removed only one
        // directory.
        EXPECT_TRUE(sb.exists(std::string("/iot/log/") + next));
        auto r = run_in_child(force_clean_log);
        EXPECT_NE(r.output.find(std::string("remove_id:/iot/log/") + next + "\n"), std::string::npos);
        EXPECT_FALSE(sb.exists(std::string("/iot/log/") + next));
        EXPECT_EQ(count(r.output, "### remove:"), 1u);
    }

    // Only plain files are left, so the call prints its entry line and selects no directory.
    auto r = run_in_child(force_clean_log);
    EXPECT_EQ(r.output, "force_clean_log entry ...\n");
    EXPECT_TRUE(sb.exists("/iot/log/1.txt"));
    EXPECT_TRUE(sb.exists("/iot/log/iot_seg.txt"));

    fs::remove_all(sb.path("/iot/log"));
    r = run_in_child(force_clean_log);
    // The number in the message is matched as digits only, so the test does not depend on its
    // value.
    EXPECT_TRUE(std::regex_match(r.output, std::regex("force_clean_log entry \\.\\.\\.\nforce_clean_log/[0-9]+--no dir /iot/log\n")))
        << r.output;
}

TEST(LogHousekeeping, DiskCheckRunsOnEvery61stPass) {
    Sandbox sb;
    // Below this threshold the check could start cleaning and print more, which would break the
    // exact output expected further down.
    ASSERT_GE(get_free_size(), 5242880u) << "the test needs more free space than the low-space threshold";
    // All 122 passes run in one child, so they share one count. The 61st and the 122nd print, and
    // the markers show that the 60 before each stay silent.
    auto r = run_in_child([] {
        for (int i = 0; i < 60; ++i) check_disk_statfs();
        printf("#60\n");
        check_disk_statfs();
        printf("#61\n");
        for (int i = 0; i < 60; ++i) check_disk_statfs();
        printf("#121\n");
        check_disk_statfs();
    });
    EXPECT_TRUE(std::regex_match(r.output, std::regex("#60\n\\+\\+\\+ check_root_disk: [0-9]+ / 5242880\n#61\n#121\n"
                                                      "\\+\\+\\+ check_root_disk: [0-9]+ / 5242880\n")))
        << r.output;
}

TEST(LogHousekeeping, RootFileSystemSizesOfTheSandbox) {
    Sandbox sb;
    const uint64_t rom = get_rom_size();
    EXPECT_GT(rom, 0u);
    EXPECT_LE(get_free_size(), rom);

    auto r = run_in_child([&] {
        // With its root directory gone, the sandbox gives statfs no path to look at, which forces
        // both size functions to fail and return 0.
        fs::remove_all(sb.root());
        // Both values are fetched before printing. As arguments of one printf their order would be
        // unspecified, and the two failure messages could swap.
        const unsigned long long free_bytes = get_free_size();
        const unsigned long long total_bytes = get_rom_size();
        printf("[%llu %llu]", free_bytes, total_bytes);
    });
    EXPECT_EQ(r.output, "get_free_size statfs failed.\nget_rom_size statfs failed.\n[0 0]");
}
