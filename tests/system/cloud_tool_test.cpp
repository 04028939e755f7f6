// velora-cloud against a real broker: watch decodes what a box publishes, and the request commands
// publish the records a box expects and print the box's answer.
#include <signal.h>
#include <sys/wait.h>

#include <memory>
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

// Gives one number for three outcomes: the exit status of a normal end, the negated signal number
// when a signal killed the tool (SIGINT gives -2), and -1000 when there is no status to read. The
// last two can never equal a real exit status, which is 0 to 255.
int exit_code(std::optional<int> status) {
    if (!status) return -1000;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

// Picks the JSON records out of mixed output: only lines starting with '{' count, so the tool's
// own messages are skipped. A last line without a newline is taken too.
std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // With exceptions off, a malformed line becomes a discarded value instead of throwing. It
        // is still added, so it counts in the size and a test can report it.
        if (!line.empty() && line[0] == '{') out.push_back(nlohmann::json::parse(line, nullptr, false));
        at = end + 1;
    }
    return out;
}

class CloudTool : public ::testing::Test {
protected:
    // Settings for the tool under test. The broker address has to stay the first entry, because
    // the test without a broker overwrites it by index.
    Process::Options env() const {
        Process::Options o;
        o.env = {{"VELORA_BROKER", "127.0.0.1:" + std::to_string(broker_.port())},
                 {"VELORA_USER", broker_.user()},
                 {"VELORA_PASS", broker_.pass()}};
        return o;
    }
    // Takes the arguments by value so that the program path can be put in front without changing
    // the caller's list.
    std::vector<std::string> tool(std::vector<std::string> args) const {
        args.insert(args.begin(), build_file("velora-cloud"));
        return args;
    }
    // A box that sees one request: mosquitto_sub printing the topic and the payload.
    Process box_listener(TopicKind kind) const {
        // -C 1 ends the listener after its first message, -v prints "topic payload" on one line,
        // and the + accepts any request id. Tests wait for the broker to see this subscription
        // before they start the tool, or the request could go by unseen.
        return Process({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-u", broker_.user(),
                        "-P", broker_.pass(), "-v", "-C", "1", "-t", make_topic(kind, kTestImei, "+")});
    }

    // Declared before the broker, whose directory lies under this root: members are built in this
    // order and destroyed in reverse, so the sandbox outlives the broker.
    Sandbox sb_;
    CloudBroker broker_{sb_.root() + "/broker"};
};

}  // namespace

// Publishes six messages of different kinds and then compares the output by position, so the order
// of the publish calls is the order of the indexes checked below.
TEST_F(CloudTool, WatchPrintsEveryRecordAsOneJsonLine) {
    ASSERT_TRUE(broker_.ready());
    // The count equals the number of messages published below, the undecodable one included.
    // Adding a message means raising it, along with the expected number of lines.
    Process watch(tool({"watch", "--device", kTestImei, "--count", "6", "--seconds", "30"}), env());
    ASSERT_TRUE(watch.wait_for("watching", 10s)) << watch.output();
    // The tool's own "watching" line is not enough here. The broker must have the subscription too
    // before anything is published.
    ASSERT_TRUE(broker_.wait_subscribed(std::string("zq/ebike/devices/") + kTestImei + "/#", 5s));

    tidy_record_t fix;
    fix.has_fix = true;
    fix.utc = 1700000000;
    // Latitude and longitude are in millionths of a degree: 22543210 is printed as 22.54321.
    fix.position = {22543210, 113912345, 35, 160};
    fix.odo = 1234;
    fix.soc = {80, 0xFF, 0xFF};
    tidy_record_t cell;
    cell.has_fix = false;
    cell.utc = 1700000060;
    // A cell id with all 32 bits set shows that the value is printed unsigned, as 4294967295 and
    // not as -1.
    cell.cell = {460, 0xFFFFFFFF, 0x1A2B, 0};
    std::array<uint8_t, kTidyRecordSize> rec{};
    pack_tidy_record(fix, rec);
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::TIDY_DATA, kTestImei), record_to_hex(rec)));
    pack_tidy_record(cell, rec);
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::TIDY_DATA, kTestImei), record_to_hex(rec)));
    std::array<uint8_t, kEventRecordSize> evt{};
    pack_event_record({1, 1700000100, 8, 2, 1}, evt.data());
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::EVT_DATA, kTestImei), record_to_hex(evt)));
    // Multi-byte fields are little-endian: 78563412 is serial 0x12345678, EA03 is command 0x03EA =
    // 1002, 0200 is a body of two bytes, and the body 0100 is result 1.
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::CMD_RESPONSE, kTestImei, "abc123"), "010305037856341205EA0302000100"));
    // The echo's answer is the request body again, not a result: 01 02 is not result 513.
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::CMD_RESPONSE, kTestImei, "e1"), "010305037856341205E90302000102"));
    // It still yields an output line, with the payload kept as text, and so completes the count of
    // six.
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::BATTERY_DATA, kTestImei), "0100"));  // too short

    // This wait is shorter than the 30 s given to --seconds, so the tool is expected to end
    // because it reached its count.
    EXPECT_EQ(exit_code(watch.wait_exit(10s)), 0) << watch.output();
    const auto lines = json_lines(watch.output());
    ASSERT_EQ(lines.size(), 6u) << watch.output();
    // Malformed lines are ruled out before any field is read, since a discarded value has no
    // members to look up.
    for (const auto& j : lines) ASSERT_FALSE(j.is_discarded()) << watch.output();

    EXPECT_EQ(lines[0]["record"], "tidy_data");
    EXPECT_EQ(lines[0]["device"], kTestImei);
    EXPECT_EQ(lines[0]["layout"], "gnss");
    EXPECT_DOUBLE_EQ(lines[0]["latitude"].get<double>(), 22.54321);
    EXPECT_DOUBLE_EQ(lines[0]["longitude"].get<double>(), 113.912345);
    EXPECT_EQ(lines[0]["odometer_m"], 1234);
    // 1700000000 seconds since 1970 in UTC, so the result does not depend on the machine's time
    // zone.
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
    // Asked with contains, because looking up an absent key with [] on a const json object is
    // undefined in this library.
    EXPECT_FALSE(lines[4].contains("result")) << lines[4];
    EXPECT_EQ(lines[5]["record"], "undecodable");
    EXPECT_EQ(lines[5]["payload"], "0100");
}

// Plays the box by hand: a listener captures the request, then the test publishes two answers
// under different ids and checks that the tool ends with the second.
TEST_F(CloudTool, CmdPublishesTheRequestAndPrintsTheMatchingResponse) {
    ASSERT_TRUE(broker_.ready());
    Process box = box_listener(TopicKind::CMD_REQUEST);
    ASSERT_TRUE(broker_.wait_subscribed(make_topic(TopicKind::CMD_REQUEST, kTestImei, "+"), 5s));
    // 305419896 is 0x12345678, a serial whose four bytes all differ, so a wrong byte order would
    // show in the payload. The body is given in lower case and expected in upper case on the wire.
    Process cmd(tool({"cmd", "--device", kTestImei, "1003", "--body", "3c00", "--serial", "305419896", "--id", "r42"}), env());

    const std::string request_topic = make_topic(TopicKind::CMD_REQUEST, kTestImei, "r42");
    // IoTVersion 1, the serial, target 0, CmdId 1003, two body bytes.
    ASSERT_TRUE(box.wait_for(request_topic + " 01000000785634120" "0EB0302003C00", 10s)) << box.output();
    // An answer to another request first: not the one the tool waits for.
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::CMD_RESPONSE, kTestImei, "other"), "01030503000000000" "0EB0302000000"));
    // Same command, but with the id and serial of the request. Its body 0100 is result 1, which
    // makes the exit code 0.
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::CMD_RESPONSE, kTestImei, "r42"), "010305037856341200EB0302000100"));

    EXPECT_EQ(exit_code(cmd.wait_exit(10s)), 0) << cmd.output();
    const auto lines = json_lines(cmd.output());
    // Exactly one line: the answer to the other request must not be printed either.
    ASSERT_EQ(lines.size(), 1u) << cmd.output();
    EXPECT_EQ(lines[0]["id"], "r42");
    EXPECT_EQ(lines[0]["cmd_id"], 1003);
    EXPECT_EQ(lines[0]["result"], 1);
    // The password reaches the tool through its environment and must not turn up in what it
    // prints.
    EXPECT_EQ(cmd.output().find(broker_.pass()), std::string::npos);
}

// Checks the update request byte by byte, then answers with a failure, which must still be printed
// as a record although the exit code is not 0.
TEST_F(CloudTool, OtaSendsTheUrlReversedWithTheModelByte) {
    ASSERT_TRUE(broker_.ready());
    Process box = box_listener(TopicKind::OTA_REQUEST);
    ASSERT_TRUE(broker_.wait_subscribed(make_topic(TopicKind::OTA_REQUEST, kTestImei, "+"), 5s));
    Process ota(tool({"ota", "--device", kTestImei, "--target", "motor", "--url", "http://h:8080/m.hex", "--model", "1",
                      "--serial", "1", "--id", "u1", "--timeout", "10"}),
                env());
    const std::string url_reversed_hex = record_to_hex(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>("xeh.m/0808:h//:ptth"), 19));
    ASSERT_TRUE(box.wait_for(make_topic(TopicKind::OTA_REQUEST, kTestImei, "u1") + " 0100000001000000" "01" "1300" +
                                 url_reversed_hex + "01",
                             10s))
        << box.output();
    // Serial 1 (01000000), target 1 (the motor), and closing zero bytes that the tool reports as
    // success false.
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::OTA_RESPONSE, kTestImei, "u1"), "0103050301000000010000"));
    EXPECT_EQ(exit_code(ota.wait_exit(10s)), 2) << "an update that failed is no success: " << ota.output();
    const auto lines = json_lines(ota.output());
    ASSERT_EQ(lines.size(), 1u) << ota.output();
    EXPECT_EQ(lines[0]["record"], "ota_response");
    EXPECT_EQ(lines[0]["target_name"], "motor");
    EXPECT_EQ(lines[0]["success"], false);
}

// Runs the tool once per row, with no box answering, and checks the exit code, a piece of the
// message and that no password is shown.
TEST_F(CloudTool, TimeOutsAndBadArgumentsFailClearly) {
    ASSERT_TRUE(broker_.ready());
    struct Row {
        std::vector<std::string> args;
        // A value of 0 or more must match exactly; -1 stands for any code other than 0.
        int code;
        const char* says;
    };
    // The limits are tested from just outside: 3C0 has three hex digits, 70000 does not fit the
    // two bytes of a command id (at most 65535), and the request id has 32 characters where 31 are
    // allowed. The --pass and --broker rows also show that an option wins over the working
    // settings in the environment.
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
        // Neither password may be echoed, whether it came from the environment or, as in the
        // --pass row, from the command line.
        EXPECT_EQ(done.output.find(broker_.pass()), std::string::npos) << done.output;
        EXPECT_EQ(done.output.find("not-the-password"), std::string::npos) << done.output;
    }
}

// The same two records through every output: readable JSON (units in the names, the never-received
// values null, the status bits named), --raw (as the box sends them), CSV and GeoJSON.
TEST_F(CloudTool, WatchPrintsReadableRawCsvAndGeoJson) {
    ASSERT_TRUE(broker_.ready());
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--raw"}, {"--format", "csv"}, {"--format", "geojson"}};
    // Held by pointer, so that a growing vector moves only the pointers and not the running
    // processes.
    std::vector<std::unique_ptr<Process>> watches;
    for (const auto& mode : modes) {
        std::vector<std::string> args = {"watch", "--device", kTestImei, "--count", "2", "--seconds", "30"};
        args.insert(args.end(), mode.begin(), mode.end());
        watches.push_back(std::make_unique<Process>(tool(args), env()));
    }
    // Waits for as many subscriptions as there are watchers. One that joined late would miss the
    // first record and never reach its count of 2.
    ASSERT_TRUE(broker_.wait_subscribed(std::string("zq/ebike/devices/") + kTestImei + "/#", 10s, modes.size()));

    // The bike off: odometer and range never received, one pack, status bits on+locked+light, low power.
    tidy_record_t off;
    off.has_fix = true;
    off.utc = 1700000000;
    off.position = {48117300, 11516700, 520, 160};
    off.odo = 0xFFFFFFFF;
    off.odorange = 0xFFFF;
    off.iot_battery_pack_voltage = 12000;
    // Gives 0x4B, the number --raw prints. The readable output splits the same byte into named
    // fields.
    off.status1 = 0x0B | 0x40;
    off.status2 = 0x02;
    off.soc = {80, 0xFF, 0xFF};
    // The second record differs only where the checks need it: 10 s later, 1000 millionths of a
    // degree further north (48.117300 becomes 48.118300), and with a real odometer and range.
    tidy_record_t on = off;
    on.utc += 10;
    on.position.latitude += 1000;
    on.odo = 4200;
    on.odorange = 55;
    std::array<uint8_t, kTidyRecordSize> rec{};
    for (const tidy_record_t* r : {&off, &on}) {
        pack_tidy_record(*r, rec);
        ASSERT_TRUE(broker_.publish(make_topic(TopicKind::TIDY_DATA, kTestImei), record_to_hex(rec)));
    }
    std::vector<std::string> outs;
    for (auto& w : watches) {
        EXPECT_EQ(exit_code(w->wait_exit(10s)), 0) << w->output();
        outs.push_back(w->output());
    }

    const auto readable = json_lines(outs[0]);
    ASSERT_EQ(readable.size(), 2u) << outs[0];
    EXPECT_TRUE(readable[0]["odometer_m"].is_null()) << readable[0];
    EXPECT_TRUE(readable[0]["range_km"].is_null()) << readable[0];
    EXPECT_EQ(readable[1]["odometer_m"], 4200);
    EXPECT_EQ(readable[1]["range_km"], 55);
    // The name without a unit belongs to --raw. The readable form must use odometer_m alone.
    EXPECT_FALSE(readable[0].contains("odometer")) << readable[0];
    EXPECT_EQ(readable[0]["battery_soc"], nlohmann::json::array({80, nullptr, nullptr}));
    const nlohmann::json status = readable[0]["status"];
    EXPECT_EQ(status["bike_on"], true);
    EXPECT_EQ(status["motor_locked"], true);
    EXPECT_EQ(status["light_on"], true);
    EXPECT_EQ(status["backup_battery_charging"], false);
    // A number and not true: the library does not treat 1 and true as equal, so this also fixes
    // the field's type.
    EXPECT_EQ(status["main_battery_charging"], 1);
    EXPECT_EQ(status["anti_theft"], false);
    EXPECT_EQ(status["low_power"], true);

    const auto raw = json_lines(outs[1]);
    ASSERT_EQ(raw.size(), 2u) << outs[1];
    // In raw form the never-received markers stay plain numbers: 4294967295 here, and 65535 for
    // the range.
    EXPECT_EQ(raw[0]["odometer"], 0xFFFFFFFFu);
    EXPECT_EQ(raw[0]["range"], 0xFFFF);
    EXPECT_EQ(raw[0]["bike_status1"], 0x4B);
    EXPECT_EQ(raw[0]["battery_soc"], nlohmann::json::array({80, 255, 255}));

    // CSV: one header (the two records have the same columns), then a row each.
    std::vector<std::string> rows;
    for (size_t at = 0, end; at < outs[2].size(); at = end + 1) {
        end = outs[2].find('\n', at);
        if (end == std::string::npos) end = outs[2].size();
        const std::string line = outs[2].substr(at, end - at);
        // The captured output also holds the tool's own messages, which start with its name.
        // Everything else that is not empty counts as CSV.
        if (!line.empty() && !line.starts_with("velora-cloud:")) rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), 3u) << outs[2];
    EXPECT_TRUE(rows[0].starts_with("topic,device,record,utc,time,layout,latitude,longitude")) << rows[0];
    EXPECT_NE(rows[0].find(",odometer_m,range_km,"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(",status.bike_on,"), std::string::npos) << rows[0];
    // The position text contains a comma, so the field has to be quoted or the columns after it
    // would shift.
    EXPECT_NE(rows[1].find(",\"48.117300 N, 11.516700 E\","), std::string::npos) << rows[1];
    // The two values stand next to each other in the same order as odometer_m and range_km in the
    // header.
    EXPECT_NE(rows[2].find(",4200,55,"), std::string::npos) << rows[2];

    // GeoJSON: the track (longitude first) and a point per fix.
    const auto geo = json_lines(outs[3]);
    // The whole collection is a single line, unlike the JSON modes with a line per record.
    ASSERT_EQ(geo.size(), 1u) << outs[3];
    EXPECT_EQ(geo[0]["type"], "FeatureCollection");
    // One track and two points. The track comes first, so index 2 is the point of the second fix,
    // the one with odometer 4200.
    ASSERT_EQ(geo[0]["features"].size(), 3u) << geo[0];
    const nlohmann::json track = geo[0]["features"][0]["geometry"];
    EXPECT_EQ(track["type"], "LineString");
    ASSERT_EQ(track["coordinates"].size(), 2u) << track;
    EXPECT_DOUBLE_EQ(track["coordinates"][0][0].get<double>(), 11.5167);
    // Second fix, second number: the latitude 48118300 in millionths of a degree.
    EXPECT_DOUBLE_EQ(track["coordinates"][1][1].get<double>(), 48.1183);
    EXPECT_EQ(geo[0]["features"][2]["properties"]["odometer_m"], 4200);
}

// A refused command and a failed update have their own exit code; a time-out says whether the box
// published anything at all meanwhile (a silent box or a wrong IMEI) or only did not answer.
TEST_F(CloudTool, ExitCodesTellRefusedFromSilentFromDone) {
    ASSERT_TRUE(broker_.ready());
    struct Row {
        std::vector<std::string> args;
        // Read only when there is an answer; the rows without one put NONE here.
        TopicKind answer_kind;
        const char* answer;  // nullptr: no answer
        bool box_talks;      // a tidy record comes while the tool waits
        int code;
        const char* says;
    };
    // The first two rows differ only in the body: 0100 is result 1 and gives exit code 0, while
    // 0000 is result 0 and gives 2. The echo row also answers 0000, but for command 1001 (E903)
    // that is an echoed body and not a result, so the code is 0.
    const Row rows[] = {
        {{"cmd", "lock", "on"}, TopicKind::CMD_RESPONSE, "010305030100000000020002000100", false, 0, "\"result\":1"},
        {{"cmd", "lock", "on"}, TopicKind::CMD_RESPONSE, "010305030100000000020002000000", false, 2, "refused or failed"},
        {{"cmd", "echo", "0102"}, TopicKind::CMD_RESPONSE, "010305030100000000E90302000000", false, 0, "\"body\":\"0000\""},
        {{"ota", "--target", "gd32", "--url", "http://h/x.hex"}, TopicKind::OTA_RESPONSE, "0103050301000000080000", false, 2,
         "\"success\":false"},
        {{"extra", "--timeout", "3"}, TopicKind::NONE, nullptr, false, 3, "no record at all from IMEI"},
        {{"extra", "--timeout", "3"}, TopicKind::NONE, nullptr, true, 3, "is online (1 record seen meanwhile, the last tidy_data)"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        // The shared options go right after the subcommand, which is the first word of each row,
        // so words such as "lock on" keep their order behind them.
        args.insert(args.begin() + 1, {"--device", kTestImei, "--id", "x1"});
        Process t(tool(args), env());
        // Nothing is published until the request is out. That way the answer follows the request,
        // and the tidy record falls into the time the tool spends waiting.
        ASSERT_TRUE(t.wait_for("velora-cloud: sent", 10s)) << t.output();
        if (row.answer) ASSERT_TRUE(broker_.publish(make_topic(row.answer_kind, kTestImei, "x1"), row.answer));
        if (row.box_talks) {
            std::array<uint8_t, kTidyRecordSize> rec{};
            // A default record is enough, as the tool only has to notice that the box sent
            // something. Each row starts a new process, so the message must say exactly 1 record.
            pack_tidy_record(tidy_record_t{}, rec);
            ASSERT_TRUE(broker_.publish(make_topic(TopicKind::TIDY_DATA, kTestImei), record_to_hex(rec)));
        }
        EXPECT_EQ(exit_code(t.wait_exit(15s)), row.code) << t.output();
        EXPECT_NE(t.output().find(row.says), std::string::npos) << t.output();
    }
    // No broker: where the demo keeps its settings.
    Process::Options nobody = env();
    // Entry 0 is VELORA_BROKER in the list env() builds. The port is one where no broker is
    // expected to listen.
    nobody.env[0].second = "127.0.0.1:1";
    const Completed done = run_program(tool({"extra", "--device", kTestImei}), nobody, 20s);
    EXPECT_EQ(WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1, 69) << done.output;
    EXPECT_NE(done.output.find(". <sandbox>/cloud.env"), std::string::npos) << done.output;
    // --help lists every exit code and the default time-outs.
    const Completed help = run_program(tool({"--help"}), env(), 10s);
    // The spaces are part of the expected text, so changing the layout of the help output fails
    // here as well.
    for (const char* text : {"  2   answered, and refused", "  3   no answer", "  64  usage", "  69  no broker", "cmd 90 s",
                             "battery 300 s", "ota 900 s"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text << "\n" << help.output;
}

// A model by its name goes out as its byte; Ctrl-C while the box works on an update says that the box
// carries on and how to see its answer.
TEST_F(CloudTool, OtaTakesModelNamesAndCtrlCSaysTheBoxCarriesOn) {
    ASSERT_TRUE(broker_.ready());
    Process box = box_listener(TopicKind::OTA_REQUEST);
    ASSERT_TRUE(broker_.wait_subscribed(make_topic(TopicKind::OTA_REQUEST, kTestImei, "+"), 5s));
    Process ota(tool({"ota", "--device", kTestImei, "--target", "display", "--url", "http://h/d.hex", "--model", "HX52",
                      "--id", "u2", "--serial", "1"}),
                env());
    // Target 3, then the URL reversed and the model byte 3 (HX52).
    ASSERT_TRUE(box.wait_for(make_topic(TopicKind::OTA_REQUEST, kTestImei, "u2") + " 0100000001000000" "03", 10s))
        << box.output();
    // The model byte closes the payload and mosquitto_sub ends the line after it, so the newline
    // ties this 03 to the end. The target byte is also 03 but has more bytes behind it.
    EXPECT_TRUE(box.wait_for("03\n", 2s)) << box.output();
    ASSERT_TRUE(ota.wait_for("velora-cloud: sent", 5s)) << ota.output();
    // Sent only after the tool reported the request as sent, because the message about the box
    // carrying on applies from then on.
    ota.signal(SIGINT);
    // 130, returned by the tool itself. Had the signal simply killed it, exit_code would give -2.
    EXPECT_EQ(exit_code(ota.wait_exit(10s)), 128 + SIGINT) << ota.output();
    EXPECT_NE(ota.output().find("the box carries on with the update"), std::string::npos) << ota.output();
    EXPECT_NE(ota.output().find(std::string("velora-cloud watch --device ") + kTestImei), std::string::npos) << ota.output();
    EXPECT_NE(ota.output().find("\"id\":\"u2\""), std::string::npos) << ota.output();

    for (const char* wrong : {"rm72", "hx99"}) {
        const Completed done = run_program(
            tool({"ota", "--device", kTestImei, "--target", "display", "--url", "http://h/d.hex", "--model", wrong}), env());
        // The broker is up and the other arguments match the accepted call above, so code 64 comes
        // from the model name.
        EXPECT_EQ(WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1, 64) << done.output;
        EXPECT_NE(done.output.find("--model"), std::string::npos) << done.output;
    }
}

// Two boxes on one broker: watch without --device follows both, each line naming its box; fleet
// prints one summary a box from what the boxes sent (the link, batteries and position of the tidy
// and battery records, the versions of an extra-data answer), leaves out the cloud's own requests,
// and with --ask-versions asks each box it hears for its versions once.
TEST_F(CloudTool, WatchFollowsEveryBoxAndFleetSumsThemUp) {
    ASSERT_TRUE(broker_.ready());
    constexpr const char* kOther = "861234567890999";
    constexpr const char* kRequestOnly = "861234567890555";
    // No --count here, so the watcher runs its full 5 s and everything below has to be published
    // within that time. The two fleet runs have 6 s.
    Process watch(tool({"watch", "--seconds", "5"}), env());
    Process fleet_json(tool({"fleet", "--seconds", "6", "--json"}), env());
    Process fleet_text(tool({"fleet", "--seconds", "6", "--ask-versions"}), env());
    // Listens on the first box's request topics only and stops after one message.
    Process asked = box_listener(TopicKind::EXTRA_DATA_REQUEST);
    ASSERT_TRUE(watch.wait_for("watching", 10s)) << watch.output();
    ASSERT_TRUE(fleet_json.wait_for("listening", 10s)) << fleet_json.output();
    ASSERT_TRUE(fleet_text.wait_for("listening", 10s)) << fleet_text.output();
    // Makes sure the listener is subscribed before the first record is published, since that
    // record is what makes the fleet run ask for versions.
    ASSERT_TRUE(broker_.wait_log("extra_data/request/+", 5s));

    tidy_record_t fix;
    fix.has_fix = true;
    fix.utc = 1700000000;
    fix.position = {22543210, 113912345, 35, 160};
    fix.csq = 23;
    fix.network_standard = 3;
    fix.iot_battery_pack_voltage = 3950;
    fix.soc = {80, 0xFF, 0xFF};
    tidy_record_t cell;
    cell.has_fix = false;
    cell.utc = 1700000060;
    cell.cell = {460, 0x1234567, 0x1A2B, 1};
    // Expected back as null in JSON and as "-" in the text, not as a signal value of 99.
    cell.csq = 99;
    cell.network_standard = 2;
    cell.soc = {55, 40, 0xFF};
    std::array<uint8_t, kTidyRecordSize> rec{};
    pack_tidy_record(fix, rec);
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::TIDY_DATA, kTestImei), record_to_hex(rec)));
    pack_tidy_record(cell, rec);
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::TIDY_DATA, kOther), record_to_hex(rec)));
    // Only a request is ever published for this IMEI, so it must not appear as a third box.
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::CMD_REQUEST, kRequestOnly, "r1"), "01000000010000000000E9030000"));
    extra_response_t extra;
    extra.gd32_version = {1, 2, 3, 4};
    extra.ble_version = {5, 6, 7, 8};
    std::array<uint8_t, kExtraResponseSize> ex{};
    // The packed size is checked first, because the whole array is published afterwards.
    ASSERT_EQ(pack_extra_response(extra, ex), kExtraResponseSize);
    ASSERT_TRUE(broker_.publish(make_topic(TopicKind::EXTRA_DATA_RESPONSE, kTestImei, "x1"), record_to_hex(ex)));

    // The watcher: both boxes' records, in the order they spoke, each naming its box.
    EXPECT_EQ(exit_code(watch.wait_exit(15s)), 0) << watch.output();
    std::vector<std::string> tidy_from;
    // The watcher prints other kinds of record as well, so only the tidy ones are compared, one
    // per box and in publishing order.
    for (const auto& j : json_lines(watch.output()))
        if (j["record"] == "tidy_data") tidy_from.push_back(j["device"].get<std::string>());
    EXPECT_EQ(tidy_from, (std::vector<std::string>{kTestImei, kOther})) << watch.output();

    // Asked once for its versions: the first box heard, on its own request topic.
    ASSERT_TRUE(asked.wait_for(std::string(kTopicRoot) + kTestImei + "/extra_data/request/", 10s)) << asked.output();

    EXPECT_EQ(exit_code(fleet_json.wait_exit(15s)), 0) << fleet_json.output();
    const auto boxes = json_lines(fleet_json.output());
    ASSERT_EQ(boxes.size(), 2u) << fleet_json.output();
    const nlohmann::json& a = boxes[0];
    const nlohmann::json& b = boxes[1];
    EXPECT_EQ(a["device"], kTestImei);
    // The tidy record and the versions answer. The versions request that the other fleet run sends
    // to this box is not counted.
    EXPECT_EQ(a["records"], 2);
    // Measured from when the record arrived. Measured from its own time, 1700000000, it would be
    // far above 10.
    EXPECT_LE(a["ago_s"].get<int>(), 10);
    EXPECT_EQ(a["link"]["network"], "lte");
    EXPECT_EQ(a["link"]["csq"], 23);
    EXPECT_EQ(a["battery"]["soc"], nlohmann::json::parse("[80,null,null]"));
    EXPECT_EQ(a["battery"]["pack_voltage_mv"], 3950);
    EXPECT_DOUBLE_EQ(a["position"]["latitude"].get<double>(), 22.54321);
    EXPECT_DOUBLE_EQ(a["position"]["longitude"].get<double>(), 113.912345);
    EXPECT_EQ(a["firmware"]["gd32"], "01020304");
    EXPECT_EQ(a["firmware"]["ble"], "05060708");
    EXPECT_EQ(b["device"], kOther);
    EXPECT_EQ(b["link"]["network"], "3g");
    EXPECT_TRUE(b["link"]["csq"].is_null()) << b;
    EXPECT_EQ(b["battery"]["soc"], nlohmann::json::parse("[55,40,null]"));
    EXPECT_EQ(b["position"]["cell"]["cell_id"], 0x1234567);
    EXPECT_EQ(b["position"]["cell"]["tac"], 0x1A2B);
    // This box never sent a versions answer, so the field is null rather than an object with empty
    // values.
    EXPECT_TRUE(b["firmware"].is_null()) << b;

    EXPECT_EQ(exit_code(fleet_text.wait_exit(15s)), 0) << fleet_text.output();
    const std::string text = fleet_text.output();
    EXPECT_EQ(text.find(kRequestOnly), std::string::npos) << "a request is the cloud's, not a box: " << text;
    // Searching for the IMEI together with "last seen" finds the summary line and not some other
    // mention of the box.
    const size_t first = text.find(std::string(kTestImei) + "  last seen ");
    const size_t second = text.find(std::string(kOther) + "  last seen ");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second) << text;
    // Cut at the end of the line, so a value belonging to the other box cannot satisfy the checks
    // below.
    const std::string line_a = text.substr(first, text.find('\n', first) - first);
    for (const char* part : {"link lte csq 23", "battery 80%/-/- 3950 mV", "position 22.543210 N, 113.912345 E",
                             "firmware gd32 01020304 ble 05060708"})
        EXPECT_NE(line_a.find(part), std::string::npos) << part << "\n" << line_a;
    const std::string line_b = text.substr(second, text.find('\n', second) - second);
    // The text form is decimal: 0x1234567 is 19088743 and 0x1A2B is 6699. In 460/1 the country
    // code comes first, followed by the last value of the cell data.
    for (const char* part : {"link 3g csq -", "battery 55%/40%/-", "position cell 460/1 id 19088743 tac 6699", "firmware -"})
        EXPECT_NE(line_b.find(part), std::string::npos) << part << "\n" << line_b;

    // Nobody there: says so and fails as a silent box does.
    const Completed none = run_program(tool({"fleet", "--seconds", "1"}), env());
    EXPECT_EQ(WIFEXITED(none.status) ? WEXITSTATUS(none.status) : -1, 3) << none.output;
    EXPECT_NE(none.output.find("no box sent anything in 1 s"), std::string::npos) << none.output;
}
