// The broker connection record filled from the settings, and what its getters print.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "config/iot_config.h"
#include "sandbox.h"

namespace {

// Checks that the broker getters fill an mqtt_conf key by key and stop at the first key they
// cannot use, printing a line that names it. Each row loads its own settings text and calls a
// getter on a record preset with markers, so fields beyond the stopping point must still hold
// them. The getter runs twice: in a child for its printed text, then in the test process for its
// result and the filled record. What the child writes to the record does not reach the parent.
constexpr const char* kIni = "/iot/conf/iot.ini";
constexpr const char* kPass = "s3cr3t-Pw";
const std::string kDashes(51, '-');

const std::string kFull = std::string("[IotCfg]\nMqttHost=broker.example\nMqttPort=1883\nMqttPing=300\n") +
                          "MqttUserName=rovuvoro\nMqttUserPass=" + kPass + "\n";

// Cuts from the key name through its LF, so no blank line remains. The key must occur in kFull:
// otherwise find gives npos and erase throws.
std::string without(const std::string& key) {
    std::string s = kFull;
    size_t at = s.find(key + "=");
    return s.erase(at, s.find('\n', at) + 1 - at);
}

// The record after the call, starting from recognisable contents; the password only as a verdict.
std::string describe(const mqtt_conf& c) {
    // A password that is neither the real one nor the marker appears as it stands, which is how
    // the row without a password shows empty text.
    const char* pass = strcmp(c.user_pass, kPass) == 0  ? "ok"
                       : strcmp(c.user_pass, "P0") == 0 ? "untouched"
                                                        : c.user_pass;
    return std::string("host=") + c.hostip + " port=" + std::to_string(c.port) + " ka=" + std::to_string(c.keepalive) +
           " user=" + c.user_name + " pass=" + pass;
}

struct Case {
    const char* name;
    std::optional<std::string> file;
    // A plain function pointer, so one table covers the normal, test and official brokers.
    int (*getter)(mqtt_conf*);
    int rc;
    const char* line;  // printed failure line, or nullptr on success
    std::string record;
};

// The keys are taken in the order host, port, ping, user name, password. A text field whose key is
// unusable ends up empty, while a number keeps its marker: without a host the record reads host=
// port=7. The port wraps at 16 bits, so 70000 becomes 70000 - 65536 = 4464. The test and official
// getters fill only host and port, so the other markers stay.
const Case kCases[] = {
    {"all five keys", kFull, get_mqttinfo, 1, nullptr, "host=broker.example port=1883 ka=300 user=rovuvoro pass=ok"},
    {"no settings file", std::nullopt, get_mqttinfo, 0, "read_MqttHost_failed  ",
     "host= port=7 ka=9 user=U0 pass=untouched"},
    {"no host", without("MqttHost"), get_mqttinfo, 0, "read_MqttHost_failed  ",
     "host= port=7 ka=9 user=U0 pass=untouched"},
    {"host of empty quotes", "[IotCfg]\nMqttHost=\"\"\nMqttPort=1\n", get_mqttinfo, 0, "read_MqttHost_failed  ",
     "host= port=7 ka=9 user=U0 pass=untouched"},
    {"no port", without("MqttPort"), get_mqttinfo, 0, "read_MqttPort_failed  ",
     "host=broker.example port=7 ka=9 user=U0 pass=untouched"},
    {"ping of empty quotes", without("MqttPing") + "MqttPing=''\n", get_mqttinfo, 0, "read_MqttPing_failed  ",
     "host=broker.example port=1883 ka=9 user=U0 pass=untouched"},
    {"no ping", without("MqttPing"), get_mqttinfo, 0, "read_MqttPing_failed  ",
     "host=broker.example port=1883 ka=9 user=U0 pass=untouched"},
    {"no user name", without("MqttUserName"), get_mqttinfo, 0, "read_MqttUserName_failed  ",
     "host=broker.example port=1883 ka=300 user= pass=untouched"},
    {"no password", without("MqttUserPass"), get_mqttinfo, 0, "read_MqttUserPass_failed  ",
     "host=broker.example port=1883 ka=300 user=rovuvoro pass="},
    {"port held in 16 bits, names cut to 31",
     "[IotCfg]\nMqttHost=h\nMqttPort=70000\nMqttPing=60\nMqttUserName=" + std::string(40, 'u') +
         "\nMqttUserPass=" + kPass + "\n",
     get_mqttinfo, 1, nullptr, "host=h port=4464 ka=60 user=" + std::string(31, 'u') + " pass=ok"},
    {"test broker", "[IotCfg]\nMqttTestHost=test.example\nMqttTestPort=1884\n", get_test_mqttinfo, 1, nullptr,
     "host=test.example port=1884 ka=9 user=U0 pass=untouched"},
    {"test broker without port", "[IotCfg]\nMqttTestHost=test.example\n", get_test_mqttinfo, 0,
     "read_MqttTestPort_failed  ", "host=test.example port=7 ka=9 user=U0 pass=untouched"},
    {"test broker without host", kFull, get_test_mqttinfo, 0, "read_MqttTestHost_failed  ",
     "host= port=7 ka=9 user=U0 pass=untouched"},
    {"official broker", "[IotCfg]\nMqttOfficialHost=10.0.0.1\nMqttOfficialPort=1883\n", get_official_mqttinfo, 1,
     nullptr, "host=10.0.0.1 port=1883 ka=9 user=U0 pass=untouched"},
    {"official broker without host", kFull, get_official_mqttinfo, 0, "read_MqttOfficialHost_failed  ",
     "host= port=7 ka=9 user=U0 pass=untouched"},
    {"official broker without port", "[IotCfg]\nMqttOfficialHost=10.0.0.1\n", get_official_mqttinfo, 0,
     "read_MqttOfficialPort_failed  ", "host=10.0.0.1 port=7 ka=9 user=U0 pass=untouched"},
};

}  // namespace

TEST(MqttInfo, RecordsAndPrintedLines) {
    velora_test::Sandbox sb;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(sb.path(kIni));
        if (c.file) sb.write(kIni, *c.file);
        ASSERT_EQ(iniFileLoad(kSettingsPath), c.file ? 1 : 0);

        // Fresh markers for each row. No row sets a port of 7, so 7 below means the port was not
        // filled.
        mqtt_conf conf{};
        strcpy(conf.hostip, "H0");
        conf.port = 7;
        conf.keepalive = 9;
        strcpy(conf.user_name, "U0");
        strcpy(conf.user_pass, "P0");
        auto r = velora_test::run_in_child([&] { c.getter(&conf); });
        EXPECT_EQ(c.getter(&conf), c.rc);
        EXPECT_EQ(describe(conf), c.record);

        if (c.line) {
            EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
        }
        // Checked both ways: a failing row must print a failure line and a successful one must
        // not.
        EXPECT_EQ(r.output.find("_failed") != std::string::npos, c.line != nullptr) << r.output;
        // The host is printed as soon as it is read, so this also holds for rows that fail at a
        // later key, such as the one without a port.
        if (conf.hostip[0]) {
            EXPECT_NE(r.output.find(kDashes + "\r\nmqtt_conf->hostip: " + conf.hostip + "\r\n" + kDashes + "\r\n"),
                      std::string::npos)
                << r.output;
        }
        if (conf.port != 7) {
            EXPECT_NE(r.output.find("\n mqtt_conf->port:" + std::to_string(conf.port) + "\n"), std::string::npos);
        }
        // The password is never printed.
        EXPECT_EQ(r.output.find(kPass), std::string::npos) << r.output;
    }
}
