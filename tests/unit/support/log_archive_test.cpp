// Zip archives of log directories, checked with the real unzip.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sandbox.h"
#include "support/nuvix_common.h"
#include "support/rx820_zip.h"

using velora_test::run_in_child;
using velora_test::Sandbox;
namespace fs = std::filesystem;

namespace {

constexpr time_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC
// Follows from kNow in UTC: the directory is the day and the file name is the hour, 22. A change
// of kNow has to be carried over here.
constexpr const char* kSdkLog = "/iot/log/20231114/22.log";

// Fixes both the time and the zone, since log paths are built from local time. tzset makes the new
// TZ take effect before the clock is set.
void freeze_clock(time_t t) {
    setenv("TZ", "UTC", 1);
    tzset();
    platform::clock::reset_for_test(1e-6, t);
}

// exit_code stays -1 when the command could not be started or did not exit normally, so a test
// that wants 0 fails in both cases.
struct Shell {
    int exit_code = -1;
    std::string output;
};

// Error output is merged into the same pipe, so a failed assertion can print what unzip complained
// about.
Shell shell(const std::string& command) {
    Shell r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Reads one entry name per line from unzip. The set drops the order, so tests do not depend on the
// order in which files were added.
std::set<std::string> entries_of(const std::string& zip) {
    std::istringstream lines(shell("unzip -Z1 '" + zip + "'").output);
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) names.insert(line);
    return names;
}

std::string entry_content(const std::string& zip, const std::string& entry) {
    return shell("unzip -p '" + zip + "' '" + entry + "'").output;
}

// The search resumes one character after each hit, so overlapping matches would count separately.
// The messages counted here cannot overlap themselves.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(LogArchive, DirectoryBecomesADeflatedZipOfItsFiles) {
    Sandbox sb;
    std::string big;
    // Repetitive on purpose: 400 lines of 29 bytes that differ in one digit make 11600 bytes, so
    // the archive has to stay below 2900 in the size check further down.
    for (int i = 0; i < 400; ++i) big += "IOT-TRACE-1700000000- poll " + std::to_string(i % 7) + "\n";
    sb.write("/iot/log/20231110/00.log", big);
    sb.write("/iot/log/20231110/13.log", "short\n");
    sb.write("/iot/log/20231110/empty.log", "");
    sb.write("/iot/log/20231110/sub/x.log", "folders are not archived\n");
    // This text is not a zip. The new archive has to replace it, otherwise unzip would fail on the
    // leftovers.
    sb.write("/iot/log/20231110.zip", "an old archive, replaced");

    ASSERT_EQ(iot_dir_compresse("/iot/log/20231110", "/iot/log/20231110.zip"), 1);
    const std::string zip = sb.path("/iot/log/20231110.zip");
    Shell test = shell("unzip -t '" + zip + "'");
    EXPECT_EQ(test.exit_code, 0) << test.output;
    EXPECT_NE(test.output.find("No errors detected"), std::string::npos) << test.output;
    EXPECT_EQ(entries_of(zip), (std::set<std::string>{"00.log", "13.log", "empty.log"}));
    EXPECT_EQ(entry_content(zip, "00.log"), big);
    EXPECT_EQ(entry_content(zip, "13.log"), "short\n");
    EXPECT_EQ(entry_content(zip, "empty.log"), "");
    EXPECT_LT(fs::file_size(zip), big.size() / 4);

    // The verbose listing names the method of every entry.
    std::istringstream listing(shell("unzip -v '" + zip + "'").output);
    int deflated = 0;
    for (std::string line; std::getline(listing, line);) {
        if (line.ends_with(".log") && line.find("Defl:") != std::string::npos) ++deflated;
    }
    // Three means that even the empty file is marked as deflated, not stored.
    EXPECT_EQ(deflated, 3);
}

TEST(LogArchive, NothingToArchiveGivesZeroAndNoArchive) {
    Sandbox sb;
    // The clock is frozen before logging is set up, so the messages land in the file that kSdkLog
    // names.
    freeze_clock(kNow);
    iot_log_init(LOG_TRACE, LOG_TYPE_FILE);
    fs::create_directories(sb.path("/iot/log/empty"));
    sb.write("/iot/log/folders/sub/a.log", "only a folder inside");
    const char* dirs[] = {"/iot/log/empty", "/iot/log/folders", "/iot/log/missing"};
    for (size_t i = 0; i < std::size(dirs); ++i) {
        SCOPED_TRACE(dirs[i]);
        EXPECT_EQ(iot_dir_compresse(dirs[i], "/iot/log/out.zip"), 0);
        EXPECT_FALSE(sb.exists("/iot/log/out.zip"));
        // The log is not cleared between rounds, so the count grows by one for each directory: 1,
        // 2, 3.
        EXPECT_EQ(count(sb.read(kSdkLog), "no files compressed"), i + 1);
    }
    EXPECT_NE(sb.read(kSdkLog).find("--no dir /iot/log/missing\n"), std::string::npos) << sb.read(kSdkLog);
}

TEST(LogArchive, AtMostSixtyFourFilesGoIn) {
    Sandbox sb;
    freeze_clock(kNow);
    iot_log_init(LOG_TRACE, LOG_TYPE_FILE);
    std::set<std::string> all;
    for (int i = 0; i < 70; ++i) {
        // Starting at 100 keeps all names the same length, f100 to f169, so no name is part of
        // another when the log is searched.
        std::string name = "f" + std::to_string(100 + i) + ".log";
        sb.write("/iot/log/20231110/" + name, "content of " + name + "\n");
        all.insert(name);
    }
    ASSERT_EQ(iot_dir_compresse("/iot/log/20231110", "/iot/log/many.zip"), 1);
    const std::string zip = sb.path("/iot/log/many.zip");
    EXPECT_EQ(shell("unzip -t '" + zip + "'").exit_code, 0);
    const std::set<std::string> archived = entries_of(zip);
    ASSERT_EQ(archived.size(), 64u);
    for (const std::string& name : archived) EXPECT_EQ(entry_content(zip, name), "content of " + name + "\n");

    // Each file left out is named in the log.
    const std::string log = sb.read(kSdkLog);
    // 70 files less the 64 archived leave 6, with one message each.
    EXPECT_EQ(count(log, "search files more than 24\n"), 6u);
    // Which 64 files go in is not assumed. The archive decides, and each name absent from it must
    // appear in the log.
    for (const std::string& name : all) {
        if (!archived.contains(name)) {
            EXPECT_NE(log.find("file:" + name + "\n"), std::string::npos) << name;
        }
    }
}

TEST(LogArchive, SingleFileArchiveAndExtraction) {
    Sandbox sb;
    std::string binary;
    // Runs through all 256 byte values twice, including zero and line ends, which a text-mode copy
    // or a string function would damage.
    for (int i = 0; i < 512; ++i) binary += static_cast<char>(i & 0xff);
    sb.write("/iot/log/20231114/05.log", binary);

    ASSERT_EQ(iot_file_compresse("/iot/log/20231114/05.log", "/iot/log/05.zip"), 1);
    const std::string zip = sb.path("/iot/log/05.zip");
    EXPECT_EQ(shell("unzip -t '" + zip + "'").exit_code, 0);
    // The entry carries the bare file name, without the directories of the source path.
    EXPECT_EQ(entries_of(zip), (std::set<std::string>{"05.log"}));
    EXPECT_EQ(entry_content(zip, "05.log"), binary);

    EXPECT_EQ(iot_file_compresse("/iot/log/20231114/missing.log", "/iot/log/none.zip"), 0);
    EXPECT_FALSE(sb.exists("/iot/log/none.zip"));

    struct Case {
        const char* zip;
        const char* entry;
        const char* printed;
        int result;
    };
    const Case cases[] = {
        {"/iot/log/05.zip", "05.log", "read file success!\n", 1},
        {"/iot/log/none.zip", "05.log", "ERROR : Cannot open ZIP package file!\n", 0},
        {"/iot/log/05.zip", "06.log", "ERROR : Cannot read file!\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        // Without this, the file from the successful first case would still be there and the
        // failing cases would seem to have written one.
        fs::remove(sb.path("/iot/log/out.bin"));
        // The child's output is captured, with the result printed in brackets after the message.
        // The first case gives "read file success!", a line end and [1].
        auto r = run_in_child([&] { printf("[%d]", iot_zip_file_decompresse(c.zip, c.entry, "/iot/log/out.bin")); });
        EXPECT_EQ(r.output, std::string(c.printed) + "[" + std::to_string(c.result) + "]");
        EXPECT_EQ(sb.exists("/iot/log/out.bin"), c.result == 1);
    }
    // Extracted once more, because the last failing case began by removing out.bin.
    ASSERT_EQ(iot_zip_file_decompresse("/iot/log/05.zip", "05.log", "/iot/log/out.bin"), 1);
    EXPECT_EQ(sb.read("/iot/log/out.bin"), binary);
}
