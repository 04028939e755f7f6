// velora-cloud ota --check on real files: the box's own loader rules say which file the box takes for
// which target and why it refuses one; and ota --follow against a running box: a stopped ota says how
// to wait again, and --follow prints the answer the box sends after it.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bike_world.h"
#include "ble_world.h"
#include "cloud_world.h"
#include "http_server.h"
#include "sandbox.h"
#include "tests/unit/update/hex_records.h"
#include "world.h"

using namespace velora_test;

namespace {

// A process that a signal killed maps to -1000, which no expected code equals, so a crash can't
// pass for a refusal or a usage error. A wait that ran out, passed in as -1, ends there too, since
// -1 does not decode as a normal exit.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000; }

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::string& bytes) {
    // The stream closes when the function returns, so the bytes are on file before a tool is
    // started on the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The data records of a byte-addressed HEX file as (byte address, data).
std::vector<std::pair<uint32_t, hex_test::Bytes>> data_records(const std::string& hex) {
    std::vector<std::pair<uint32_t, hex_test::Bytes>> out;
    std::istringstream lines(hex);
    // Upper half of the address, carried from one type 04 record to the data records after it. It
    // starts at 0 for a file that sets none.
    uint32_t upper = 0;
    for (std::string line; std::getline(lines, line);) {
        // Eleven characters are the shortest record: the colon, two digits of length, four of
        // address, two of type and two of checksum. Shorter lines and lines without the colon are
        // passed over.
        if (line.size() < 11 || line[0] != ':') continue;
        // Reads the two hex digits at a character position, so byte(1) is the length, byte(3) and
        // byte(5) the address, byte(7) the type, and the data starts at 9. The checksum is not
        // compared here.
        const auto byte = [&](size_t at) { return static_cast<uint8_t>(std::stoul(line.substr(at, 2), nullptr, 16)); };
        const uint8_t n = byte(1);
        const uint32_t address = (uint32_t{byte(3)} << 8) | byte(5);
        const uint8_t type = byte(7);
        hex_test::Bytes data;
        // The length field sets how much is read, so the checksum and a trailing carriage return
        // stay out of the data.
        for (size_t k = 0; k < n; ++k) data.push_back(byte(9 + 2 * k));
        // Data 08 00 gives 0x08000000, to which the 16-bit address of each following data record
        // is added.
        if (type == 0x04) upper = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16);
        if (type == 0x00) out.emplace_back(upper + address, data);
    }
    return out;
}

// The same data re-addressed: from `base` on, in bytes or (RM18) in 16-bit words.
std::string readdressed(const std::vector<std::pair<uint32_t, hex_test::Bytes>>& records, uint32_t from, uint32_t base,
                        bool words) {
    std::string out;
    uint32_t upper = UINT32_MAX;
    for (const auto& [address, data] : records) {
        // `from` must be the lowest address, because the subtraction is unsigned. With words, two
        // bytes share one address: byte offset 0x100 from base 0x3E8000 lands at 0x3E8080.
        const uint32_t at = base + (words ? (address - from) / 2 : address - from);
        if ((at >> 16) != upper) {
            upper = at >> 16;
            out += hex_test::ext(static_cast<uint16_t>(upper)) + "\r\n";
        }
        out += hex_test::record(0x00, static_cast<uint16_t>(at & 0xFFFF), data) + "\r\n";
    }
    return out + hex_test::eof() + "\r\n";
}

// Runs the tool's local check on files made in a sandbox folder. No box is started: the sandbox
// only gives the files a place.
class OtaCheck : public ::testing::Test {
protected:
    Completed check(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {build_file("velora-cloud"), "ota"};
        argv.insert(argv.end(), args.begin(), args.end());
        // No broker and no box: the check runs locally and is done at once.
        Process::Options o;
        o.env = {{"VELORA_BROKER", "127.0.0.1:1"}};
        // A device set in the shell that runs the tests must not reach the tool, or the result
        // would depend on who runs them.
        o.unset_env = {"VELORA_DEVICE"};
        return run_program(argv, o, 30s);
    }
    // Puts the bytes under the sandbox root and returns the full path to hand to the tool. A name
    // used twice replaces the earlier file.
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = sb_.root() + "/" + name;
        write_all(path, bytes);
        return path;
    }
    Sandbox sb_;
};

}  // namespace

// Derives good and broken files from a few real ones, then runs them through one table of target,
// model, exit code and expected text.
TEST_F(OtaCheck, SaysWhichFileTheBoxTakesForWhichTargetAndWhyItRefusesOne) {
    const std::string real_hex = shared_data("hex/baseflight_fy90q.hex");
    const std::string two_images = shared_data("dfu/nrf52840_sdk_17.1_sd_bl_app_3.zip");
    const std::string small_zip = shared_data("dfu/blinky_s140.zip");
    for (const std::string& f : {real_hex, two_images, small_zip})
        ASSERT_TRUE(std::filesystem::exists(f)) << shared_data_missing(f);

    // The real image (data from 0x08000000, the STM32 flash start) moved into each part's window.
    const auto records = data_records(read_all(real_hex));
    // This check comes before front(), which is undefined on an empty list. It also ensures the
    // image is long enough to be cut near byte 60000 further down.
    ASSERT_GT(records.size(), 2000u);
    const uint32_t from = records.front().first;
    // The refusals in the table name 0x08000000, and the moved images count their offsets from it.
    ASSERT_EQ(from, 0x08000000u);
    const std::string gd32 = file("gd32.hex", readdressed(records, from, 0x08004000, false));
    const std::string rm72 = file("rm72.hex", readdressed(records, from, 0x08005000, false));
    const std::string hx52 = file("hx52.hex", readdressed(records, from, 0x08006000, false));
    const std::string rm18 = file("rm18.hex", readdressed(records, from, 0x3E8000, true));
    // One byte of a data record changed: its checksum no longer holds.
    std::string damaged = read_all(gd32);
    damaged[damaged.find("\n:10") + 12] = damaged[damaged.find("\n:10") + 12] == '0' ? '1' : '0';
    const std::string bad_sum = file("bad_sum.hex", damaged);
    // Cut after a whole line: no end-of-file record; cut inside a line: that record is broken.
    const std::string whole = read_all(gd32);
    const std::string cut = file("cut.hex", whole.substr(0, whole.find('\n', 60000) + 1));
    const std::string cut_in_line = file("cut_in_line.hex", whole.substr(0, whole.find('\n', 60000) - 6));
    const std::string html =
        file("page.html", "<!DOCTYPE html>\n<html><body>" + std::string(20000, 'x') + "</body></html>\n");
    // The real two-image package damaged in the middle of its SoftDevice image: the entry's CRC fails.
    std::string package = read_all(two_images);
    package[100000] = static_cast<char>(package[100000] ^ 0x55);
    const std::string bad_zip = file("bad.zip", package);
    const std::string library = build_file("libVelora.so");
    const std::string program = build_file("velora-cloud");  // an ELF shared object (PIE), not the library

    // One run of the check. The third argument may be absent, which leaves the model to the tool's
    // default, and all texts in `says` must appear in the output.
    struct Row {
        std::vector<std::string> args;  // FILE, then --target and --model
        int code;
        std::vector<std::string> says;
    };
    // Exit code 0 means accepted, 2 refused and 64 a usage error. Printed ranges include their
    // last address: 40584 bytes from 0x08004000 end at 0x0800DE87, and in RM18 words, half as many
    // addresses from 0x003E8000 end at 0x003ECF43. Targets and models are tried both by name and
    // by number.
    const Row rows[] = {
        {{real_hex, "gd32"}, 2, {"refused: records from 0x08000000 lie outside the GD32 window 0x08004000–0x0801FFFF (line 2"}},
        {{real_hex, "motor", "rm72"}, 2, {"records from 0x08000000 lie outside the RM72 window 0x08005000–0x0803BFFF"}},
        {{real_hex, "motor"}, 2, {"records from 0x08000000 lie outside the RM18 window 0x003E8000–0x003F5FFD"}},
        // A display skips what lies outside and takes the rest.
        {{real_hex, "display"}, 0, {"accepted:", "as the HX65 image", "skipped: 1024 records outside the window, the first at 0x08000000"}},
        {{gd32, "gd32"}, 0, {"accepted:", "as the GD32 image", "records: 2537 data records, 40584 bytes, at 0x08004000–0x0800DE87",
                             "crc: 0x"}},
        {{gd32, "8"}, 0, {"as the GD32 image"}},
        {{rm72, "motor", "1"}, 0, {"as the RM72 image", "2537 data records, 40584 bytes, at 0x08005000–0x0800EE87"}},
        {{rm18, "motor", "rm18"}, 0, {"as the RM18 image", "40584 bytes, at 0x003E8000–0x003ECF43", "(word addresses)"}},
        {{hx52, "display", "hx52"}, 0, {"as the HX52 image", "at 0x08006000–0x0800FE87"}},
        {{hx52, "display", "hx61"}, 2, {"refused: the box downloads it to /iot/conf/HX61_CAN.hex but does not flash the HX61"}},
        {{gd32, "motor", "rm18"}, 2, {"records from 0x08004000 lie outside the RM18 window"}},
        {{bad_sum, "gd32"}, 2, {"refused: line 2 is no valid HEX record"}},
        {{cut, "gd32"}, 2, {"refused: the file ends after line 1334 without its end-of-file record"}},
        {{cut_in_line, "gd32"}, 2, {"refused: line 1334 is no valid HEX record"}},
        {{html, "gd32"}, 2, {"refused: line 1 is no valid HEX record", "it starts \"<!DOCTYPE html>\""}},
        {{html, "display"}, 2, {"line 1 is no valid HEX record", "box log: HEX file parsing error"}},
        {{html, "ble"}, 2, {"refused: the file is no zip archive"}},
        {{html, "box"}, 2, {"refused: the file is not an ELF file"}},
        {{bad_zip, "ble"}, 2, {"refused: the package does not hold together: Cannot read package BIN file!"}},
        {{two_images, "ble"}, 0, {"accepted:", "softdevice_bootloader: sd_bl.bin 177352 bytes", "application: app.bin 53624 bytes"}},
        {{two_images, "gd32"}, 2, {"refused: line 1 has 200 characters or more without a line end"}},
        {{small_zip, "ble"}, 2, {"refused: the file has 3785 bytes: the box downloads no image under 10240 bytes"}},
        {{library, "box"}, 0, {"accepted:", "as the service library image", "call_iotmain defined and exported"}},
        {{program, "box"}, 2, {"refused: the file is a shared object that does not export the entry point call_iotmain"}},
        {{sb_.root() + "/none.hex", "gd32"}, 64, {"no file"}},
        {{gd32, "box", "1"}, 64, {"--model applies to the motor and display targets only"}},
        {{gd32, "display", "rm72"}, 64, {"--model rm72 is a motor model"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"--check", row.args[0], "--target", row.args[1]};
        if (row.args.size() > 2) args.insert(args.end(), {"--model", row.args[2]});
        const Completed done = check(args);
        // Names the row in a failure message. The checks below don't stop the test, so one bad row
        // leaves the others to run.
        SCOPED_TRACE(row.args[0] + " " + row.args[1] + (row.args.size() > 2 ? " " + row.args[2] : ""));
        EXPECT_EQ(exit_code(done.status), row.code) << done.output;
        for (const std::string& text : row.says) EXPECT_NE(done.output.find(text), std::string::npos) << text << "\n" << done.output;
        if (row.code == 2)
            EXPECT_EQ(done.output.find("accepted:"), std::string::npos) << done.output;
    }
}

TEST_F(OtaCheck, HelpNamesTheModelsAndWhatTheCheckRuns) {
    const Completed help = check({"--help"});
    EXPECT_EQ(exit_code(help.status), 0) << help.output;
    // The texts are matched letter for letter, column spacing included, so a realigned help table
    // has to be changed here as well.
    for (const char* text : {"rm18 (0, the default", "rm72 (1)", "hx65", "hx61 (1: the box does not flash it", "hx52 (3)",
                             "--check", "--follow", "gd32                                         GD32  window 0x08004000-0x0801FFFF",
                             "motor --model rm18 (0, any byte but 1)       RM18  window 0x003E8000-0x003F5FFD (word addresses)",
                             "display --model hx61 (1)                     HX61  window 0x08006000-0x0801FFFF, at most 716800 bytes (not flashed",
                             "ota --follow ID --device IMEI"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text << "\n" << help.output;
    // Bad arguments are usage errors, before any broker is asked.
    const Completed both = check({"--check", "x.hex", "--follow", "o1", "--target", "gd32"});
    EXPECT_EQ(exit_code(both.status), 64) << both.output;
    const Completed no_target = check({"--check", "x.hex"});
    EXPECT_EQ(exit_code(no_target.status), 64) << no_target.output;
    // A file that does not exist also ends in 64, as the table above shows, so the message is what
    // tells the missing target apart.
    EXPECT_NE(no_target.output.find("needs --target"), std::string::npos) << no_target.output;
}

namespace {

// Real time: the box's download time-outs must outlast the start of a second tool.
constexpr double kScale = 1;

// A running box with a download that hangs: the order's answer comes only after the tool was stopped.
class OtaFollow : public ::testing::Test {
protected:
    // Gets the box to the point where it answers commands. A failed assertion here keeps the test
    // body from running.
    void SetUp() override {
        ASSERT_TRUE(world_.sim().ready());
        world_.start_service();
        ASSERT_TRUE(eventually([&] { return !(imei_ = box_imei(box_)).empty(); }, 30s));
        const bool answering = eventually(
            [&] {
                // The short time-out makes a try that comes too early cheap, and the loop repeats
                // it. An echoed body proves the way through the broker to the box and back, which
                // the ota order needs too.
                const Completed c = run_program(tool({"cmd", "--device", imei_, "--timeout", "2", "echo", "5A"}), {}, 20s);
                return c.output.find("\"body\":\"5A\"") != std::string::npos;
            },
            40s);
        ASSERT_TRUE(answering) << world_.launcher().output().substr(0, 4000);
    }
    // Puts the broker options right after the subcommand, words[0], and the remaining words behind
    // them. `words` must therefore not be empty.
    std::vector<std::string> tool(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {build_file("velora-cloud"), words[0], "--broker",
                                         "127.0.0.1:" + std::to_string(world_.broker().port()), "--user",
                                         world_.broker().user(), "--pass", world_.broker().pass()};
        argv.insert(argv.end(), words.begin() + 1, words.end());
        return argv;
    }

    // Declared before world_, which is built on it: members are constructed in this order and
    // destroyed in reverse.
    Sandbox box_;
    BikeBox world_{box_, kScale};
    std::string imei_;
};

}  // namespace

TEST_F(OtaFollow, CtrlCSaysHowToFollowAndFollowPrintsTheLaterAnswer) {
    // A head that promises a body, then silence: every download attempt waits out its time-out.
    ScriptedServer silent({http_head(200, 50000)}, true);
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/libVelora-next.so";
    // The fixed id f1 lets the second tool below ask for the answer to this very order.
    Process ota(tool({"ota", "--device", imei_, "--target", "box", "--url", url, "--id", "f1"}));
    ASSERT_TRUE(ota.wait_for("velora-cloud: sent", 10s)) << ota.output();
    // Interrupting only after the box's request has reached the server shows that the order
    // arrived, so stopping the tool can't stop the download.
    ASSERT_TRUE(eventually([&] { return !silent.requests().empty(); }, 20s)) << "the box did not start the download";
    ota.signal(SIGINT);
    // The tool has to catch the signal and exit by itself with 128 + 2 = 130. Dying from the
    // signal would give -1000.
    ASSERT_EQ(exit_code(ota.wait_exit(10s).value_or(-1)), 128 + SIGINT) << ota.output();
    EXPECT_NE(ota.output().find("the box carries on with the update"), std::string::npos) << ota.output();
    const std::string follow_line = "velora-cloud ota --follow f1 --device " + imei_;
    ASSERT_NE(ota.output().find(follow_line), std::string::npos) << ota.output();
    // Had the answer come already, the follow below would not be tested on a later one.
    EXPECT_EQ(ota.output().find("\"ota_response\",\""), std::string::npos) << "no answer yet: " << ota.output();

    // The command as printed, with the broker settings.
    Process follow(tool({"ota", "--follow", "f1", "--device", imei_, "--timeout", "120"}));
    ASSERT_TRUE(follow.wait_for("velora-cloud: following order f1", 10s)) << follow.output();
    // Ten seconds more than the tool's own 120, so that its time-out comes first and shows up as
    // an exit code.
    const std::optional<int> status = follow.wait_exit(130s);
    ASSERT_TRUE(status.has_value()) << follow.output();
    EXPECT_EQ(exit_code(*status), 2) << "the box answers 0 for a download that never completes: " << follow.output();
    std::optional<nlohmann::json> answer;
    std::istringstream lines(follow.output());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with('{')) answer = nlohmann::json::parse(line, nullptr, false);
    // The last line that opens with a brace is the one kept. Without this check, an output with no
    // such line would mean reading an empty optional.
    ASSERT_TRUE(answer.has_value()) << follow.output();
    EXPECT_EQ((*answer)["record"], "ota_response") << *answer;
    EXPECT_EQ((*answer)["id"], "f1") << *answer;
    EXPECT_EQ((*answer)["success"], false) << *answer;

    // An id nothing answers: a time-out, exit 3, as for ota.
    const Completed none = run_program(tool({"ota", "--follow", "nobody", "--device", imei_, "--timeout", "2"}), {}, 20s);
    // Code 3 keeps silence apart from code 2, where the box did answer but reported failure.
    EXPECT_EQ(exit_code(none.status), 3) << none.output;
    EXPECT_NE(none.output.find("no answer on zq/ebike/devices/" + imei_ + "/ota/response/nobody"), std::string::npos)
        << none.output;
}
