// Settings changes replace the file as a whole, and values cannot smuggle extra lines into it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "config/iot_config.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

// Checks that a settings change swaps in a new file and that a refused or failed change leaves the
// old bytes in place. Most tests write a starting file through a Sandbox, load it into the store's
// in-memory copy, call setters, and then look at the content, inode number and folder listing from
// outside. An unchanged inode shows that nothing was replaced, and an exact listing shows that no
// temporary file was left. Calls whose printed text matters run in a child process, so the output
// can be searched and the parent's own copy stays as it was.
constexpr const char* kIni = "/iot/conf/iot.ini";
const std::string kBefore = "[IotCfg]\nMqttHost=broker.example\nMqttUserPass=pw\nReportingInterval=600\n";

// Gives 0 when stat fails, so a vanished file also compares unequal to an earlier inode. Callers
// that expect a new inode therefore check the content too.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Lists one level only and includes folders as well as files, which the failed replacement test
// relies on. The set makes the order of the directory scan irrelevant.
std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Runs fn in a child that cannot create files in `folder`. Root ignores folder permissions, so a
// root test run also gives up its user in the child. nullopt when that is not possible here.
std::optional<velora_test::ChildResult> run_without_write_access(const velora_test::Sandbox& sb,
                                                                 const std::string& folder,
                                                                 const std::function<void()>& fn) {
    // fn must not exit with this code itself: the parent reads it as a failed drop, and the
    // calling test is then skipped.
    constexpr int kCannotDrop = 77;
    // After the drop the child is a different user, so the folders above must stay searchable.
    // Otherwise path lookup would fail before the missing write permission is ever met.
    chmod(sb.root().c_str(), 0755);
    chmod(sb.path("/iot").c_str(), 0755);
    // Read and search stay allowed, but no entry can be created, renamed or removed here.
    chmod(folder.c_str(), 0555);
    auto r = velora_test::run_in_child([&] {
        // The group goes first, because setgid is no longer permitted once setuid has given up
        // root. _exit skips exit handlers and does not flush stdio buffers inherited from the
        // parent.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(kCannotDrop);
        fn();
    });
    // Restored before either return, so the folder is writable again however the child ended.
    chmod(folder.c_str(), 0755);
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == kCannotDrop) return std::nullopt;
    return r;
}

}  // namespace

TEST(FileSafety, LineBreaksAreRefused) {
    struct Row {
        const char* name;
        // Runs in the child, and its result becomes the exit status, so it must fit in 0 to 255.
        std::function<int()> call;
        int rc;
        const char* line;  // failure line printed, or nullptr
    };
    // Written as given, the first value would turn one line into two, MqttHost=x and
    // MqttHost=evil, and the section name would produce two headers. CR is tried as well as LF
    // because the store also ends a line at a lone CR. The raw iniSetString rows expect no
    // particular output, while the setter rows must name the key that failed.
    const Row kRows[] = {
        {"LF in a value", [] { return iniSetString("IotCfg", "MqttHost", "x\nMqttHost=evil"); }, 0, nullptr},
        {"CR in a value", [] { return iniSetString("IotCfg", "MqttHost", "x\r[Other]"); }, 0, nullptr},
        {"LF in a new key", [] { return iniSetString("IotCfg", "New\nKey", "1"); }, 0, nullptr},
        {"CR in a key to delete", [] { return iniSetString("IotCfg", "MqttHost\r", nullptr); }, 0, nullptr},
        {"LF in a new section", [] { return iniSetString("New]\n[IotCfg", "A", "1"); }, 0, nullptr},
        {"host setter", [] { return set_domain_name("a\nMqttHost=evil"); }, 0, "set_MqttHost_failed  \r"},
        {"order setter", [] { return set_order_number("A1\r\n"); }, 0, "set_OrderNumber_failed  \r"},
        {"password setter", [] { return set_user_pass("x\rMqttUserPass=y"); }, 0, "set_MqttUserPass_failed  \r"},
        {"user name setter", [] { return set_user_name("\n"); }, 0, "set_MqttUserName_failed  \r"},
    };
    velora_test::Sandbox sb;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        sb.write(kIni, kBefore);
        ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
        // Taken after this row's own sb.write, so only the call in the child can make it differ.
        const ino_t inode = inode_of(sb.path(kIni));
        auto r = velora_test::run_in_child([&] {
            int rc = row.call();
            // _exit does not flush stdio, so without this the failure line could stay in the
            // buffer and be missing from r.output.
            fflush(nullptr);
            _exit(rc);
        });
        // A child killed by a signal has no exit status and must not be mistaken for one that
        // returned 0.
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), row.rc);
        if (row.line) {
            EXPECT_NE(r.output.find(row.line), std::string::npos) << r.output;
        }
        EXPECT_EQ(sb.read(kIni), kBefore);
        EXPECT_EQ(inode_of(sb.path(kIni)), inode);  // not even rewritten
    }
}

TEST(FileSafety, ChangeReplacesTheFileAsAWhole) {
    velora_test::Sandbox sb;
    sb.write(kIni, kBefore);
    // The replacement is a new file, so it keeps this mode only if the mode is carried over; the
    // check on st_mode below depends on it.
    chmod(sb.path(kIni).c_str(), 0640);
    ASSERT_EQ(init_iotconfig(), 1);
    const ino_t before = inode_of(sb.path(kIni));

    ASSERT_EQ(set_mqtt_report_interval(900), 1);
    EXPECT_EQ(sb.read(kIni), "[IotCfg]\nMqttHost=broker.example\nMqttUserPass=pw\nReportingInterval=900\n");
    // A new file created while the old one still exists cannot share its inode number, so a
    // difference is certain after a replacement.
    EXPECT_NE(inode_of(sb.path(kIni)), before);
    EXPECT_EQ(entries(sb.path("/iot/conf")), std::set<std::string>{"iot.ini"});
    struct stat st {};
    ASSERT_EQ(stat(sb.path(kIni).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The append form goes the same way.
    const ino_t second = inode_of(sb.path(kIni));
    ASSERT_EQ(iniSetString("Extra", "A", "1"), 1);
    // A missing section is added at the end after a blank line, with blanks around the equals
    // sign, unlike the replaced line above it.
    EXPECT_EQ(sb.read(kIni),
              "[IotCfg]\nMqttHost=broker.example\nMqttUserPass=pw\nReportingInterval=900\n"
              "\n[Extra]\nA = 1\n");
    EXPECT_NE(inode_of(sb.path(kIni)), second);
    EXPECT_EQ(entries(sb.path("/iot/conf")), std::set<std::string>{"iot.ini"});
}

TEST(FileSafety, UnwritableFolderKeepsTheOldFile) {
    velora_test::Sandbox sb;
    sb.write(kIni, kBefore);
    chmod(sb.path(kIni).c_str(), 0666);  // the file itself stays writable: only a rewrite in place could succeed
    ASSERT_EQ(init_iotconfig(), 1);
    auto r = run_without_write_access(sb, sb.path("/iot/conf"), [] {
        int rc = set_mqtt_report_interval(900);
        int appended = iniSetString("Extra", "A", "1");
        // Read after both failed calls, so value=600 shows that the in-memory copy did not run
        // ahead of the file.
        printf("\nrc=%d appended=%d value=%d\n", rc, appended, get_mqtt_report_interval());
    });
    if (!r) GTEST_SKIP() << "cannot give up write access here";
    EXPECT_NE(r->output.find("rc=0 appended=0 value=600"), std::string::npos) << r->output;
    EXPECT_EQ(sb.read(kIni), kBefore);
    EXPECT_EQ(entries(sb.path("/iot/conf")), std::set<std::string>{"iot.ini"});
}

TEST(FileSafety, WholeFileWrites) {
    velora_test::Sandbox sb;
    const std::string path = "/iot/conf/sn_list.txt";
    ASSERT_EQ(rewrite_buf2file(path.c_str(), "first line that is long"), 1);
    const ino_t first = inode_of(sb.path(path));
    // 5 characters over 23: a write into the old file without truncation would leave the tail of
    // the longer text behind.
    ASSERT_EQ(rewrite_buf2file(path.c_str(), "short"), 1);
    EXPECT_EQ(sb.read(path), "short");
    EXPECT_NE(inode_of(sb.path(path)), first);

    // The NUL and the LF in the middle show that the length comes from the size argument, here 5,
    // and not from a string terminator or a line end.
    const char bytes[] = {'a', '\0', 'b', '\n', 'c'};
    ASSERT_EQ(write_buf2file("/iot/conf/blob.bin", bytes, sizeof bytes), 1);
    EXPECT_EQ(sb.read("/iot/conf/blob.bin"), std::string(bytes, sizeof bytes));
    EXPECT_EQ(entries(sb.path("/iot/conf")), (std::set<std::string>{"sn_list.txt", "blob.bin"}));

    char back[8] = {};
    // The result is the number of bytes read, limited by the given size: 3 of the 5 here, all 5
    // when there is room for 8, and 0 for a missing file.
    EXPECT_EQ(read_file2buf("/iot/conf/blob.bin", back, 3), 3);
    EXPECT_EQ(std::string(back, 3), std::string(bytes, 3));
    EXPECT_EQ(read_file2buf("/iot/conf/blob.bin", back, sizeof back), 5);
    EXPECT_EQ(read_file2buf("/iot/conf/missing", back, sizeof back), 0);

    auto r = velora_test::run_in_child([] {
        // The order in which the two calls run is unspecified, so the printed pieces are searched
        // for separately.
        printf("\nsize=%d missing=%d\n", get_filesize("/iot/conf/blob.bin"), get_filesize("/iot/conf/missing"));
    });
    EXPECT_NE(r.output.find(" fs_size=5\r\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("size=5 missing=0"), std::string::npos) << r.output;
}

TEST(FileSafety, ARefusedLongValueNeverGrowsTheFile) {
    velora_test::Sandbox sb;
    sb.write(kIni, kBefore);
    ASSERT_EQ(init_iotconfig(), 1);
    const std::string model(60, 'm');  // "BackupBatteryModel=" and 60 characters: 79 of content
    // 79 characters are more than the 63 a lookup can see. If such a line were written, the next
    // call would not find it and would add another, so fifty rounds would make the growth plain.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(set_backup_bms_model(model.c_str()), 0);
    EXPECT_EQ(sb.read(kIni), kBefore);
}

// A replacement cut short by a power loss leaves its temporary file; a later start has the same pid
// and counts from 0 again, which used to name the very same file.
TEST(FileSafety, StaleTemporaryFilesGoAndNeverBlockAWrite) {
    velora_test::Sandbox sb;
    sb.write(kIni, kBefore);
    const std::string pid = std::to_string(getpid());
    // The first two names carry this process's pid and the first counter values, so they collide
    // with names its own writes would pick; the third belongs to another pid. The explicit
    // std::string gives all three elements the one type the list needs.
    for (const std::string& stale : {"iot.ini.tmp." + pid + ".0", "iot.ini.tmp." + pid + ".1", std::string("iot.ini.tmp.77.3")})
        sb.write("/iot/conf/" + stale, "[IotCfg]\nhalf");
    sb.write("/iot/conf/other.ini.tmp.1.0", "not ours");
    // Loading also clears leftovers of iot.ini, whatever their pid, but leaves the file whose name
    // starts with other.ini.
    ASSERT_EQ(init_iotconfig(), 1);
    EXPECT_EQ(entries(sb.path("/iot/conf")), (std::set<std::string>{"iot.ini", "other.ini.tmp.1.0"}));

    // Cut short again: the next write still succeeds and clears what was left.
    sb.write("/iot/conf/iot.ini.tmp." + pid + ".0", "half");
    ASSERT_EQ(set_mqtt_report_interval(900), 1);
    EXPECT_EQ(get_mqtt_report_interval(), 900);
    EXPECT_EQ(entries(sb.path("/iot/conf")), (std::set<std::string>{"iot.ini", "other.ini.tmp.1.0"}));

    // The small files beside it the same way.
    sb.write("/iot/conf/libiot.ini.tmp." + pid + ".0", "half");
    sb.write("/iot/conf/foc.tag.tmp." + pid + ".0", "half");
    // This setter and the next each write a small file of their own, and each clears the leftover
    // that belongs to it.
    ASSERT_EQ(set_so_libiot("/iot/lib/libVeloraEx.so"), 1);
    ASSERT_EQ(set_foc_status(1), 1);
    EXPECT_EQ(entries(sb.path("/iot/conf")),
              (std::set<std::string>{"iot.ini", "other.ini.tmp.1.0", "libiot.ini", "foc.tag"}));
}

// A write whose rename cannot happen (the target became a folder) answers failure, and the copy in
// memory stays what the file last held.
TEST(FileSafety, AFailedReplacementAnswersFailure) {
    velora_test::Sandbox sb;
    sb.write(kIni, kBefore);
    ASSERT_EQ(init_iotconfig(), 1);
    fs::remove(sb.path(kIni));
    // A regular file cannot be renamed over a folder, so the new content can be prepared and only
    // the last step fails.
    fs::create_directory(sb.path(kIni));
    EXPECT_EQ(set_mqtt_report_interval(900), 0);
    EXPECT_EQ(set_stolen_mode(0), 0);
    EXPECT_EQ(set_sleep_interval(5), 0);
    EXPECT_EQ(get_mqtt_report_interval(), 600);
    // iot.ini is the folder here. Its being the only entry shows that the temporary file was
    // removed after the failed rename.
    EXPECT_EQ(entries(sb.path("/iot/conf")), std::set<std::string>{"iot.ini"});

    fs::create_directory(sb.path("/iot/conf/sn_list.txt"));
    EXPECT_EQ(rewrite_buf2file("/iot/conf/sn_list.txt", "x"), 0);
    EXPECT_EQ(entries(sb.path("/iot/conf")), (std::set<std::string>{"iot.ini", "sn_list.txt"}));
}

TEST(FileSafety, LibraryPathSetterReportsAnUnwritableFolder) {
    velora_test::Sandbox sb;
    // No settings are written or loaded first, because this setter writes a separate file and does
    // not need them.
    auto r = run_without_write_access(sb, sb.path("/iot/conf"),
                                      [] { printf("\nrc=%d\n", set_so_libiot("/iot/lib/libVeloraEx.so")); });
    if (!r) GTEST_SKIP() << "cannot give up write access here";
    EXPECT_NE(r->output.find(" fp == NULL \r"), std::string::npos) << r->output;
    EXPECT_NE(r->output.find("rc=0"), std::string::npos) << r->output;
    EXPECT_FALSE(sb.exists(kLibPathFile));
}
