// The broker address the phone app reads and changes (0xF42E): its parser, the answers, and the
// change that stores both broker settings, answers and restarts the box.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../bikebus/bus_capture.h"
#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "support/byte_codec.h"

namespace {

using namespace bus_test;
using velora_test::Sandbox;

constexpr NodeAddress kApp = NodeAddress::APP;
constexpr NodeAddress kBox = NodeAddress::BOX;
// One id serves both uses: a request without data asks for the address, one with a text changes
// it, and the answer carries the same id.
constexpr MsgId kIdUrl = MsgId::BROKER_ADDRESS;

// The three host and port pairs differ on purpose, so a test can tell which of them a change has
// written. Ping, user name and password have to be present too: without them even a query is
// answered with {2, 0}.
const std::string kBrokerIni =
    "[IotCfg]\nMqttHost=broker.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=rider\nMqttUserPass=secret\n"
    "MqttOfficialHost=official.example\nMqttOfficialPort=8883\nMqttTestHost=10.0.0.7\nMqttTestPort=1884\n";

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads from the settings loaded last in this process, so a file written by another process has to
// be loaded again before this is called.
std::string setting(const char* key) {
    std::array<char, 256> buf{};
    iniGetString(kSettingsSection, key, buf.data(), static_cast<int>(buf.size()), "");
    return buf.data();
}

// ---- parser ---------------------------------------------------------------------------------------

TEST(BrokerAddressText, Parses) {
    // For a row with ok false, host and port are fillers that the loop does not compare.
    struct Row {
        std::string text;
        bool ok;
        std::string host;
        int port;
    };
    // The rows with a zero byte pass their length, 12, because a string built from the literal
    // alone would end at that byte: the last of them would shrink to "broker:1883" and parse.
    const std::vector<Row> rows = {
        {"broker.example:1883", true, "broker.example", 1883},
        {"10.1.2.3:1", true, "10.1.2.3", 1},
        {"mq-1.Broker-2.example:9999", true, "mq-1.Broker-2.example", 9999},
        // A host name or an IPv4 address, nothing else from 0x20 to 0x7A.
        {"my host_[x]:9999", false, "", 0},
        {"$(touch x):1883", false, "", 0},
        {"new_broker.example:1883", false, "", 0},
        {"-broker.example:1883", false, "", 0},
        {"broker..example:1883", false, "", 0},
        {"broker.example.:1883", false, "", 0},
        {"10.1.2.256:1883", false, "", 0},
        {"10.1.2:1883", false, "", 0},
        {std::string(63, 'h') + ":1883", true, std::string(63, 'h'), 1883},
        {std::string(64, 'h') + ":1883", false, "", 0},
        {"broker.example", false, "", 0},        // no colon
        {":1883", false, "", 0},                 // no host
        {"broker.example:", false, "", 0},       // no port
        {"broker.example:18830", false, "", 0},  // more than four digits
        {"broker.example:18a3", false, "", 0},
        {"broker.example:1883 ", false, "", 0},
        {"bro*ker:1883", false, "", 0},
        {"Broker{1}:1883", false, "", 0},  // '{' is above 0x7A
        {"a:b:1883", false, "", 0},        // the port follows the first colon
        {std::string("bro\0ker:1883", 12), false, "", 0},
        {std::string("broker:1883\0", 12), false, "", 0},
        {"broker\r\n:1883", false, "", 0},
    };
    for (const Row& r : rows) {
        // One byte more than the longest host, for the terminating zero. The -1 in port is a value
        // no row expects, so it shows whether the parser wrote there.
        std::array<char, kBrokerHostMax + 1> host{};
        int port = -1;
        const int ok = get_lock_url_info(reinterpret_cast<const uint8_t*>(r.text.data()), static_cast<int>(r.text.size()),
                                         host.data(), &port);
        EXPECT_EQ(ok, r.ok ? 1 : 0) << r.text;
        if (r.ok) {
            EXPECT_EQ(std::string(host.data()), r.host);
            EXPECT_EQ(port, r.port);
        } else {
            EXPECT_EQ(port, -1) << "outputs stay untouched: " << r.text;
        }
    }
}

// ---- answers that change nothing ------------------------------------------------------------------

class BrokerAddress : public ::testing::Test {
protected:
    void SetUp() override {
        // Frames for the BLE line now land in the capture that take_ble() empties. The connected
        // flag has to be set as well, since answers for the app are dropped while it is 0.
        dev_opencpu_register(&kCaptureTable);
        set_iot_ble_proto_info(1);
    }
    void load(const std::string& ini) {
        sandbox_.write("/iot/conf/iot.ini", ini);
        // A failed ASSERT here leaves only load(), so the test body still runs on and reports its
        // own failures.
        ASSERT_EQ(init_iotconfig(), 1);
    }
    // The frames the app got for one request.
    std::vector<Bytes> ask(const Bytes& data) {
        const Bytes request = frame(kBox, kApp, kIdUrl, data);
        // The handler is called directly on the test's thread, so its answer is already captured
        // when take_ble() runs.
        local_OpenCPU_frame(reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()));
        std::vector<Bytes> out;
        for (const Bytes& b : take_ble()) {
            const auto inner = parse_app_packet(b);
            EXPECT_TRUE(inner) << "only phone-app packets expected";
            if (inner) out.emplace_back(inner->begin(), inner->end());
        }
        return out;
    }
    // The addresses are those of the request turned round. Comparing with a list of exactly one
    // frame also catches a second answer or a missing one.
    static std::vector<Bytes> answer(const Bytes& data) { return {frame(kApp, kBox, kIdUrl, data)}; }

    Sandbox sandbox_;
};

TEST_F(BrokerAddress, QueryAnswersTheCurrentAddress) {
    load(kBrokerIni);
    EXPECT_EQ(ask({}), answer(text("broker.example:1883")));
}

TEST_F(BrokerAddress, UnreadableBrokerSettingsAnswerTwo) {
    load("[IotCfg]\nMqttHost=broker.example\nMqttPort=1883\n");  // no keep-alive, user or password
    EXPECT_EQ(ask({}), answer({2, 0}));
    // This text would parse; it is refused because the stored settings are incomplete.
    EXPECT_EQ(ask(text("other.example:1883")), answer({2, 0}));
    EXPECT_EQ(setting("MqttHost"), "broker.example");
}

TEST_F(BrokerAddress, TheCurrentAddressChangesNothing) {
    load(kBrokerIni);
    // "broker.example:18" has 17 characters and equals the first 17 of the current 19, so it
    // counts as unchanged and port 18 is not stored.
    EXPECT_EQ(ask(text("broker.example:1883")), answer(text("broker.example:1883")));
    // The received text is compared with as many characters of the current one.
    EXPECT_EQ(ask(text("broker.example:18")), answer(text("broker.example:18")));
    EXPECT_EQ(setting("MqttHost"), "broker.example");
    EXPECT_EQ(setting("MqttPort"), "1883");
    // A real change overwrites the official pair too, so this value would reveal a write that left
    // the current host the same.
    EXPECT_EQ(setting("MqttOfficialHost"), "official.example");
}

TEST_F(BrokerAddress, TextsThatDoNotParseAreRefused) {
    load(kBrokerIni);
    // The text with the line break would add a line of its own to the ini file if it were stored.
    // The last one has 20 characters against the current 19, so the comparison with the current
    // address does not let it through.
    const std::vector<std::string> refused = {
        "other.example",              // no colon
        "oth*er.example:1883",        // '*' in the host
        "other.example:18830",        // a port of five digits
        std::string("other\0.example:1883", 19),
        std::string("other.example:1883\0", 19),
        "other.example\r\nMqttPort=1:1883",
        "broker.example:1883X",  // longer than the current text
    };
    for (const std::string& t : refused) EXPECT_EQ(ask(text(t)), answer({2, 0})) << t;
    // Comparing the whole file also catches an added line or a rewrite that the single keys would
    // not show.
    EXPECT_EQ(velora_test::read_file(platform::target_path("/iot/conf/iot.ini")), kBrokerIni);
}

// ---- the change ---------------------------------------------------------------------------------------

// In the child: frames for the BLE line are printed, so that the parent sees them and their order.
int print_ble(const void* d, int n) {
    printf("BLE-OUT ");
    // Two upper-case digits per byte without spaces, as the parent searches for the text that
    // hex_encode() gives.
    for (int i = 0; i < n; ++i) printf("%02X", static_cast<const uint8_t*>(d)[i]);
    printf("\n");
    // Output still buffered is lost when a process ends through _exit, and the parent needs this
    // line ahead of the restart message.
    fflush(stdout);
    return 1;
}

TEST(BrokerAddressChange, StoresBothBrokersAnswersAndRestarts) {
    Sandbox sandbox;
    sandbox.write("/iot/conf/iot.ini", kBrokerIni);
    const Bytes request = frame(kBox, kApp, kIdUrl, text("mqtt.new.example:2883"));

    // An accepted change ends the process, so it runs in a child. The parent judges it by exit
    // status, printed output and the ini file left in the sandbox.
    const velora_test::ChildResult child = velora_test::run_in_child([&] {
        // Static, so the table stays valid for as long as the registered pointer may be used.
        static const iot_dev_t table = [] {
            iot_dev_t t{};
            t.send_to_bluetooth = print_ble;
            return t;
        }();
        // A gtest assertion would be lost in the child; the distinct codes 3 and 4 tell the parent
        // how far it got.
        if (init_iotconfig() != 1) _exit(3);
        dev_opencpu_register(&table);
        set_iot_ble_proto_info(1);
        local_OpenCPU_frame(reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()));
        _exit(4);  // not reached: the change restarts the box
    });

    ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
    EXPECT_EQ(WEXITSTATUS(child.status), platform::kExitReboot) << child.output;

    // The answer, the received text, left on the line before the restart.
    const Bytes answer = frame(kApp, kBox, kIdUrl, text("mqtt.new.example:2883"));
    Bytes packet(answer.size() + kAppPacketOverhead);
    // The buffer starts with room for the largest overhead and is cut to the length actually
    // built.
    packet.resize(build_app_packet(answer, packet));
    const std::string packet_hex = hex_encode(packet);
    const size_t answered = child.output.find("BLE-OUT " + packet_hex);
    const size_t restarted = child.output.find("the service ends with status");
    // Both have to be found before their order means anything: npos is the largest value, so a
    // missing restart message would pass the comparison below.
    ASSERT_NE(answered, std::string::npos) << child.output;
    ASSERT_NE(restarted, std::string::npos) << child.output;
    EXPECT_LT(answered, restarted);

    // The child's settings in memory are gone with it; loading the file here shows that the change
    // was on disk before the restart.
    ASSERT_EQ(iniFileLoad(kSettingsPath), 1);
    EXPECT_EQ(setting("MqttHost"), "mqtt.new.example");
    EXPECT_EQ(setting("MqttPort"), "2883");
    EXPECT_EQ(setting("MqttOfficialHost"), "mqtt.new.example");
    EXPECT_EQ(setting("MqttOfficialPort"), "2883");
    // The rest of the broker settings stay.
    EXPECT_EQ(setting("MqttUserName"), "rider");
    EXPECT_EQ(setting("MqttUserPass"), "secret");
    EXPECT_EQ(setting("MqttTestHost"), "10.0.0.7");
    EXPECT_EQ(setting("MqttTestPort"), "1884");
}

}  // namespace
