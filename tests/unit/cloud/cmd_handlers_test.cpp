// The remote command handlers: the command table, the body and response-length rules, the
// settings each command writes, and the response record and topic they publish.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_cmd.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "console_writes.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "service/iot_common.h"
#include "support/byte_codec.h"

namespace {

using velora_test::Sandbox;
using Bytes = std::vector<uint8_t>;

constexpr const char* kImei = "861234567890123";
// Refused broker changes are checked against this text byte for byte, and kOld repeats its
// account, so the two have to be changed together.
constexpr const char* kSettings = "[IotCfg]\nMqttHost=broker.example\nMqttPort=1883\nMqttPing=300\n"
                                  "MqttUserName=rovuvoro\nMqttUserPass=s3cret-pw\n";

struct Post {
    std::string topic;
    std::string payload;
};
// Taken by capture_post while a command is handled, so a test must not hold it when it calls the
// handler.
std::mutex posts_mutex;
std::vector<Post> posts;
// When set, the console writes made before each publish are taken into written_before_post.
velora_test::ConsoleWrites* console_at_post = nullptr;
std::vector<std::string> written_before_post;

int capture_post(const char* topic, const char* payload, int len) {
    std::lock_guard guard(posts_mutex);
    // The payload comes with a length, so it is copied by that length and not up to a NUL.
    posts.push_back({topic, std::string(payload, static_cast<size_t>(len))});
    // Taken at this moment, the console text shows what had been written before the client got the
    // answer.
    if (console_at_post) written_before_post = console_at_post->take();
    return 1;
}
// The remaining members are zeroed by the braces. The table has static storage, so the pointer
// given to dev_opencpu_register stays valid for the whole run.
const iot_dev_t kTable = [] {
    iot_dev_t t{};
    t.mqtt_post = capture_post;
    return t;
}();

// Reports the length as the real reader's result: 15 digits, for which the caller's buffer needs
// 16 bytes with the terminator.
int good_imei(char* out) {
    strcpy(out, kImei);
    return static_cast<int>(strlen(kImei));
}
int no_imei(char* out) {
    out[0] = '\0';
    return 0;
}

// Builds a record with fixed serial 0x12345678 and target 5, so the tests can look for both in the
// response.
Bytes request(uint16_t cmd_id, const Bytes& body) {
    Bytes out(kCmdRequestHeaderSize + body.size());
    pack_cmd_request({1, 0x12345678, 5, cmd_id, 0, body}, out);
    return out;
}

// Text bodies, such as a broker or a motor serial, travel back to front. The string_view keeps its
// length, so a NUL inside the text survives.
Bytes reversed(std::string_view s) { return Bytes(s.rbegin(), s.rend()); }

std::string setting(const char* key) {
    std::array<char, 128> buf{};
    // The default is a text that no setting has, which keeps a missing key apart from one with an
    // empty value.
    iniGetString(kSettingsSection, key, buf.data(), static_cast<int>(buf.size()), "<absent>");
    return buf.data();
}

class Cmd : public ::testing::Test {
protected:
    void SetUp() override {
        // The file has to be there before init_iotconfig loads it. Each test gets its own sandbox,
        // so settings do not carry over.
        sandbox_.write("/iot/conf/iot.ini", kSettings);
        ASSERT_EQ(init_iotconfig(), 1);
        dev_opencpu_register(&kTable);
        set_cmd_imei_reader(good_imei);
    }
    // Sends one command; the response bodies published for it, as hex.
    std::vector<std::string> send(uint16_t cmd_id, const Bytes& body, const char* id = "r1") {
        {
            // The block ends before the handler is called: capture_post locks the same mutex, and
            // std::mutex may not be locked twice by one thread.
            std::lock_guard guard(posts_mutex);
            posts.clear();
        }
        const Bytes req = request(cmd_id, body);
        iot_cmd_task_handle(id, req.data(), static_cast<int>(req.size()));
        std::vector<std::string> bodies;
        std::lock_guard guard(posts_mutex);
        // The payload is hex, two digits a byte, so twice the header size is cut off and the body
        // is left. A payload shorter than the header would make substr throw.
        for (const Post& p : posts) bodies.push_back(p.payload.substr(2 * kCmdResponseHeaderSize));
        return bodies;
    }
    // Unlike send, this gives topic and whole payload. The posts stay until the next send clears
    // them.
    std::vector<Post> taken() {
        std::lock_guard guard(posts_mutex);
        return posts;
    }

    Sandbox sandbox_;
};

using Answers = std::vector<std::string>;

}  // namespace

TEST_F(Cmd, TheResponseRecordEchoesSerialTargetAndCommandOnTheResponseTopicOfTheRequestId) {
    send(1002, {0x58, 0x02}, "abc123");
    const auto p = taken();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].topic, std::string("zq/ebike/devices/") + kImei + "/cmd/response/abc123");
    // After four leading bytes come the serial as 78563412, low byte first, the target 05, the
    // command EA03 (0x03EA is 1002) and the body length 0200. The last two bytes, 0100, are the
    // body: success.
    EXPECT_EQ(p[0].payload, "010305037856341205EA0302000100");
}

TEST_F(Cmd, SettingsCommandsWriteTheirKeyAndAnswerWithTheRequestLength) {
    struct Case {
        const char* name;
        uint16_t cmd_id;
        Bytes body;
        std::string answer;
        // A null key means that the case compares the answer alone.
        const char* key;
        std::string value;
    };
    // Values are read low byte first: 58 02 is 0x0258, 600 s. The answer is as long as the request
    // body, its first byte telling success and the rest zero. For the threshold, 08 07 is 1800,
    // less than an hour, and is refused without a write, while 20 1C is 7200 and 0 switches it
    // off. An autoLock of 0 writes no key here and still counts as success.
    const Case cases[] = {
        {"report interval", 1002, {0x58, 0x02}, "0100", "ReportingInterval", "600"},
        {"tidy interval", 1003, {0x3C, 0x00}, "0100", "TidyDataInterval", "60"},
        {"tidy interval, one byte", 1003, {0x3C}, "01", "TidyDataInterval", "60"},
        {"tidy interval, three bytes", 1003, {0x3C, 0x00, 0x07}, "010000", "TidyDataInterval", "60"},
        {"threshold below an hour", 1005, {0x08, 0x07}, "0000", "LowPowerThreshold", "<absent>"},
        {"threshold of two hours", 1005, {0x20, 0x1C}, "0100", "LowPowerThreshold", "7200"},
        {"threshold off", 1005, {0x00, 0x00}, "0100", "LowPowerThreshold", "0"},
        {"battery interval", 1006, {0x08, 0x07}, "0100", "BatteryReportInterval", "1800"},
        {"theft mode off", 1008, {0x00, 0x00}, "0100", "stolenMode", "0"},
        {"auto lock, one byte", 1015, {0x01}, "01", "autoLock", "1"},
        {"auto lock reads only its first byte", 1015, {0x00, 0x01}, "0100", "autoLock", "<absent>"},
        {"low power on", 1011, {0x01, 0x00}, "0100", nullptr, ""},
        {"low power off", 1011, {0x00, 0x00}, "0100", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the same file in each case, or a key written by an earlier one could satisfy
        // a later one with the same key.
        sandbox_.write("/iot/conf/iot.ini", kSettings);
        ASSERT_EQ(init_iotconfig(), 1);
        EXPECT_EQ(send(c.cmd_id, c.body), Answers{c.answer});
        if (c.key) {
            EXPECT_EQ(setting(c.key), c.value);
        }
    }
}

TEST_F(Cmd, AnUnchangedValueIsNotWrittenAgainAndAnsweredTheSame) {
    struct stat before {}, after {};
    // These five compare with the stored value before they write; 1002, which does not, has its
    // own test below.
    for (uint16_t cmd_id : {uint16_t{1003}, uint16_t{1006}, uint16_t{1008}, uint16_t{1015}, uint16_t{1005}}) {
        SCOPED_TRACE(cmd_id);
        // 1005 with 3600: the stored threshold after the first write.
        const Bytes body = cmd_id == 1005 ? Bytes{0x10, 0x0E} : Bytes{0x01, 0x00};
        // The first send stores the value, so the state taken after it is the one that the second
        // send must leave alone.
        ASSERT_EQ(send(cmd_id, body), Answers{"0100"});
        const std::string text = sandbox_.read("/iot/conf/iot.ini");
        ASSERT_EQ(stat(sandbox_.path("/iot/conf/iot.ini").c_str(), &before), 0);
        EXPECT_EQ(send(cmd_id, body), Answers{"0100"});
        ASSERT_EQ(stat(sandbox_.path("/iot/conf/iot.ini").c_str(), &after), 0);
        // Equal text is not enough, since a rewrite with the same values would look the same; the
        // inode below settles it.
        EXPECT_EQ(sandbox_.read("/iot/conf/iot.ini"), text);
        // Every rewrite replaces the file: a new inode.
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

TEST_F(Cmd, TheReportIntervalIsWrittenEvenWhenUnchanged) {
    ASSERT_EQ(send(1002, {0x58, 0x02}), Answers{"0100"});
    struct stat before {}, after {};
    ASSERT_EQ(stat(sandbox_.path("/iot/conf/iot.ini").c_str(), &before), 0);
    ASSERT_EQ(send(1002, {0x58, 0x02}), Answers{"0100"});
    ASSERT_EQ(stat(sandbox_.path("/iot/conf/iot.ini").c_str(), &after), 0);
    // The counterpart of the test above: the second, equal value still replaced the file, so code
    // that sends 1002 often also writes often.
    EXPECT_NE(after.st_ino, before.st_ino);
}

TEST_F(Cmd, TheDiagnosisCommandEchoesItsBody) {
    // The body comes back whatever its bytes and length, as upper-case hex, with no success byte
    // in front.
    EXPECT_EQ(send(1001, {0x01, 0x02, 0x03, 0xFE, 0xFF}), Answers{"010203FEFF"});
    EXPECT_EQ(send(1001, {0xAA}), Answers{"AA"});
}

TEST_F(Cmd, CommandsOutsideTheTableAndEmptyBodiesGetNoResponse) {
    // Numbers between and around the known commands. They get silence, not a failure answer, so
    // the sender cannot tell them from a lost message.
    for (uint16_t cmd_id : {0, 4, 6, 500, 1000, 1007, 1009, 1010, 1012, 1013, 1014, 1016, 1018, 65535}) {
        EXPECT_TRUE(send(static_cast<uint16_t>(cmd_id), {0x01, 0x00}).empty()) << cmd_id;
    }
    // These commands are in the table, but an empty body ends them before their handler could
    // answer or store a value.
    for (uint16_t cmd_id : {1, 1001, 1002, 1003, 1004, 1015, 1017}) {
        EXPECT_TRUE(send(cmd_id, {}).empty()) << cmd_id;
    }
    // The empty 1002 did not reach the settings either.
    EXPECT_EQ(setting("ReportingInterval"), "<absent>");
}

TEST_F(Cmd, ARecordShorterThanItsHeaderIsIgnored) {
    const Bytes req = request(1001, {0x01});
    // One byte less than the header, though the buffer itself is complete: the length that is
    // passed decides, not what lies behind it.
    EXPECT_EQ(iot_cmd_task_handle("r1", req.data(), kCmdRequestHeaderSize - 1), 0);
    EXPECT_TRUE(taken().empty());
}

TEST_F(Cmd, WithoutAnImeiOnlyTheSettingsCommandsAnswer) {
    set_cmd_imei_reader(no_imei);
    struct Case {
        uint16_t cmd_id;
        Bytes body;
        bool answered;
    };
    // The broker text is one that gets refused, because an accepted one restarts the box and would
    // end the test. The motor serial is valid, so its silence comes from the missing IMEI.
    const Case cases[] = {
        {1, {0x00, 0x00}, false},  // the bike is off already: nothing is sent
        {1001, {0x01}, false},
        {1004, reversed("bad*host:1883"), false},
        {1017, reversed("SN1"), false},
        {1002, {0x3C, 0x00}, true},
        {1003, {0x3C, 0x00}, true},
        {1005, {0x20, 0x1C}, true},
        {1015, {0x01}, true},
    };
    for (const Case& c : cases) {
        send(c.cmd_id, c.body);
        const auto p = taken();
        ASSERT_EQ(p.size(), c.answered ? 1u : 0u) << c.cmd_id;
        if (c.answered) {
            // The device part of the topic stays empty, which leaves two slashes in a row.
            EXPECT_EQ(p[0].topic, "zq/ebike/devices//cmd/response/r1");
        }
    }
    // The settings were stored as well as answered: 3C 00 is 60.
    EXPECT_EQ(setting("TidyDataInterval"), "60");
}

TEST_F(Cmd, ThePowerCommandForTheCurrentStateAnswersAtOnce) {
    // The bike is off and is told to switch off, so there is nothing to wait for. As with the
    // settings commands, the answer has the length of the request body.
    EXPECT_EQ(send(1, {0x00, 0x00}), Answers{"0100"});
    EXPECT_EQ(send(1, {0x00}), Answers{"01"});
}

// ---- broker change --------------------------------------------------------------------------------

namespace {

// The port is kept as text, so a missing key shows up as the absent marker and leading zeros that
// were stored would be seen.
struct Broker {
    std::string host, port, user, pass;
    bool operator==(const Broker&) const = default;
};
// Lets gtest print both records when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Broker& b) {
    return os << b.host << ":" << b.port << "," << b.user << "," << b.pass;
}
Broker stored_broker() {
    return {setting("MqttHost"), setting("MqttPort"), setting("MqttUserName"), setting("MqttUserPass")};
}
// The account from kSettings; a refused change has to leave precisely this record.
const Broker kOld{"broker.example", "1883", "rovuvoro", "s3cret-pw"};

}  // namespace

TEST_F(Cmd, TheBrokerTextGivesHostPortAndOptionallyTheAccount) {
    // "MqttHost=" has 9 characters, so with 54 more the line is 63 long. The cases below accept
    // this host and refuse one with a single character more.
    const std::string host54(54, 'h');  // "MqttHost=" and 54 characters: the longest line a lookup shows
    const std::string host62(62, 'h');
    // 31 characters is the limit for user name and password; 32 are refused below. In the text
    // that follows, "h:1," takes indexes 0 to 3, the name 4 to 34, its comma 35 and the 27 p's 36
    // to 62, which puts the third comma at 63.
    const std::string user31(31, 'u');
    // The third comma at index 63: too far, so the password runs to the end of the text.
    const std::string far_comma = "h:1," + user31 + "," + std::string(27, 'p') + ",x";
    struct Case {
        const char* name;
        std::string text;
        int result;
        Broker after;
    };
    // A result of 1 promises a new host and port, not a new account: without a second comma, or
    // with a star in the user name, the old account stays, and with a third comma in reach the
    // name changes while the password stays. A result of 0 leaves the record whole, even when only
    // the password was at fault. Ports run from 1 to 65535 and are stored without leading zeros.
    const Case cases[] = {
        {"host and port", "new.example:8883", 1, {"new.example", "8883", kOld.user, kOld.pass}},
        {"with the account", "new.example:8883,alice,pw2", 1, {"new.example", "8883", "alice", "pw2"}},
        {"user without a second comma", "new.example:8883,alice", 1, {"new.example", "8883", kOld.user, kOld.pass}},
        {"a third comma keeps the password", "h:1,alice,pw2,x", 1, {"h", "1", "alice", kOld.pass}},
        {"a third comma too far", far_comma, 1, {"h", "1", user31, std::string(27, 'p') + ",x"}},
        {"a star in the password is kept", "h:1,alice,p*w", 1, {"h", "1", "alice", "p*w"}},
        {"a star in the user name keeps the account", "h:1,al*ce,pw2", 1, {"h", "1", kOld.user, kOld.pass}},
        {"the longest host", host54 + ":1", 1, {host54, "1", kOld.user, kOld.pass}},
        {"leading zeros of a port", "h:01883", 1, {"h", "1883", kOld.user, kOld.pass}},
        {"an IPv4 address", "10.0.0.255:1", 1, {"10.0.0.255", "1", kOld.user, kOld.pass}},
        {"a name with hyphens and digits", "mq-1.Broker-2.example:1", 1, {"mq-1.Broker-2.example", "1", kOld.user, kOld.pass}},
        {"a name starting with a digit", "1mq.example:1", 1, {"1mq.example", "1", kOld.user, kOld.pass}},
        // Only host names and IPv4 addresses: the host goes into a URI and to the resolver.
        {"a shell substitution", "$(touch x):1883", 0, kOld},
        {"back quotes", "`id`.example:1883", 0, kOld},
        {"a blank in the host", "new example:1883", 0, kOld},
        {"an underscore", "new_broker.example:1883", 0, kOld},
        {"a label starting with a hyphen", "-new.example:1883", 0, kOld},
        {"a label ending with a hyphen", "new-.example:1883", 0, kOld},
        {"an empty label", "new..example:1883", 0, kOld},
        {"a leading dot", ".new.example:1883", 0, kOld},
        {"a trailing dot", "new.example.:1883", 0, kOld},
        {"a label of 64 characters", std::string(64, 'l') + ".x:1", 0, kOld},
        {"an address part over 255", "10.0.0.256:1883", 0, kOld},
        {"an address of three parts", "10.0.1:1883", 0, kOld},
        {"an address part with a leading zero", "10.0.0.01:1883", 0, kOld},
        {"a bracketed address", "[::1]:1883", 0, kOld},
        {"a path", "new.example/x:1883", 0, kOld},
        // Refused whole: what the settings file could not give back, and what is not a port.
        {"a host one too long for its line", host54 + "h:1", 0, kOld},
        {"the colon at index 62", host62 + ":1", 0, kOld},
        {"the colon at index 63", host62 + "h:1", 0, kOld},
        {"a star in the host", "new*example:8883", 0, kOld},
        {"a line feed in the host", "new\nexample:8883", 0, kOld},
        {"no colon", "new.example", 0, kOld},
        {"an empty host", ":1883", 0, kOld},
        {"a semicolon in the host", "a;b:1883", 0, kOld},
        {"a hash in the host", "a#b:1883", 0, kOld},
        {"a password starting with a semicolon", "h:1,alice,;pw", 0, kOld},
        {"a hash in the password", "h:1,alice,p#w", 0, kOld},
        {"a semicolon in the user name", "h:1,al;ce,pw", 0, kOld},
        {"a quoted password", "h:1,alice,'pw'", 0, kOld},
        {"a password with a blank at its end", "h:1,alice,pw ", 0, kOld},
        {"an empty user name", "h:1,,pw", 0, kOld},
        {"an empty password", "h:1,alice,", 0, kOld},
        {"a password over 31 characters", "h:1,alice," + std::string(32, 'p'), 0, kOld},
        {"a user name over 31 characters", "h:1," + user31 + "u,pw", 0, kOld},
        {"port 99999", "h:99999", 0, kOld},
        {"port 65536", "h:65536", 0, kOld},
        {"port -1", "h:-1", 0, kOld},
        {"port abc", "h:abc", 0, kOld},
        {"port 0", "h:0", 0, kOld},
        {"no port", "h:", 0, kOld},
        {"a port with a blank", "h: 1883", 0, kOld},
        {"a port before the account", "h:18x3,alice,pw", 0, kOld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.write("/iot/conf/iot.ini", kSettings);
        ASSERT_EQ(init_iotconfig(), 1);
        // A copy, because handle_mqtt_info takes a writable buffer and a pointer to its length.
        std::string text = c.text;
        int len = static_cast<int>(text.size());
        EXPECT_EQ(handle_mqtt_info(text.data(), &len), c.result);
        EXPECT_EQ(stored_broker(), c.after);
        if (c.result == 0) {
            // Compares the file itself, so a refused change may not even add a key or reformat a
            // line.
            EXPECT_EQ(sandbox_.read("/iot/conf/iot.ini"), kSettings);
        }
    }
}

// Counts the files renamed onto `name` in `folder` while it lives: every replacement of the file.
class Replacements {
public:
    // Nonblocking, so that count() comes back when no events are left instead of waiting for the
    // next one.
    Replacements(const std::string& folder, std::string name)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        // The folder is watched and not the file: a rename puts a new inode under the name, and a
        // watch on the old file would not report it.
        EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0) << strerror(errno);
    }
    // Closing the descriptor drops the watch with it.
    ~Replacements() { close(fd_); }
    int count() {
        // The kernel packs several events into one read, and the alignment lets the buffer be
        // viewed as inotify_event.
        alignas(inotify_event) char buf[4096];
        // Reads until the queue is empty, when read fails and the loop ends.
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                // Other files renamed into the folder raise the same event, so the name decides.
                // Temporary files that are merely created there raise none.
                if (e->len > 0 && name_ == e->name) ++count_;
                // The name behind the header has a varying, padded length that len includes, so
                // the next event starts after both.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        // The total since construction; a second call adds new events to it and does not start
        // again.
        return count_;
    }

private:
    int fd_;
    std::string name_;
    int count_ = 0;
};

// A power cut between separate writes of the keys would leave a mixed record: the whole record
// changes in one replacement of the file.
TEST_F(Cmd, TheBrokerRecordIsWrittenInOneReplacement) {
    for (const char* change : {"new.example:8883", "new.example:8883,alice,pw2"}) {
        SCOPED_TRACE(change);
        sandbox_.write("/iot/conf/iot.ini", kSettings);
        ASSERT_EQ(init_iotconfig(), 1);
        // Created after the file was written and loaded, so the set-up is not counted as a
        // replacement.
        Replacements replaced(sandbox_.path("/iot/conf"), "iot.ini");
        std::string text = change;
        int len = static_cast<int>(text.size());
        ASSERT_EQ(handle_mqtt_info(text.data(), &len), 1);
        // Even with host, port, account and the old broker to store, one rename is allowed. Two
        // would mean that a power cut could fall between them.
        EXPECT_EQ(replaced.count(), 1);
    }
    // The broker it had is kept beside the new one, in the same replacement, while the change is on trial.
    EXPECT_EQ(sandbox_.read("/iot/conf/iot.ini"),
              "[IotCfg]\nMqttHost=new.example\nMqttPort=8883\nMqttPing=300\nMqttUserName=alice\nMqttUserPass=pw2\n"
              "MqttFallbackHost=broker.example\nMqttFallbackPort=1883\nMqttFallbackUserName=rovuvoro\n"
              "MqttFallbackUserPass=s3cret-pw\n");
}

// A write the store could not make answers 0: the target turned into a folder, so no rename can
// replace it.
TEST_F(Cmd, AFailedWriteAnswersFailure) {
    // The settings were already loaded in SetUp, so the handlers still have values to compare
    // with; only storing new ones fails.
    std::filesystem::remove(sandbox_.path("/iot/conf/iot.ini"));
    std::filesystem::create_directory(sandbox_.path("/iot/conf/iot.ini"));
    // The answer keeps its usual length; only the first byte changes from 01 to 00.
    EXPECT_EQ(send(1002, {0x58, 0x02}), Answers{"0000"});
    // The refused 60 must not stay in use: 1E 00, which is 30, is sent further down and still has
    // to count as the unchanged value.
    EXPECT_EQ(send(1003, {0x3C, 0x00}), Answers{"0000"});
    EXPECT_EQ(send(1006, {0x08, 0x07}), Answers{"0000"});
    EXPECT_EQ(send(1008, {0x00, 0x00}), Answers{"0000"});
    EXPECT_EQ(send(1015, {0x01}), Answers{"00"});
    EXPECT_EQ(send(1005, {0x20, 0x1C}), Answers{"0000"});
    // Unchanged values need no write and still answer 1.
    EXPECT_EQ(send(1003, {0x1E, 0x00}), Answers{"0100"});
    std::string text = "new.example:8883";
    int len = static_cast<int>(text.size());
    EXPECT_EQ(handle_mqtt_info(text.data(), &len), 0);
}

TEST_F(Cmd, AnInjectedPasswordIsRefusedAndChangesNothing) {
    // The explicit lengths keep what follows an embedded NUL, where a plain C string would end at
    // "pw". Stored as it stands, the text after the line feed would become a MqttHost line of its
    // own.
    for (std::string text : {std::string("new.example:8883,alice,pw\nMqttHost=evil", 40),
                             std::string("new.example:8883,alice,pw\rx", 27),
                             std::string("new.example:8883,alice,pw\0MqttHost=evil", 40)}) {
        SCOPED_TRACE(text);
        int len = static_cast<int>(text.size());
        EXPECT_EQ(handle_mqtt_info(text.data(), &len), 0);
        EXPECT_EQ(stored_broker(), kOld);
        // Looks the host up by its key once more, since a second MqttHost line is what these texts
        // try to bring in.
        EXPECT_EQ(setting("MqttHost"), "broker.example");
    }
}

TEST_F(Cmd, TheBrokerChangeAnswersThenRestartsTheBox) {
    struct Case {
        const char* name;
        std::string text;
        // Holds the body length and then the body, so "0200" "0100" is two bytes that tell
        // success.
        std::string answer;  // empty: none
        bool restarts;
        Broker after;
    };
    // A refused text is still answered, with 0000, and the box goes on running. The restart
    // belongs to accepted changes alone.
    const Case cases[] = {
        {"good text", "127.0.0.1:1999", "0200" "0100", true, {"127.0.0.1", "1999", kOld.user, kOld.pass}},
        {"with the account", "127.0.0.1:1999,bob,n3w-s3cret", "0200" "0100", true, {"127.0.0.1", "1999", "bob", "n3w-s3cret"}},
        {"a star in the host", "127.0.0.*:1999", "0200" "0000", false, kOld},
        {"a NUL in the password", std::string("127.0.0.1:1999,bob,n3w\0s3cret", 29), "0200" "0000", false, kOld},
        {"a host too long for the settings file", std::string(55, 'h') + ":1999", "0200" "0000", false, kOld},
        {"a port the box cannot use", "127.0.0.1:99999", "0200" "0000", false, kOld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.write("/iot/conf/iot.ini", kSettings);
        // The child has its own memory, so posts collected there would be lost with it; a file
        // carries the answer back to the test.
        const std::string posted = sandbox_.path("/posted.txt");
        velora_test::write_file(posted, "");
        // In a child: the restart ends the process as the box's reboot would.
        const auto child = velora_test::run_in_child([&] {
            // Time runs twenty times faster in the child, which shortens a wait before the
            // restart.
            platform::clock::reset_for_test(20, 1'700'000'000);
            init_iotconfig();
            // The post function has to be a plain function pointer and cannot capture, so it
            // reaches the path through a static.
            static std::string out_path;
            out_path = posted;
            static const iot_dev_t table = [] {
                iot_dev_t t{};
                t.mqtt_post = [](const char*, const char* payload, int len) {
                    // Opened and closed for each post, so the bytes have left the process before a
                    // restart can end it.
                    FILE* f = fopen(out_path.c_str(), "a");
                    fwrite(payload, 1, static_cast<size_t>(len), f);
                    fclose(f);
                    return 1;
                };
                return t;
            }();
            // SetUp has registered kTable, and the child starts with that registration; it is
            // taken back before the table that writes to the file goes in.
            dev_opencpu_unregister();
            dev_opencpu_register(&table);
            set_cmd_imei_reader(good_imei);
            const Bytes req = request(1004, reversed(c.text));
            iot_cmd_task_handle("r9", req.data(), static_cast<int>(req.size()));
        });
        ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
        // An accepted change must end in the reboot status. A refused one returns from the
        // handler, and the child ends with 0.
        EXPECT_EQ(WEXITSTATUS(child.status), c.restarts ? platform::kExitReboot : 0) << child.output;
        // The answer was handed over before the process ended.
        const std::string answer = velora_test::read_file(posted);
        // Guards the substr calls below, which throw on a shorter string, and fails as well when
        // no answer was posted.
        ASSERT_GE(answer.size(), 18u) << child.output;
        // Nine bytes in hex: the four leading ones, the serial and the target. The command follows
        // as EC03, which is 1004.
        EXPECT_EQ(answer.substr(0, 18), "01030503785634120" "5");
        EXPECT_EQ(answer.substr(18), "EC03" + c.answer);
        // The child changed the file, not this process, so the settings are loaded again before
        // they are compared.
        init_iotconfig();
        EXPECT_EQ(stored_broker(), c.after);
        // The password never reaches the console, not even as the dumped body.
        EXPECT_EQ(child.output.find("s3cret"), std::string::npos);
        // A dump may print its bytes run together or in spaced pairs, so both spellings are
        // searched for.
        for (const char* dumped : {"74657263337", "74 65 72 63 33 73"})  // "terc3s", the reversed body
            EXPECT_EQ(child.output.find(dumped), std::string::npos);
        // The console line appears in the cases that restart and is missing in the others.
        EXPECT_EQ(child.output.find("ready to restart") != std::string::npos, c.restarts);
    }
}

TEST_F(Cmd, TheMotorSerialCommandAnswersTwoBytesWhateverTheBodyLength) {
    EXPECT_EQ(send(1017, reversed("SN-0001")), Answers{"0100"});
    // 25 characters are too many and are refused. The answer is two bytes long here and also for
    // the one-byte body below, unlike the settings commands, whose answer follows the request.
    EXPECT_EQ(send(1017, Bytes(25, 'x')), Answers{"0000"});
    EXPECT_EQ(send(1017, {0x31}), Answers{"0100"});
}

// The worker's console text of a command is gathered and written once, after the response has been
// handed to the client; the text and its order are those of the line-by-line console.
TEST_F(Cmd, TheWorkersConsoleTextOfACommandLeavesInOneWriteAfterTheAnswer) {
    ASSERT_EQ(init_zirko_queue(), 1);
    set_cloud_handlers(nullptr);
    // The last part of the request topic is the id; the response topic checked below ends with it.
    const std::string topic = std::string("zq/ebike/devices/") + kImei + "/cmd/request/e1";
    const Bytes req = request(1001, {0x01, 0x02, 0xA0});
    // Over the cloud link the record travels as hex text, so it is encoded before it goes to the
    // receive handler.
    std::string hex = hex_encode(req, HexCase::UPPER);

    int handled = 0;
    std::vector<std::string> after;
    {
        velora_test::ConsoleWrites console;  // gtest's own lines go there too: assert after it
        // This queues the message only. The command is carried out by the step further down, which
        // the test calls itself in place of the worker thread.
        dev_yun_recv_handler(topic.c_str(), hex.data(), static_cast<int>(hex.size()));
        console.take_all();  // the receive side's own line
        // Points to a local object, so it is set back to null before the block ends; a later post
        // would otherwise use a destroyed one.
        console_at_post = &console;
        handled = handle_cloud_recv_step(0);
        console_at_post = nullptr;
        after = console.take_all();
    }

    ASSERT_EQ(handled, 1);
    ASSERT_EQ(taken().size(), 1u);
    // Had the worker written line by line, the texts about the topic and the body would already be
    // in here.
    EXPECT_EQ(velora_test::joined(written_before_post), "") << "written before the answer was handed over";
    // Exactly one write for the whole command; more would mean that part of the text went out by
    // itself.
    ASSERT_EQ(after.size(), 1u) << velora_test::joined(after);
    const std::string text = after[0];
    // The body is dumped in lower case with blanks, while the posted payload is upper-case hex.
    // hex_len counts bytes: 13 of response header and 3 of body make 16.
    const std::vector<std::string> in_order = {
        " topic: " + topic + " \r\n",
        " ## cmd \r",
        " ## info->CmdId = 1001 \r\n",
        "body_len = 3\r\n",
        "--->>> body <<<---",
        "01 02 a0 \r\n",
        "result = 0 \r\n",
        "--->>> result_buf <<<---",
        "dataValidLength = 3\r\n",
        "hex_len = 16\r\n",
        " id: e1 \r\n",
        ": pub topic:zq/ebike/devices/" + std::string(kImei) + "/cmd/response/e1\n",
        " \r\n mqtt_post: " + taken()[0].payload + " \r\n",
    };
    // Each search starts where the last match ended, so a line that comes too early is not found.
    // Text between the listed lines is allowed.
    size_t at = 0;
    for (const auto& line : in_order) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << text;
        at = found + line.size();
    }
}
