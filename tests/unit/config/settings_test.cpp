// Device settings over the INI store: defaults, range rules, setter results and the broker record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>

#include "config/iot_config.h"
#include "sandbox.h"

namespace {

// Tests write, read and remove the file under this path through the sandbox, while loading goes
// through kSettingsPath. Both have to lead to the same file, or a load would not see what a test
// has just written.
constexpr const char* kIni = "/iot/conf/iot.ini";

// Absent and NoFile are kept apart because the load result differs: with Absent a file is there
// and loads with 1, with NoFile the load gives 0. The getters are expected to fall back to their
// defaults in both.
enum class Stored { Text, Absent, NoFile };

// One row is one stored state and the number the getter must make of it. text is null unless how
// is Text, so code that builds a string from it has to test it first.
struct GetterCase {
    const char* key;
    Stored how;
    const char* text;  // what follows "=" when how == Text
    int (*getter)();
    int expect;
};

// Brings the check down to exactly 0 or 1 and gives it the int (*)() signature, so that it fits
// the getter column of the table.
int check_nv() { return get_enable_check_nv() ? 1 : 0; }

// An absent key and an empty text are different inputs: ReportingInterval gives 3600 when absent
// but 10 for a pair of quotes, and stolenMode gives 1 and 0. Numbers are read as decimal, so "010"
// is 10 and not octal 8, and "0x10" is 0 because reading stops at the x. LowPowerThreshold keeps 0
// but lifts 1 to 3599 up to 3600.
constexpr GetterCase kGetterCases[] = {
    // absent keys give the defaults
    {"ReportingInterval", Stored::Absent, nullptr, get_mqtt_report_interval, 3600},
    {"TidyDataInterval", Stored::Absent, nullptr, get_tidyData_report_interval, 30},
    {"BatteryReportInterval", Stored::Absent, nullptr, get_battery_report_interval, 3600},
    {"LowPowerThreshold", Stored::Absent, nullptr, get_lowpower_threshold, 21600},
    {"BackupBatteryInterval", Stored::Absent, nullptr, get_backupbattery_interval, 200},
    {"BackupBatteryCapacity", Stored::Absent, nullptr, get_backupbattery_capacity, 0},
    {"stolenMode", Stored::Absent, nullptr, get_stolen_mode, 1},
    {"autoLock", Stored::Absent, nullptr, get_auto_lock_status, 0},
    {"checknv", Stored::Absent, nullptr, check_nv, 1},
    {"BleAuth", Stored::Absent, nullptr, get_systerm_backup, 10},
    {"SensorLevel", Stored::Absent, nullptr, get_sensor_level, 1},
    {"GPSInterval", Stored::Absent, nullptr, get_gps_interval, 10},
    {"SleepInterval", Stored::Absent, nullptr, get_sleep_interval, 180},
    {"lowPowerMode", Stored::Absent, nullptr, get_lowPower_mode, 0},
    {"LteTimeout", Stored::Absent, nullptr, get_lte_reboot_timeout, 10800},
    {"BTAuthTimeout", Stored::Absent, nullptr, get_bt_auth_timeout, 5},
    // a line with nothing after "=" counts as absent
    {"TidyDataInterval", Stored::Text, "", get_tidyData_report_interval, 30},
    {"stolenMode", Stored::Text, "", get_stolen_mode, 1},
    // a pair of quotes is empty text
    {"ReportingInterval", Stored::Text, "\"\"", get_mqtt_report_interval, 10},
    {"TidyDataInterval", Stored::Text, "\"\"", get_tidyData_report_interval, 10},
    {"BatteryReportInterval", Stored::Text, "''", get_battery_report_interval, 10},
    {"LowPowerThreshold", Stored::Text, "\"\"", get_lowpower_threshold, 0},
    {"BackupBatteryInterval", Stored::Text, "\"\"", get_backupbattery_interval, 200},
    {"stolenMode", Stored::Text, "\"\"", get_stolen_mode, 0},
    {"checknv", Stored::Text, "\"\"", check_nv, 0},
    {"BleAuth", Stored::Text, "\"\"", get_systerm_backup, 10},
    {"SleepInterval", Stored::Text, "\"\"", get_sleep_interval, 180},
    {"LteTimeout", Stored::Text, "\"\"", get_lte_reboot_timeout, 10800},
    {"BTAuthTimeout", Stored::Text, "\"\"", get_bt_auth_timeout, 5},
    // stored values, decimal only
    {"ReportingInterval", Stored::Text, "45", get_mqtt_report_interval, 45},
    {"GPSInterval", Stored::Text, " 12 ; seconds", get_gps_interval, 12},
    {"stolenMode", Stored::Text, "'0'", get_stolen_mode, 0},
    {"SleepInterval", Stored::Text, "010", get_sleep_interval, 10},
    {"SleepInterval", Stored::Text, "0x10", get_sleep_interval, 0},
    {"TidyDataInterval", Stored::Text, "abc", get_tidyData_report_interval, 0},
    // range rules
    {"LowPowerThreshold", Stored::Text, "1800", get_lowpower_threshold, 3600},
    {"LowPowerThreshold", Stored::Text, "1", get_lowpower_threshold, 3600},
    {"LowPowerThreshold", Stored::Text, "3599", get_lowpower_threshold, 3600},
    {"LowPowerThreshold", Stored::Text, "3600", get_lowpower_threshold, 3600},
    {"LowPowerThreshold", Stored::Text, "0", get_lowpower_threshold, 0},
    {"LowPowerThreshold", Stored::Text, "86400", get_lowpower_threshold, 86400},
    {"checknv", Stored::Text, "1", check_nv, 1},
    {"checknv", Stored::Text, "2", check_nv, 0},
    {"checknv", Stored::Text, "0", check_nv, 0},
    // no settings file at all
    {"ReportingInterval", Stored::NoFile, nullptr, get_mqtt_report_interval, 3600},
    {"LowPowerThreshold", Stored::NoFile, nullptr, get_lowpower_threshold, 21600},
    {"checknv", Stored::NoFile, nullptr, check_nv, 1},
    {"BTAuthTimeout", Stored::NoFile, nullptr, get_bt_auth_timeout, 5},
};

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this function, so the
// calling test runs on after it with the failure recorded.
void load(const velora_test::Sandbox& sb, const std::string& content) {
    sb.write(kIni, content);
    ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
}

// Gives the stored text without the defaults and range rules of the getters, so a test can tell
// what a setter wrote from what a getter makes of it. A missing key comes back as the marker
// "<absent>", which the expected values in the tables use too.
std::string raw_value(const char* key) {
    std::array<char, 64> buf{};
    if (!iniGetValue(kSettingsSection, key, buf.data(), static_cast<int>(buf.size()), nullptr)) return "<absent>";
    return buf.data();
}

}  // namespace

TEST(Settings, GetterDefaultsAndRanges) {
    velora_test::Sandbox sb;
    for (const GetterCase& c : kGetterCases) {
        // The inner choice is needed for more than looks: adding a null text to a std::string is
        // undefined, and text is null in the Absent and NoFile rows.
        SCOPED_TRACE(std::string(c.key) + "=" + (c.text ? c.text : c.how == Stored::Absent ? "<absent>" : "<no file>"));
        // Clears the file of the row before, so that a NoFile row really has none. Removing a file
        // that does not exist is no error here, which the first row relies on.
        std::filesystem::remove(sb.path(kIni));
        // The unrelated key Other stands in the section in both cases, so an absent key is looked
        // up in a section that exists and has content.
        if (c.how == Stored::Text)
            sb.write(kIni, std::string("[IotCfg]\nOther=1\n") + c.key + "=" + c.text + "\n");
        else if (c.how == Stored::Absent)
            sb.write(kIni, "[IotCfg]\nOther=1\n");
        // A failed load must not leave earlier values readable. The last file loaded before the
        // NoFile rows holds checknv=0, yet the NoFile row for checknv expects the default 1.
        ASSERT_EQ(iniFileLoad(kSettingsPath), c.how == Stored::NoFile ? 0 : 1);
        EXPECT_EQ(c.getter(), c.expect);
    }
}

TEST(Settings, SetterRangeRules) {
    // rc and stored are separate because a result of 1 does not mean the argument was kept as
    // given: set_lte_reboot_timeout(100) returns 1 and stores 300.
    struct SetterCase {
        int (*set)(int);
        const char* key;
        int arg;
        int rc;
        const char* stored;  // raw text after the call
        int (*get)();
        int reads;
    };
    // Three ways to treat a value out of range appear here. The low power threshold refuses 1 to
    // 3599 and keeps the old value, the LTE timeout lifts anything under 300 to 300, and the
    // Bluetooth timeout replaces 1, 16 and 20 with 5 while 2 and 15, the ends of its range, are
    // stored as they are.
    constexpr SetterCase kCases[] = {
        {set_lowpower_threshold, "LowPowerThreshold", 1, 0, "7200", get_lowpower_threshold, 7200},
        {set_lowpower_threshold, "LowPowerThreshold", 1800, 0, "7200", get_lowpower_threshold, 7200},
        {set_lowpower_threshold, "LowPowerThreshold", 3599, 0, "7200", get_lowpower_threshold, 7200},
        {set_lowpower_threshold, "LowPowerThreshold", 0, 1, "0", get_lowpower_threshold, 0},
        {set_lowpower_threshold, "LowPowerThreshold", 3600, 1, "3600", get_lowpower_threshold, 3600},
        {set_lte_reboot_timeout, "LteTimeout", 100, 1, "300", get_lte_reboot_timeout, 300},
        {set_lte_reboot_timeout, "LteTimeout", 299, 1, "300", get_lte_reboot_timeout, 300},
        {set_lte_reboot_timeout, "LteTimeout", 300, 1, "300", get_lte_reboot_timeout, 300},
        {set_lte_reboot_timeout, "LteTimeout", 5000, 1, "5000", get_lte_reboot_timeout, 5000},
        {set_bt_auth_timeout, "BTAuthTimeout", 20, 1, "5", get_bt_auth_timeout, 5},
        {set_bt_auth_timeout, "BTAuthTimeout", 16, 1, "5", get_bt_auth_timeout, 5},
        {set_bt_auth_timeout, "BTAuthTimeout", 1, 1, "5", get_bt_auth_timeout, 5},
        {set_bt_auth_timeout, "BTAuthTimeout", 2, 1, "2", get_bt_auth_timeout, 2},
        {set_bt_auth_timeout, "BTAuthTimeout", 15, 1, "15", get_bt_auth_timeout, 15},
        {set_tidyData_report_interval, "TidyDataInterval", 15, 1, "15", get_tidyData_report_interval, 15},
        {set_stolen_mode, "stolenMode", 0, 1, "0", get_stolen_mode, 0},
    };
    velora_test::Sandbox sb;
    // 7200 is neither the default 21600 nor the 3600 that the getter lifts small values to, so a
    // refused change can be told from both.
    const std::string before = "[IotCfg]\nLowPowerThreshold=7200\n";
    for (const SetterCase& c : kCases) {
        SCOPED_TRACE(std::string(c.key) + " <- " + std::to_string(c.arg));
        load(sb, before);
        EXPECT_EQ(c.set(c.arg), c.rc);
        // A refusal must leave the whole file as it was, byte for byte, not just the key in
        // question.
        if (c.rc == 0) {
            EXPECT_EQ(sb.read(kIni), before);
        }
        // The getter alone could hide a wrong write: a stored 1800 would read as 3600. The raw
        // text is therefore compared first and the getter's view after it.
        EXPECT_EQ(raw_value(c.key), c.stored);
        EXPECT_EQ(c.get(), c.reads);
    }
}

TEST(Settings, CheckNvSetter) {
    // Here rc 0 is no failure: it means the key already reads as 1 and nothing was written. The
    // last row shows this, since its comment after the value survives, while a 2 or an empty value
    // is rewritten to 1 with result 1.
    struct {
        const char* file;
        int rc;
        const char* after;
    } const kCases[] = {
        {"[IotCfg]\n", 1, "[IotCfg]\nchecknv=1\n"},
        {"[IotCfg]\nchecknv=2\n", 1, "[IotCfg]\nchecknv=1\n"},
        {"[IotCfg]\nchecknv=\n", 1, "[IotCfg]\nchecknv=1\n"},
        {"[IotCfg]\nchecknv=1 ; set\n", 0, "[IotCfg]\nchecknv=1 ; set\n"},
    };
    velora_test::Sandbox sb;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        load(sb, c.file);
        EXPECT_EQ(set_enable_check_nv(), c.rc);
        EXPECT_EQ(sb.read(kIni), c.after);
        EXPECT_TRUE(get_enable_check_nv());
    }
}

TEST(Settings, FactoryBootFlagIsCheckNvAtStartUp) {
    velora_test::Sandbox sb;
    sb.write(kIni, "[IotCfg]\nchecknv=1\n");
    // No load comes before this call: init_iotconfig reads the settings file itself and takes the
    // flag from it.
    ASSERT_EQ(init_iotconfig(), 1);
    EXPECT_EQ(check_factory_booting(), 1);
    // Later changes do not move the flag.
    ASSERT_EQ(iniSetString(kSettingsSection, "checknv", "0"), 1);
    // From here the two must disagree: the live setting reads 0 while the flag still holds the 1
    // taken at start-up.
    EXPECT_FALSE(get_enable_check_nv());
    EXPECT_EQ(check_factory_booting(), 1);
}

TEST(Settings, InitWithoutFileFailsAndFlagStaysZero) {
    velora_test::Sandbox sb;
    // The child's output is captured, so the messages of init can be checked along with the result
    // line. That line starts with a newline to stand apart from whatever was printed before it.
    auto r = velora_test::run_in_child([] {
        int rc = init_iotconfig();
        printf("\nrc=%d flag=%d interval=%d\n", rc, check_factory_booting(), get_mqtt_report_interval());
    });
    EXPECT_NE(r.output.find(" no_ini_file "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("1009/init_iotconfig iniFileLoad failed.\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("rc=0 flag=0 interval=3600"), std::string::npos) << r.output;
    EXPECT_FALSE(sb.exists(kIni));
}

TEST(Settings, SetterResultsAndFailureLines) {
    // The lambdas in call capture nothing, which is what lets them convert to a plain function
    // pointer.
    struct Row {
        const char* name;
        int (*call)();
        const char* failure_line;  // nullptr: none printed
        const char* key;
        const char* stored;  // raw text stored when the file exists
    };
    const Row kRows[] = {
        {"host", [] { return set_domain_name("broker.local"); }, "set_MqttHost_failed  \r", "MqttHost",
         "broker.local"},
        {"port", [] { return set_port_number(1884); }, "set_MqttPort_failed  \r", "MqttPort", "1884"},
        {"test host", [] { return set_test_domain_name("t.local"); }, "set_MqttTestHost_failed  \r", "MqttTestHost",
         "t.local"},
        {"test port", [] { return set_test_port_number(1); }, "set_MqttTestPort_failed  \r", "MqttTestPort", "1"},
        {"official host", [] { return set_official_domain_name("o.local"); }, "set_MqttOfficialHost_failed  \r",
         "MqttOfficialHost", "o.local"},
        {"official port", [] { return set_official_port_number(2); }, "set_MqttOfficialPort_failed  \r",
         "MqttOfficialPort", "2"},
        {"order", [] { return set_order_number("ORD-1"); }, "set_OrderNumber_failed  \r", "OrderNumber", "ORD-1"},
        {"bms model", [] { return set_backup_bms_model("BMS 7"); }, "set_BackupBatteryModel_failed  \r",
         "BackupBatteryModel", "BMS 7"},
        {"user name", [] { return set_user_name("rider"); }, "set_MqttUserName_failed  \r", "MqttUserName", "rider"},
        {"user pass", [] { return set_user_pass("pw"); }, "set_MqttUserPass_failed  \r", "MqttUserPass", "pw"},
        {"report interval", [] { return set_mqtt_report_interval(60); }, nullptr, "ReportingInterval", "60"},
        {"battery interval", [] { return set_battery_report_interval(61); }, nullptr, "BatteryReportInterval", "61"},
        {"stolen mode", [] { return set_stolen_mode(0); }, nullptr, "stolenMode", "0"},
        {"gps interval", [] { return set_gps_interval(7); }, nullptr, "GPSInterval", "7"},
        {"backup flag", [] { return set_systerm_backup(1); }, nullptr, "BleAuth", "1"},
    };
    velora_test::Sandbox sb;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // Without a settings file: 0, the failure line, and nothing is created.
        std::filesystem::remove(sb.path(kIni));
        // The child loads again because its copy of the store may still hold the file of the row
        // before. The setter's result travels as the exit code, which is enough for 0 and 1. _exit
        // does not flush stdio, so without the fflush the failure line could be lost.
        auto r = velora_test::run_in_child([&] {
            iniFileLoad(kSettingsPath);
            int rc = row.call();
            fflush(nullptr);
            _exit(rc);
        });
        // The exit code means something only after a normal exit, so a child ended by a signal
        // stops the test here.
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
        if (row.failure_line) {
            EXPECT_NE(r.output.find(row.failure_line), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(r.output.find("_failed"), std::string::npos) << r.output;
        }
        EXPECT_FALSE(sb.exists(kIni));

        // With the file: success and the stored text.
        load(sb, "[IotCfg]\n");
        // The same setter now runs in the test process itself, so raw_value can look at the result
        // without another load.
        EXPECT_EQ(row.call(), 1);
        EXPECT_EQ(raw_value(row.key), row.stored);
    }
}

TEST(Settings, TextSettingsRefuseWhatTheyCannotKeepAndLeaveBufferAlone) {
    velora_test::Sandbox sb;
    load(sb, "[IotCfg]\nBackupBatteryModel=\"\"\n");
    std::array<char, 64> out;
    // Fills the buffer with a mark no setting here contains and ends it, so that it is a valid
    // string of 63 characters. Any write by a getter that reports 0 then shows up against the
    // copy.
    out.fill('#');
    out.back() = '\0';
    const std::string untouched = out.data();
    EXPECT_EQ(get_order_number(out.data()), 0);  // absent
    EXPECT_EQ(out.data(), untouched);
    EXPECT_EQ(get_backup_bms_model(out.data()), 0);  // empty text
    EXPECT_EQ(out.data(), untouched);

    // A text whose line would pass 63 characters is refused, not cut: "OrderNumber=" leaves 51.
    const std::string before = sb.read(kIni);
    // "OrderNumber=" is 12 characters, so 52 gives a line of 64, the first length over the limit.
    // 63 would fit as a text on its own but not as a line.
    for (size_t n : {52, 63, 80}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(set_order_number(std::string(n, 'n').c_str()), 0);
        EXPECT_EQ(sb.read(kIni), before);
    }
    // 12 and 51 make exactly 63, the longest line accepted. Reading it back into the marked buffer
    // also proves the terminator, since without one the remaining marks would follow the text.
    ASSERT_EQ(set_order_number(std::string(51, 'n').c_str()), 1);
    EXPECT_EQ(get_order_number(out.data()), 1);
    EXPECT_EQ(out.data(), std::string(51, 'n'));
    ASSERT_EQ(set_backup_bms_model("M-2"), 1);
    EXPECT_EQ(get_backup_bms_model(out.data()), 1);
    EXPECT_STREQ(out.data(), "M-2");
}

// The broker keys hold only what the box can read back and use: a host the store can show, a port
// of 1 to 65535, and accounts of at most 31 characters (what the connection record holds).
TEST(Settings, BrokerSettersRefuseWhatTheBoxCouldNotUse) {
    const std::string host54(54, 'h');  // "MqttHost=" and 54 characters: 63
    const std::string account31(31, 'a');
    struct Row {
        const char* name;
        // A std::function and not a function pointer, because some rows capture host54 and
        // account31. They capture by reference, so both strings have to outlive the table.
        std::function<int()> call;
        int rc;
        const char* key;
        std::string stored;  // raw text after the call
    };
    const Row kRows[] = {
        {"longest host", [&] { return set_domain_name(host54.c_str()); }, 1, "MqttHost", host54},
        {"host one too long", [&] { return set_domain_name((host54 + "h").c_str()); }, 0, "MqttHost", "old.host"},
        {"empty host", [] { return set_domain_name(""); }, 0, "MqttHost", "old.host"},
        {"host with a comment mark", [] { return set_domain_name("a;b"); }, 0, "MqttHost", "old.host"},
        {"quoted host", [] { return set_official_domain_name("'h'"); }, 0, "MqttOfficialHost", "<absent>"},
        {"host with a blank at its end", [] { return set_test_domain_name("h "); }, 0, "MqttTestHost", "<absent>"},
        {"port 65535", [] { return set_port_number(65535); }, 1, "MqttPort", "65535"},
        {"port 1", [] { return set_test_port_number(1); }, 1, "MqttTestPort", "1"},
        {"port 0", [] { return set_port_number(0); }, 0, "MqttPort", "1883"},
        {"port 65536", [] { return set_official_port_number(65536); }, 0, "MqttOfficialPort", "<absent>"},
        {"port -1", [] { return set_port_number(-1); }, 0, "MqttPort", "1883"},
        {"31-character password", [&] { return set_user_pass(account31.c_str()); }, 1, "MqttUserPass", account31},
        {"32-character password", [&] { return set_user_pass((account31 + "a").c_str()); }, 0, "MqttUserPass", "pw"},
        {"password starting with a semicolon", [] { return set_user_pass(";pw"); }, 0, "MqttUserPass", "pw"},
        {"password with a hash", [] { return set_user_pass("p#w"); }, 0, "MqttUserPass", "pw"},
        {"32-character user name", [&] { return set_user_name((account31 + "a").c_str()); }, 0, "MqttUserName", "user"},
    };
    velora_test::Sandbox sb;
    // The test and official keys are left out on purpose: a refused value for them must read as
    // "<absent>", while a refused value for one of these four must read as the old text.
    const std::string before = "[IotCfg]\nMqttHost=old.host\nMqttPort=1883\nMqttUserName=user\nMqttUserPass=pw\n";
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        load(sb, before);
        auto r = velora_test::run_in_child([&] {
            iniFileLoad(kSettingsPath);
            int rc = row.call();
            fflush(nullptr);
            _exit(rc);
        });
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), row.rc);
        // Checks both directions at once: a refusal has to print a failure line, and a success
        // must not print one.
        EXPECT_EQ(r.output.find("_failed") != std::string::npos, row.rc == 0) << r.output;
        // The setter ran in the child, so nothing it changed in memory reaches this process.
        // Loading again makes raw_value answer from the file the child left.
        iniFileLoad(kSettingsPath);
        EXPECT_EQ(raw_value(row.key), row.stored);
        if (row.rc == 0) {
            EXPECT_EQ(sb.read(kIni), before);
        }
    }
}

TEST(Settings, TheBrokerRecordChangesInOneReplacement) {
    velora_test::Sandbox sb;
    // MqttPing is not an argument of set_mqtt_broker, so its 300 must come through each change
    // untouched.
    const std::string before = "[IotCfg]\nMqttHost=old.host\nMqttPort=1883\nMqttPing=300\nMqttUserName=user\nMqttUserPass=pw\n";
    load(sb, before);
    struct stat st {};
    ASSERT_EQ(stat(sb.path(kIni).c_str(), &st), 0);
    // Rewriting a file in place keeps its inode number, while renaming a new file over it brings
    // another one. The number is noted here and compared after the changes.
    const ino_t first = st.st_ino;
    // Held open, the old file keeps its inode number: a new file cannot be given it again.
    const int old_file = open(sb.path(kIni).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_file, 0);

    // Any field refused: nothing changes.
    EXPECT_EQ(set_mqtt_broker("new.host", 8883, "alice", ";pw"), 0);
    EXPECT_EQ(set_mqtt_broker("new.host", 99999, nullptr, nullptr), 0);
    EXPECT_EQ(set_mqtt_broker("", 8883, nullptr, nullptr), 0);
    EXPECT_EQ(sb.read(kIni), before);

    // A null user name and password mean that the stored ones stay, as the next check of the whole
    // file shows.
    EXPECT_EQ(set_mqtt_broker("new.host", 8883, nullptr, nullptr), 1);
    EXPECT_EQ(sb.read(kIni), "[IotCfg]\nMqttHost=new.host\nMqttPort=8883\nMqttPing=300\nMqttUserName=user\nMqttUserPass=pw\n");
    EXPECT_EQ(set_mqtt_broker("b.host", 1884, "alice", "s3cret"), 1);
    mqtt_conf conf{};
    // There is no load between the change and this call, so the new record has to be readable at
    // once in the process that made it.
    ASSERT_EQ(get_mqttinfo(&conf), 1);
    EXPECT_STREQ(conf.hostip, "b.host");
    EXPECT_EQ(conf.port, 1884);
    EXPECT_STREQ(conf.user_name, "alice");
    EXPECT_STREQ(conf.user_pass, "s3cret");
    ASSERT_EQ(stat(sb.path(kIni).c_str(), &st), 0);
    EXPECT_NE(st.st_ino, first);
    // Closed only after the comparison, because the old inode number is reserved just as long as
    // the file is open.
    close(old_file);
    // The folder must hold exactly one entry, the settings file, so no helper file from the
    // replacements is left. The empty braces stand for the end iterator.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sb.path("/iot/conf")), {}), 1);
}
