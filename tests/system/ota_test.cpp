// OTA of the box's own library end to end: velora-cloud orders it, the box downloads the image
// from a real loopback HTTP server, answers, restarts through the launcher onto the new library
// and backs its system up once; images that are no library, missing or cut short are answered
// with 0 and leave the library-path setting alone.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "ble_world.h"
#include "cloud_world.h"
#include "http_server.h"
#include "bikebus/usart_lock_handle.h"
#include "ble/usart_mcu_handle.h"
#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_ota.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "service/iot_common.h"
#include "support/nuvix_common.h"
#include "tests/unit/update/hex_records.h"
#include "update/bootloader.h"
#include "update/hex_image.h"

using namespace velora_test;

namespace {

// Scale handed to the BikeBox of these tests. The waits written as 30s or 60s are chrono durations
// passed to the helpers as they stand and are not multiplied by it.
constexpr double kScale = 10;
// The directory macro has to be a string literal from the build, since it is joined to the file
// name by literal concatenation. This image is the one that announces itself as "velora image:
// ota-next".
constexpr const char* kNextImage = VELORA_TEST_IMAGE_DIR "/libVelora-ota_next.so";

// `exit` stays -1 when the tool did not end by itself, and `response` stays null when it printed
// no JSON line. Calling value() on a null response throws, so the tests assert the exit code
// before they read fields.
struct Answer {
    int exit = -1;
    nlohmann::json response;
    std::string output;
};

// Runs velora-cloud with the broker options placed right after the subcommand, so `words` needs at
// least one element. {"cmd", "--device", imei, "echo", "5A"} becomes: cmd --broker ... --timeout 2
// --device imei echo 5A.
Answer cloud(const Broker& broker, const std::vector<std::string>& words, int timeout_s) {
    std::vector<std::string> argv = {build_file("velora-cloud"), words[0], "--broker", "127.0.0.1:" + std::to_string(broker.port()),
                                     "--user", broker.user(), "--pass", broker.pass(), "--timeout", std::to_string(timeout_s)};
    argv.insert(argv.end(), words.begin() + 1, words.end());
    // Ten seconds beyond the tool's own timeout, so that the tool gives up first and its exit code
    // is what the test sees.
    const Completed done = run_program(argv, {}, std::chrono::seconds(timeout_s + 10));
    Answer a;
    a.exit = WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1;
    a.output = done.output;
    std::istringstream lines(done.output);
    // The last line that starts with a brace wins. Parsing is told not to throw: a malformed line
    // leaves a discarded value, for which is_object() is false.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with('{')) a.response = nlohmann::json::parse(line, nullptr, false);
    return a;
}

// A complete box on a simulated bike with a broker, a launcher and a loopback file server. A test
// body starts only once the box has answered over the broker, so its first order already has a
// listener.
class OtaSelf : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.sim().ready());
        std::filesystem::create_directories(box_.root() + "/www");
        www_.emplace(box_.root() + "/www");
        ASSERT_TRUE(www_->ready()) << www_->process().output();
        // The last moment before the service starts: files that a derived fixture puts in place
        // here are found by the first start.
        before_start();
        world_.start_service();
        ASSERT_TRUE(eventually([&] { return !(imei_ = box_imei(box_)).empty(); }, 30s));
        // Early echoes may go unanswered, so the exit code is ignored and the command is sent
        // again, each try waiting 2 s. Only the echoed body 5A proves the way there and back.
        const bool answering = eventually(
            [&] {
                const Answer a = cloud(world_.broker(), {"cmd", "--device", imei_, "echo", "5A"}, 2);
                return a.response.is_object() && a.response.value("body", "") == "5A";
            },
            40s);
        ASSERT_TRUE(answering) << world_.launcher().output().substr(0, 4000);
    }
    // Orders the box's own library; `how` says where the image comes from. The 120 s have to cover
    // the download and the answer, not the restart that follows.
    Answer ota(const std::vector<std::string>& how) {
        std::vector<std::string> words = {"ota", "--device", imei_, "--target", "box"};
        words.insert(words.end(), how.begin(), how.end());
        return cloud(world_.broker(), words, 120);
    }
    // The launcher's own lines, for failure messages.
    std::string launcher_lines() {
        std::istringstream in(world_.launcher().output());
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.find("velora-launcher:") != std::string::npos || line.find("velora image") != std::string::npos) out += line + "\n";
        return out;
    }
    std::string setting() { return box_.exists("/iot/conf/libiot.ini") ? box_.read("/iot/conf/libiot.ini") : "<none>"; }
    virtual void before_start() {}

    // Declaration order matters: world_ is built on box_, and destruction runs backwards, so the
    // file server and the box's processes go before the directory they work in.
    Sandbox box_;
    BikeBox world_{box_, kScale};
    std::optional<FileServer> www_;
    std::string imei_;
};

}  // namespace

// Follows one order through its stages: the answer, the file and setting on disk, the restart,
// then the backup. The later stages run after the tool has returned, so they are polled for.
TEST_F(OtaSelf, ANewLibraryIsInstalledAndTheBoxComesBackOnItAndBacksUpOnce) {
    // The system partition the backup mounts, with the service's program on it.
    std::filesystem::create_directories(box_.path("/sdcard/iot/bin"));
    write_file(box_.path("/sdcard/iot/bin/velora"), "program");
    // The image starts outside the served folder. The GET in the server's log therefore also shows
    // that the tool published it under /www by its plain name.
    const std::string image = box_.root() + "/next/libVelora-next.so";
    std::filesystem::create_directories(box_.root() + "/next");
    std::filesystem::copy_file(kNextImage, image);

    const Answer a = ota({"--file", image, "--www", box_.root() + "/www", "--www-url",
                          "http://127.0.0.1:" + std::to_string(www_->port())});
    ASSERT_EQ(a.exit, 0) << a.output << world_.launcher().output().substr(0, 6000);
    EXPECT_EQ(a.response.value("record", ""), "ota_response");
    EXPECT_EQ(a.response.value("result", -1), 1) << a.output;
    EXPECT_NE(www_->process().output().find("GET /libVelora-next.so"), std::string::npos) << www_->process().output();

    // Without a setting the launcher ran libVelora.so; the new library went beside it.
    EXPECT_EQ(read_file(box_.path("/iot/lib/libVeloraEx.so")), read_file(kNextImage));
    EXPECT_EQ(setting(), "/iot/lib/libVeloraEx.so");
    // The long wait covers the restart up to the new library's own banner; after that the
    // launcher's loading line needs only a short one.
    ASSERT_TRUE(world_.launcher().wait_for("velora image: ota-next", 60s)) << world_.launcher().output().substr(0, 6000);
    EXPECT_TRUE(world_.launcher().wait_for("loading /iot/lib/libVeloraEx.so", 5s)) << launcher_lines();

    // Once on the new library the backup runs once and clears its flag.
    ASSERT_TRUE(eventually([&] { return box_.exists("/sim/commands.log") &&
                                        box_.read("/sim/commands.log").find("ubiformat") != std::string::npos; },
                           60s))
        << (box_.exists("/sim/commands.log") ? box_.read("/sim/commands.log") : "no commands") << "\n"
        << launcher_lines() << service_log(box_).substr(0, 3000);
    // Waiting for the success line before reading the command log lets the count of mkfs.ubifs
    // below cover the whole backup run and not a part of it.
    ASSERT_TRUE(wait_for_log(box_, "backup_system_success", 30s)) << service_log(box_).substr(0, 4000);
    const std::string commands = box_.read("/sim/commands.log");
    size_t formats = 0;
    for (size_t at = commands.find("mkfs.ubifs"); at != std::string::npos; at = commands.find("mkfs.ubifs", at + 1)) ++formats;
    EXPECT_EQ(formats, 1u) << commands;
    // The flag is cleared just after the success line.
    EXPECT_TRUE(eventually([&] { return box_.read("/iot/conf/iot.ini").find("BleAuth=0") != std::string::npos; }, 10s))
        << box_.read("/iot/conf/iot.ini");
}

// Three ways for a download to be useless, sent one after another to the same running box. Setting
// and start count are checked so that a refusal leaves no trace for the next order.
TEST_F(OtaSelf, ANonLibraryAMissingImageAndACutDownloadAnswerZeroAndChangeNothing) {
    // 30013 bytes in all, well over the 10240 the tool names as the smallest image, so the page is
    // not turned down for its size but for what it holds.
    write_file(box_.root() + "/www/page.html", "<html>" + std::string(30000, 'x') + "</html>");
    const std::string lib = read_file(kNextImage);
    // The header announces the full length of the library while the body ends after 20000 bytes,
    // which is what a connection lost in mid-transfer looks like.
    ScriptedServer cut({http_head(200, static_cast<long>(lib.size())) + lib.substr(0, 20000)});
    const std::string cases[] = {
        www_->url("page.html"),
        www_->url("missing.so"),
        "http://127.0.0.1:" + std::to_string(cut.port()) + "/libVelora-next.so",
    };
    for (const std::string& url : cases) {
        const Answer a = ota({"--url", url});
        // The tool's exit 2 goes with a result of 0 from the box: an answer came, and it was a
        // refusal. Exit 3, seen further down, means that nobody answered.
        ASSERT_EQ(a.exit, 2) << "a refused image is no success: " << url << "\n" << a.output;
        EXPECT_EQ(a.response.value("result", -1), 0) << url;
        EXPECT_EQ(setting(), "<none>") << url;
    }
    // Still the first start: no restart onto anything.
    EXPECT_EQ(world_.launcher().count("loading "), 1u) << world_.launcher().output().substr(0, 4000);
    // BleAuth is the backup flag that the installing test sees cleared to 0; a refused image must
    // not raise it.
    EXPECT_EQ(box_.read("/iot/conf/iot.ini").find("BleAuth=1"), std::string::npos);
}

// The box runs from libVeloraEx.so, and its library-path setting is gone by the time the order comes.
class OtaSelfFromEx : public OtaSelf {
protected:
    // Both names hold the same library at the start, so only the setting decides which one the
    // launcher loads.
    void before_start() override {
        std::filesystem::copy_file(box_.path("/iot/lib/libVelora.so"), box_.path("/iot/lib/libVeloraEx.so"));
        box_.write("/iot/conf/libiot.ini", "/iot/lib/libVeloraEx.so");
    }
};

TEST_F(OtaSelfFromEx, WithoutASettingTheNewLibraryGoesBesideTheRunningOne) {
    // The launcher must have read the setting before it is removed below; without one it would run
    // libVelora.so and the test would check the wrong case.
    ASSERT_TRUE(world_.launcher().wait_for("loading /iot/lib/libVeloraEx.so", 5s)) << launcher_lines();
    std::filesystem::remove(box_.path("/iot/conf/libiot.ini"));
    // Taken before the order, so that the comparison afterwards shows whether the install wrote
    // over the file in use.
    const std::string running = read_file(box_.path("/iot/lib/libVeloraEx.so"));
    const std::string image = box_.root() + "/next/libVelora-next.so";
    std::filesystem::create_directories(box_.root() + "/next");
    std::filesystem::copy_file(kNextImage, image);

    const Answer a = ota({"--file", image, "--www", box_.root() + "/www", "--www-url",
                          "http://127.0.0.1:" + std::to_string(www_->port())});
    ASSERT_EQ(a.exit, 0) << a.output;
    EXPECT_EQ(a.response.value("result", -1), 1) << a.output;
    EXPECT_EQ(read_file(box_.path("/iot/lib/libVelora.so")), read_file(kNextImage));
    EXPECT_EQ(read_file(box_.path("/iot/lib/libVeloraEx.so")), running) << "the running library was overwritten";
    EXPECT_EQ(setting(), "/iot/lib/libVelora.so");
    EXPECT_GT(world_.launcher().count("get_so_libiot()=0"), 0u) << "the setting was read";
    ASSERT_TRUE(world_.launcher().wait_for("velora image: ota-next", 60s)) << launcher_lines();
    EXPECT_TRUE(world_.launcher().wait_for("loading /iot/lib/libVelora.so", 5s)) << launcher_lines();
}

// Mistakes the tool must catch from its arguments alone: no broker is given, and each case has to
// end with exit code 64 and a message naming the problem.
TEST(OtaTool, AFileOrderNeedsTheServedFolderAndAPlainName) {
    Sandbox box;
    // Both files hold a single byte. The one with a space in its name is still reported for the
    // name, so the name is checked before the size; fw.hex has a plain name and gets as far as the
    // size check.
    write_file(box.root() + "/fw image.hex", "x");
    write_file(box.root() + "/fw.hex", "x");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--file", box.root() + "/fw.hex"}, "--file needs the served folder"},
        {{"--file", box.root() + "/fw image.hex", "--www", box.root(), "--www-url", "http://127.0.0.1:1"}, "is not plain"},
        {{"--file", box.root() + "/none.hex", "--www", box.root(), "--www-url", "http://127.0.0.1:1"}, "no file"},
        {{"--file", box.root() + "/fw.hex", "--www", box.root(), "--www-url", "http://127.0.0.1:1"},
         "the box downloads no image under 10240 bytes"},
        {{}, "ota needs --url or --file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {build_file("velora-cloud"), "ota", "--device", "861234567890123", "--target", "gd32"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Completed done = run_program(argv, {{}, {"VELORA_WWW_DIR", "VELORA_WWW_URL"}, ""}, 10s);
        // WEXITSTATUS means something only after a normal exit, hence the check before it.
        EXPECT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == 64) << done.output;
        EXPECT_NE(done.output.find(c.says), std::string::npos) << done.output;
    }
}

namespace {

// The status end of a simulator's control socket: answers every "status" with the JSON given last.
class StatusSocket {
public:
    // The socket is already listening when the thread starts, so a client can connect as soon as
    // the constructor returns. If a step fails, no thread is started and the destructor has
    // nothing to join.
    explicit StatusSocket(const std::string& root) {
        std::filesystem::create_directories(root + "/sim");
        const std::string path = root + "/sim/ctl.sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the descriptor is closed, because it still polls that
    // descriptor. While idle it notices the flag within the 50 ms of its poll.
    ~StatusSocket() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    void set(const std::string& json) {
        std::lock_guard g(mutex_);
        json_ = json;
    }

private:
    // One answer for each connection, then close. The request is read but not looked at, so
    // whatever a client sends gets the status reply.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout brings the loop back to the stop flag when nobody connects.
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[64];
            (void)!recv(c, buf, sizeof buf, 0);
            // The lock covers only the copy, so a slow reader cannot hold up set(). MSG_NOSIGNAL
            // keeps a client that has already hung up from killing the test process with SIGPIPE.
            std::string answer;
            {
                std::lock_guard g(mutex_);
                answer = "ok " + json_ + "\n";
            }
            (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    // A status asked for before the first set() gets an empty but valid object.
    std::string json_ = "{}";
    std::thread thread_;
};

}  // namespace

// No box is connected to this broker, so the order runs into its 4 s timeout while the tool keeps
// polling the status socket. Both block counts have to show up within that time.
TEST(OtaTool, WhileItWaitsItShowsTheBlockCountsTheSimulatorReports) {
    Sandbox box;
    CloudBroker broker(box.root() + "/broker");
    ASSERT_TRUE(broker.ready());
    StatusSocket sim(box.root());
    // The other parts count blocks too: only the target's are shown.
    sim.set(R"({"uptime":3,"lines":{"ttyHSL1":{"bootloader":{"target":"GD32","blocks_flashed":5,"blocks_total":448}},"ttyHSL2":{"link":"up","model":{"dfu":{"blocks_done":2,"blocks_total":9}}}},)"
            R"("flash":{"RM18":{"blocks_done":3,"blocks_total":40},"GD32":{"blocks_done":7,"blocks_total":448},"ble":{"blocks_done":2,"blocks_total":9}}})");
    // --sim-root names the directory under which StatusSocket made sim/ctl.sock. The image URL
    // only has to look like one, as nobody is there to fetch it.
    Process ota({build_file("velora-cloud"), "ota", "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--user",
                 broker.user(), "--pass", broker.pass(), "--device", kTestImei, "--target", "gd32", "--url",
                 "http://127.0.0.1:1/GD32.hex", "--timeout", "4", "--sim-root", box.root()});
    // The status is replaced only after 5 / 448 was printed; changed sooner, the tool could miss
    // the first count. The label is the path of keys down to the object that holds the count.
    ASSERT_TRUE(ota.wait_for("progress lines.ttyHSL1.bootloader: 5 / 448 blocks", 10s)) << ota.output();
    sim.set(R"({"lines":{"ttyHSL1":{"bootloader":{"target":"GD32","blocks_flashed":6,"blocks_total":448}}}})");
    ASSERT_TRUE(ota.wait_for("progress lines.ttyHSL1.bootloader: 6 / 448 blocks", 10s)) << ota.output();
    const auto end = ota.wait_exit(15s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(WEXITSTATUS(*end), 3) << ota.output();  // nobody answered
    EXPECT_EQ(ota.count("5 / 448"), 1u) << "an unchanged count is shown once\n" << ota.output();
    EXPECT_EQ(ota.count("progress flash.GD32: 7 / 448 blocks"), 1u) << ota.output();
    // The spaces around the totals matter: "/ 40 " and "/ 9 " belong to the other parts and cannot
    // match inside "/ 448 blocks".
    for (const char* other : {"RM18", "ble", "dfu", "/ 40 ", "/ 9 "}) EXPECT_EQ(ota.count(other), 0u) << other << "\n" << ota.output();
}

// ---- the part jobs through to a flashed part ------------------------------------------------------
// This process plays the box (bike-bus and BLE links, the job on its update worker, in a child of
// its own); velora-sim plays the bike's parts with their bootloaders and the BLE chip with the key
// line; a loopback file server serves the images.

namespace {

// Used for the simulator and for the clock of the child that plays the box. The two must agree, or
// the waits of one side would not fit the pace of the other.
constexpr double kFlashScale = 4;  // the bootloaders' short waits leave room on a loaded machine
constexpr const char* kFlashImei = "861234567890123";

// Stands in for the MQTT client: the answer goes to the child's output, where the test searches
// for it. The leading newline puts the marker at the start of a line even after unfinished log
// output, and the payload is printed by length, so it needs no terminator.
int print_post(const char* topic, const char* payload, int len) {
    printf("\nPOSTED %s %.*s\n", topic, len, payload);
    return 1;
}
// Fields other than mqtt_post stay zero. The table has static storage because its address is what
// gets registered.
const iot_dev_t kPostTable = [] {
    iot_dev_t t{};
    t.mqtt_post = print_post;
    return t;
}();
// Writes 15 digits and a terminator, so `out` must hold at least 16 bytes; the length returned
// leaves out the terminator.
int flash_imei(char* out) {
    strcpy(out, kFlashImei);
    return static_cast<int>(strlen(kFlashImei));
}
// Does nothing, so a restart asked for through the link leaves the child running and it can still
// print its IDLE line.
void no_restart() {}
const ota_link_t kFlashLink{flash_imei, no_restart};

// A HEX file of `n` firmware-like bytes from the start of the target's window, 32 bytes a record.
std::string hex_of(HexTarget target, size_t n) {
    const HexImageLayout& layout = hex_image_layout(target);
    std::string out;
    // No 16-bit upper half can equal this value, so the first data record always gets an extended
    // address record before it.
    uint32_t upper = 0xFFFFFFFF;
    // Fixed seed for the xorshift steps below: the same length always gives the same bytes, so a
    // failure can be repeated.
    uint32_t x = 0x2545F491u;
    for (size_t off = 0; off < n; off += 32) {
        // The last record takes what is left: 6000 bytes make 187 records of 32 and one of 16.
        hex_test::Bytes data(std::min<size_t>(32, n - off));
        for (auto& b : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        // Where the target counts in 16-bit words the address moves half as fast as the bytes:
        // offset 64 lands 32 above the start of the window.
        const uint32_t address = layout.window_first + static_cast<uint32_t>(layout.word_addresses ? off / 2 : off);
        // A new extended record is written only when the upper half changes, as from 0x0800FFE0 to
        // 0x08010000; `upper` is updated within the call.
        if ((address >> 16) != upper) out += hex_test::ext(static_cast<uint16_t>(upper = address >> 16)) + "\r\n";
        out += hex_test::record(0x00, static_cast<uint16_t>(address & 0xFFFF), data) + "\r\n";
    }
    return out + hex_test::eof() + "\r\n";
}

// Builds the binary order: eight fixed bytes, the target, the URL's length with the low byte first
// (300 gives 2C 01), the URL, and the model if there is one. The second four fixed bytes, 78 56 34
// 12, come back in the answer.
std::vector<uint8_t> order_of(uint8_t target, const std::string& url, std::optional<uint8_t> model) {
    std::vector<uint8_t> out{0x04, 0x03, 0x02, 0x01, 0x78, 0x56, 0x34, 0x12, target,
                             static_cast<uint8_t>(url.size()), static_cast<uint8_t>(url.size() >> 8)};
    // The URL travels back to front: "http" goes out as "ptth".
    out.insert(out.end(), url.rbegin(), url.rend());
    if (model) out.push_back(*model);
    return out;
}

// Counts without overlap, moving on by the length of `what`, which therefore must not be empty.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Here the simulator and the file server live in the test process's world while the box's code
// runs in a child for each order. The simulator stays up between orders, so what one case leaves
// in it is still there for the next.
class OtaFlash : public ::testing::Test {
protected:
    void SetUp() override {
        BikeSim::Options options;
        options.time_scale = kFlashScale;
        sim_.emplace(box_, options);
        ASSERT_TRUE(sim_->ready()) << sim_->process().output();
        box_.write("/iot/conf/iot.ini", "[IotCfg]\n");
        std::filesystem::create_directories(box_.root() + "/www");
        www_.emplace(box_.root() + "/www");
        ASSERT_TRUE(www_->ready()) << www_->process().output();
    }
    // Returns void because ASSERT needs that. A failure is recorded but ends only this helper, not
    // the test that called it.
    void ctl(const std::vector<std::string>& words) {
        const std::string answer = sim_->ctl(words);
        ASSERT_TRUE(answer.starts_with("ok")) << answer;
    }
    // Skips the leading "ok " and picks one part out of "flash". A part the simulator does not
    // have gives null, which the caller uses to see whether RM72 is fitted yet.
    nlohmann::json status_of(const std::string& key) {
        const std::string answer = sim_->ctl({"status"});
        return answer.starts_with("ok {") ? nlohmann::json::parse(answer.substr(3))["flash"][key] : nlohmann::json();
    }
    // The order through the job as the cloud worker hands it over; the job's log.
    std::string order(const std::vector<uint8_t>& request) {
        // The child sets up its own clock, log, config and links, so handlers and worker state do
        // not carry over from one order to the next. Everything is registered before the order is
        // handed in, since the job posts its answer and talks to the parts through those links.
        const ChildResult r = run_in_child(
            [&] {
                platform::clock::reset_for_test(kFlashScale, time(nullptr));
                mLogInit(LOG_DEBUG, LOG_TYPE_CONSOLE);
                init_iotconfig();
                dev_opencpu_register(&kPostTable);
                set_ota_link(&kFlashLink);
                init_lock_usart();
                opencpu_GD32_recv_register(dev_GD32_recv_handler);
                init_mcu_usart();
                opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
                iot_ota_task_handle("o1", request.data(), static_cast<int>(request.size()));
                // The job runs on the update worker, so the child has to wait for it; ending
                // earlier would cut the flashing short. The test expects IDLE 1.
                printf("\nIDLE %d\n", update_wait_idle(3600000));
            },
            280);
        EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
        return r.output;
    }

    Sandbox box_;
    std::optional<BikeSim> sim_;
    std::optional<FileServer> www_;
};

}  // namespace

// Runs the cases in order on one simulator. RM18 comes before the motor is switched to RM72, and
// the silent BLE chip comes last because nothing turns it back on.
TEST_F(OtaFlash, MotorDisplayAndGd32JobsFlashTheirPartRetryingAFailedRunAndDriveTheKeyLine) {
    struct Case {
        const char* name;
        uint8_t target;
        std::optional<uint8_t> model;
        HexTarget hex;
        std::vector<std::string> setup;  // a control command before the order
        int result;
        // Compared with the number of "check_crc_cmd err" lines, of which a failed run leaves one,
        // however many single checks failed in it.
        size_t crc_errors;    // failed runs of the procedure that the job ran again
        const char* log;      // a line the job must print
    };
    // Every check of the first run fails; the second run's first one passes.
    const std::string first_run_checks = std::to_string(boot_target(HexTarget::RM72).crc.tries);
    const Case cases[] = {
        {"GD32", 8, std::nullopt, HexTarget::GD32, {}, 1, 0, "ota_gd_end = 1"},
        {"RM18", 1, 0, HexTarget::RM18, {}, 1, 0, "ota_motor_end = 1"},
        {"HX65", 3, 0, HexTarget::HX65, {}, 1, 0, "ota_display_end = 1"},
        {"RM72, first run fails", 1, 1, HexTarget::RM72, {"boot-fault", "motor", "crc", first_run_checks}, 1, 1, "ota_motor_end = 1"},
        {"RM72, key line unanswered", 1, 1, HexTarget::RM72, {"ble-silent", "on"}, 0, 0, "## reset_key_line_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HexImageLayout& layout = hex_image_layout(c.hex);
        if (c.hex == HexTarget::RM72 && status_of("RM72").is_null()) ctl({"boot-model", "motor", "RM72"});
        if (!c.setup.empty()) ctl(c.setup);
        const std::string name = std::string(layout.name) + ".hex";
        write_file(box_.root() + "/www/" + name, hex_of(c.hex, 6000));
        // The counters of sets and releases add up over the cases, so they are compared with their
        // values from just before the order.
        const nlohmann::json key_before = ctl_json(*sim_, {"ble-key"});
        const std::string before = status_of(layout.name).dump();
        // The part may have been flashed by an earlier case, so "nothing flashed" means that this
        // number stays the same, not that it is zero.
        const size_t writes_before = status_of(layout.name).value("write_commands", size_t{0});

        const std::string log = order(order_of(c.target, www_->url(name), c.model));
        const std::string tail = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        EXPECT_NE(log.find("\nIDLE 1\n"), std::string::npos) << tail;
        char answer[32];
        // Target and result go in as hex: GD32 with result 1 gives 0103050378563412080100, and
        // RM72 without the key line gives 0103050378563412010000.
        snprintf(answer, sizeof answer, "0103050378563412%02X%02X00", c.target, c.result);
        // The topic ends in o1, the id the order was handed in with. The newlines on both sides
        // make the whole line count, so a longer payload would not match, and a second answer
        // would fail the count.
        EXPECT_EQ(occurrences(log, std::string("\nPOSTED zq/ebike/devices/") + kFlashImei + "/ota/response/o1 " + answer + "\n"), 1u)
            << tail;
        EXPECT_NE(log.find(c.log), std::string::npos) << tail;
        EXPECT_EQ(occurrences(log, "check_crc_cmd err"), c.crc_errors) << before << "\n" << tail;
        EXPECT_FALSE(box_.exists(layout.file)) << "the image stays after its update";

        const nlohmann::json flash = status_of(layout.name);
        if (c.result == 1) {
            EXPECT_EQ(flash["state"], "application") << flash.dump();
            EXPECT_EQ(flash["crc_ok"], true) << flash.dump();
            EXPECT_NE(flash["version"], nullptr) << "the new application runs";
        } else {
            EXPECT_EQ(flash.value("write_commands", size_t{0}), writes_before) << "nothing is flashed without the key line";
        }
        // Only motor updates that went through are checked here. The RM72 case with two runs also
        // expects one set and one release, so the line is held across the retry.
        if (c.target == 1 && c.result == 1) {
            // Set before the update and released after it.
            const nlohmann::json key = ctl_json(*sim_, {"ble-key"});
            EXPECT_EQ(key["key_line"], false) << key.dump();
            EXPECT_EQ(key["sets"].get<int>(), key_before["sets"].get<int>() + 1) << key.dump();
            EXPECT_EQ(key["releases"].get<int>(), key_before["releases"].get<int>() + 1) << key.dump();
        }
    }
}

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// An Ed25519 signature of `bytes` with the private key (PEM) in `key_file`.
std::string sign_with(const std::string& key_file, const std::string& bytes) {
    // A key file that cannot be opened or parsed leaves `key` null, and the function then returns
    // an empty string.
    FILE* f = fopen(key_file.c_str(), "r");
    std::unique_ptr<EVP_PKEY, PkeyFree> key(f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
    if (f) fclose(f);
    // An Ed25519 signature is always 64 bytes. `len` goes in as the room available and comes back
    // as the length written.
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing, and the signature is made in one
    // call because OpenSSL offers no piecewise signing for it.
    const bool ok = key && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestSign(ctx, reinterpret_cast<uint8_t*>(sig.data()), &len,
                                   reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? sig : std::string();
}

}  // namespace

// The public key is put in place while the box is already running, and the refusals come without a
// restart, so the key takes effect at the next order. The library served is the same good one
// throughout; only the signature decides.
TEST_F(OtaSelf, WithAProvisionedKeyOnlyAValidSignatureInstalls) {
    const std::string keys = box_.root() + "/keys";
    std::filesystem::create_directories(keys);
    for (const char* who : {"box", "other"}) {
        const Completed made = run_program({build_file("velora-cloud"), "keygen", "--private", keys + "/" + who + ".key",
                                            "--public", keys + "/" + who + ".pub"});
        ASSERT_EQ(made.status, 0) << made.output;
    }
    std::filesystem::copy_file(keys + "/box.pub", box_.path("/iot/conf/ota_pubkey.pem"));
    const std::string lib = read_file(kNextImage);
    const std::string good = sign_with(keys + "/box.key", lib);
    // Also guards the line that changes byte 10, which an empty signature would not have.
    ASSERT_EQ(good.size(), 64u);
    std::string flipped = good;
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    const std::string running = read_file(box_.path("/iot/lib/libVelora.so"));

    struct Case {
        const char* name;
        std::optional<std::string> signature;  // nullopt: none served
    };
    // The last two are well-formed signatures that still must not count: one made with a key the
    // box does not know, one made with the right key over the library plus one extra byte.
    const Case refused[] = {
        {"missing", std::nullopt},
        {"bad", flipped},
        {"truncated", good.substr(0, 40)},
        {"other-key", sign_with(keys + "/other.key", lib)},
        {"of-another-file", sign_with(keys + "/box.key", lib + "x")},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file name, so a .sig left in the served folder by one case cannot
        // be found for another, above all for the one that must have none.
        const std::string name = std::string("lib-") + c.name + ".so";
        write_file(box_.root() + "/www/" + name, lib);
        if (c.signature) write_file(box_.root() + "/www/" + name + ".sig", *c.signature);
        const Answer a = ota({"--url", www_->url(name)});
        ASSERT_EQ(a.exit, 2) << "refused: " << a.output;
        EXPECT_EQ(a.response.value("result", -1), 0);
        EXPECT_EQ(setting(), "<none>");
        EXPECT_EQ(read_file(box_.path("/iot/lib/libVelora.so")), running);
        // The box runs libVelora.so, so an install would go to libVeloraEx.so. Neither that file
        // nor its .new or .sig companion may be left behind by a refusal.
        EXPECT_FALSE(box_.exists("/iot/lib/libVeloraEx.so"));
        EXPECT_FALSE(box_.exists("/iot/lib/libVeloraEx.so.new"));
        EXPECT_FALSE(box_.exists("/iot/lib/libVeloraEx.so.sig"));
    }
    EXPECT_EQ(world_.launcher().count("loading "), 1u) << "nothing restarted";

    // Signed by the tool with the provisioned key's pair: installed, and the box comes back on it.
    const std::string image = box_.root() + "/next/libVelora-next.so";
    std::filesystem::create_directories(box_.root() + "/next");
    std::filesystem::copy_file(kNextImage, image);
    const Answer a = ota({"--file", image, "--sign", keys + "/box.key", "--www", box_.root() + "/www", "--www-url",
                          "http://127.0.0.1:" + std::to_string(www_->port())});
    ASSERT_EQ(a.exit, 0) << a.output;
    EXPECT_EQ(a.response.value("result", -1), 1) << a.output;
    // Ed25519 is deterministic: the same key over the same bytes gives the same signature, so the
    // tool's file can be compared byte for byte with the one made here.
    EXPECT_EQ(read_file(box_.root() + "/www/libVelora-next.so.sig"), good);
    EXPECT_EQ(setting(), "/iot/lib/libVeloraEx.so");
    EXPECT_EQ(read_file(box_.path("/iot/lib/libVeloraEx.so")), lib);
    EXPECT_TRUE(world_.launcher().wait_for("velora image: ota-next", 60s)) << launcher_lines();
}
