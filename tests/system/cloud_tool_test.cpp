// velora-cloud against a real broker: watch decodes what a box publishes, and the request commands
// publish the records a box expects and print the box's answer.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/zirko_records.h"
#include "cloud_world.h"
#include "sandbox.h"
#include "world.h"

using namespace velora_test;

namespace {

int exit_code(std::optional<int> status) {
    if (!status) return -1000;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] == '{') out.push_back(nlohmann::json::parse(line, nullptr, false));
        at = end + 1;
    }
    return out;
}

class CloudTool : public ::testing::Test {
protected:
    Process::Options env() const {
        Process::Options o;
        o.env = {{"VELORA_BROKER", "127.0.0.1:" + std::to_string(broker_.port())},
                 {"VELORA_USER", broker_.user()},
                 {"VELORA_PASS", broker_.pass()}};
        return o;
    }
    std::vector<std::string> tool(std::vector<std::string> args) const {
        args.insert(args.begin(), build_file("velora-cloud"));
        return args;
    }
    // A box that sees one request: mosquitto_sub printing the topic and the payload.
    Process box_listener(TopicKind kind) const {
        return Process({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-u", broker_.user(),
                        "-P", broker_.pass(), "-v", "-C", "1", "-t", make_topic(kind, kTestImei, "+")});
    }

    Sandbox sb_;
    CloudBroker broker_{sb_.root() + "/broker"};
};

}  // namespace

TEST_F(CloudTool, WatchPrintsEveryRecordAsOneJsonLine) {
    ASSERT_TRUE(broker_.ready());
    Process watch(tool({"watch", "--device", kTestImei, "--count", "6", "--seconds", "30"}), env());
    ASSERT_TRUE(watch.wait_for("watching", 10s)) << watch.output();
    ASSERT_TRUE(broker_.wait_log(std::string(" 0 zq/ebike/devices/") + kTestImei + "/#", 5s));

    tidy_record_t fix;
    fix.has_fix = true;
    fix.utc = 1700000000;
    fix.position = {22543210, 113912345, 35, 160};
    fix.odo = 1234;
    fix.soc = {80, 0xFF, 0xFF};
    tidy_record_t cell;
    cell.has_fix = false;
    cell.utc = 1700000060;
    cell.cell = {460, 0xFFFFFFFF, 0x1A2B, 0};
    std::array<uint8_t, kTidyRecordSize> rec{};
    pack_tidy_record(fix, rec);
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::TIDY_DATA, kTestImei), record_to_hex(rec)));
    pack_tidy_record(cell, rec);
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::TIDY_DATA, kTestImei), record_to_hex(rec)));
    std::array<uint8_t, kEventRecordSize> evt{};
    pack_event_record({1, 1700000100, 8, 2, 1}, evt.data());
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::EVT_DATA, kTestImei), record_to_hex(evt)));
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::CMD_RESPONSE, kTestImei, "abc123"), "010305037856341205EA0302000100"));
    // The echo's answer is the request body again, not a result: 01 02 is not result 513.
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::CMD_RESPONSE, kTestImei, "e1"), "010305037856341205E90302000102"));
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::BATTERY_DATA, kTestImei), "0100"));  // too short

    EXPECT_EQ(exit_code(watch.wait_exit(10s)), 0) << watch.output();
    const auto lines = json_lines(watch.output());
    ASSERT_EQ(lines.size(), 6u) << watch.output();
    for (const auto& j : lines) ASSERT_FALSE(j.is_discarded()) << watch.output();

    EXPECT_EQ(lines[0]["record"], "tidy_data");
    EXPECT_EQ(lines[0]["device"], kTestImei);
    EXPECT_EQ(lines[0]["layout"], "gnss");
    EXPECT_DOUBLE_EQ(lines[0]["latitude"].get<double>(), 22.54321);
    EXPECT_DOUBLE_EQ(lines[0]["longitude"].get<double>(), 113.912345);
    EXPECT_EQ(lines[0]["odometer"], 1234);
    EXPECT_EQ(lines[0]["time"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(lines[1]["layout"], "cell");
    EXPECT_EQ(lines[1]["cell"]["mcc"], 460);
    EXPECT_EQ(lines[1]["cell"]["cell_id"], 0xFFFFFFFFu);
    EXPECT_EQ(lines[1]["cell"]["tac"], 0x1A2B);
    EXPECT_EQ(lines[2]["record"], "event");
    EXPECT_EQ(lines[2]["event"], "motor_lock_state");
    EXPECT_EQ(lines[2]["value"], 1);
    EXPECT_EQ(lines[3]["record"], "cmd_response");
    EXPECT_EQ(lines[3]["id"], "abc123");
    EXPECT_EQ(lines[3]["request_serial"], 0x12345678);
    EXPECT_EQ(lines[3]["cmd_id"], 1002);
    EXPECT_EQ(lines[3]["result"], 1);
    EXPECT_EQ(lines[4]["record"], "cmd_response");
    EXPECT_EQ(lines[4]["cmd_id"], 1001);
    EXPECT_EQ(lines[4]["body"], "0102");
    EXPECT_FALSE(lines[4].contains("result")) << lines[4];
    EXPECT_EQ(lines[5]["record"], "undecodable");
    EXPECT_EQ(lines[5]["payload"], "0100");
}

TEST_F(CloudTool, CmdPublishesTheRequestAndPrintsTheMatchingResponse) {
    ASSERT_TRUE(broker_.ready());
    Process box = box_listener(TopicKind::CMD_REQUEST);
    ASSERT_TRUE(broker_.wait_log("cmd/request/+", 5s));
    Process cmd(tool({"cmd", "--device", kTestImei, "1003", "--body", "3c00", "--serial", "305419896", "--id", "r42"}), env());

    const std::string request_topic = make_topic(TopicKind::CMD_REQUEST, kTestImei, "r42");
    // IoTVersion 1, the serial, target 0, CmdId 1003, two body bytes.
    ASSERT_TRUE(box.wait_for(request_topic + " 01000000785634120" "0EB0302003C00", 10s)) << box.output();
    // An answer to another request first: not the one the tool waits for.
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::CMD_RESPONSE, kTestImei, "other"), "01030503000000000" "0EB0302000000"));
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::CMD_RESPONSE, kTestImei, "r42"), "010305037856341200EB0302000100"));

    EXPECT_EQ(exit_code(cmd.wait_exit(10s)), 0) << cmd.output();
    const auto lines = json_lines(cmd.output());
    ASSERT_EQ(lines.size(), 1u) << cmd.output();
    EXPECT_EQ(lines[0]["id"], "r42");
    EXPECT_EQ(lines[0]["cmd_id"], 1003);
    EXPECT_EQ(lines[0]["result"], 1);
    EXPECT_EQ(cmd.output().find(broker_.pass()), std::string::npos);
}

TEST_F(CloudTool, OtaSendsTheUrlReversedWithTheModelByte) {
    ASSERT_TRUE(broker_.ready());
    Process box = box_listener(TopicKind::OTA_REQUEST);
    ASSERT_TRUE(broker_.wait_log("ota/request/+", 5s));
    Process ota(tool({"ota", "--device", kTestImei, "--target", "motor", "--url", "http://h:8080/m.hex", "--model", "1",
                      "--serial", "1", "--id", "u1", "--timeout", "10"}),
                env());
    const std::string url_reversed_hex = record_to_hex(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>("xeh.m/0808:h//:ptth"), 19));
    ASSERT_TRUE(box.wait_for(make_topic(TopicKind::OTA_REQUEST, kTestImei, "u1") + " 0100000001000000" "01" "1300" +
                                 url_reversed_hex + "01",
                             10s))
        << box.output();
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::OTA_RESPONSE, kTestImei, "u1"), "0103050301000000010000"));
    EXPECT_EQ(exit_code(ota.wait_exit(10s)), 0) << ota.output();
    const auto lines = json_lines(ota.output());
    ASSERT_EQ(lines.size(), 1u) << ota.output();
    EXPECT_EQ(lines[0]["record"], "ota_response");
    EXPECT_EQ(lines[0]["target_name"], "motor");
    EXPECT_EQ(lines[0]["success"], false);
}

TEST_F(CloudTool, TimeOutsAndBadArgumentsFailClearly) {
    ASSERT_TRUE(broker_.ready());
    struct Row {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Row rows[] = {
        {{"extra", "--device", kTestImei, "--timeout", "1"}, 3, "no answer on zq/ebike/devices/"},
        {{"cmd", "--device", kTestImei, "1003", "--body", "3C0"}, -1, "--body is not an even number of hex digits"},
        {{"cmd", "--device", kTestImei, "70000"}, -1, "cmd_id"},
        {{"cmd", "1003"}, -1, "--device is required"},
        {{"ota", "--device", kTestImei, "--target", "9", "--url", "http://h/x"}, -1, "unknown OTA target: 9"},
        {{"ota", "--device", kTestImei, "--target", "box", "--url", "http://h/x", "--model", "1"}, 64,
         "--model applies to the motor and display targets only"},
        {{"battery", "--device", kTestImei, "--id", std::string(32, 'i')}, -1, "a request id has 1 to 31 characters"},
        {{"extra", "--device", kTestImei, "--pass", "not-the-password"}, 69, "not authorised"},
        {{"--broker", "localhost", "extra", "--device", kTestImei}, 69, "is not host:port"},
    };
    for (const auto& row : rows) {
        Completed done = run_program(tool(row.args), env(), 20s);
        const int code = WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1000;
        if (row.code >= 0) {
            EXPECT_EQ(code, row.code) << done.output;
        } else {
            EXPECT_NE(code, 0) << done.output;
        }
        EXPECT_NE(done.output.find(row.says), std::string::npos) << done.output;
        EXPECT_EQ(done.output.find(broker_.pass()), std::string::npos) << done.output;
        EXPECT_EQ(done.output.find("not-the-password"), std::string::npos) << done.output;
    }
}
