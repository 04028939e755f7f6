// OTA jobs end to end inside the service: a request record in, the image fetched from a real
// loopback HTTP server into the target's file, the update step, the answer on the response topic,
// and for the own library the switch and restart. Each job runs in a child process (the restart
// and the module state stay there); the child prints what left the box.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bikebus/usart_lock_handle.h"
#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_cmd.h"
#include "cloud/zirko_handle_ota.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "http_server.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "service/iot_common.h"
#include "update/image_bounds.h"
#include "update/zirko_opencpu.h"

using namespace velora_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Used on both sides: good_imei hands it to the service, and topic() builds the expected response
// topics from it.
constexpr const char* kImei = "861234567890123";
// Served whole as the good library. The cut short case sends its full length in the header but
// only its first half as body.
constexpr const char* kEntryOnly = VELORA_TEST_IMAGE_DIR "/libVelora-entry_only.so";
// Serial 0x12345678, low byte first. The answer echoes these four bytes in the same order, so
// answer_hex can spell them out as 78563412.
const std::array<uint8_t, 4> kSerial{0x78, 0x56, 0x34, 0x12};

// Hand-overs to the broker that fail before the first one goes through; -1: every one fails.
std::atomic<int> post_failures{0};
// Counts only the hand-overs that went through. The command test polls it to learn that the early
// answers have left while the download still hangs.
std::atomic<int> posts{0};

// Each publication with whether an update was running when it left.
int print_post(const char* topic, const char* payload, int len) {
    // With 2, the first two calls return 0 and the third is accepted. With -1 the value is never
    // counted down, so it stays non-zero and every call fails.
    if (post_failures != 0) {
        if (post_failures > 0) --post_failures;
        // The leading newline puts the marker at the start of a line even when the service left a
        // line unfinished. The parent's searches for "\nPOSTED " and "\nPOST_REFUSED " depend on
        // that.
        printf("\nPOST_REFUSED %s\n", topic);
        return 0;
    }
    // The length bounds the payload, so it needs no terminator. The busy value is read at the
    // moment of the hand-over, which lets the parent tell an answer sent during an update from one
    // sent after it.
    printf("\nPOSTED %s %.*s busy=%d\n", topic, len, payload, update_busy_link());
    ++posts;
    return 1;
}
// Prints each byte as a space and two hex digits, so the parent can look for a whole frame as
// text. Returning n reports that everything was sent.
int print_gd32(const void* d, int n) {
    printf("\nGD32");
    for (int i = 0; i < n; ++i) printf(" %02X", static_cast<const uint8_t*>(d)[i]);
    printf("\n");
    return n;
}
// Only these two callbacks are set; the other members keep the zero values of the empty
// initialiser. The lambda lets the table be const all the same.
const iot_dev_t kTable = [] {
    iot_dev_t t{};
    t.mqtt_post = print_post;
    t.send_to_GD32 = print_gd32;
    return t;
}();
int good_imei(char* out) {
    strcpy(out, kImei);
    return static_cast<int>(strlen(kImei));
}
// Leaves only a marker and returns, so the child lives on to print its IDLE and MODE lines after
// an install.
void fake_restart() { printf("\nRESTART\n"); }
const ota_link_t kLink{good_imei, fake_restart};

// Written out by hand: the record packer itself refuses the over-long URLs some cases send.
Bytes ota_request(uint8_t target, const std::string& url, std::optional<uint8_t> model = std::nullopt) {
    // Eleven bytes come before the URL: four of version, four of serial, the target, and the URL
    // length with its low byte first. A URL of 256 characters has the length bytes 00 01.
    Bytes out{0x04, 0x03, 0x02, 0x01, kSerial[0], kSerial[1], kSerial[2], kSerial[3], target,
              static_cast<uint8_t>(url.size() & 0xFF), static_cast<uint8_t>(url.size() >> 8)};
    // The URL travels back to front: "http" goes out as "ptth".
    out.insert(out.end(), url.rbegin(), url.rend());
    // The model byte follows the URL only when a case gives one; otherwise the record ends with
    // the URL.
    if (model) out.push_back(*model);
    return out;
}

// Counts matches that do not overlap, resuming after the end of each. Markers that begin and end
// with a newline still count one by one, because print_post writes both newlines for every line.
// The searched text must not be empty, or the search would never move on.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The hex text of an answer record: target 8 with result 1 gives 0103050378563412 followed by
// 080100. The six digits and the terminator fit the 16 characters of the tail.
std::string answer_hex(uint8_t target, int result) {
    char tail[16];
    snprintf(tail, sizeof tail, "%02X%02X00", target, result);
    return std::string("0103050378563412") + tail;
}

// What the parent recovers from the child's printed text, as nothing else of the child's memory
// comes back. mode_after stays -1 when no MODE line was printed.
struct JobRun {
    std::string output;
    std::vector<std::string> posts;  // "topic payload"
    bool restarted = false;
    int mode_after = -1;
};

// The sandbox and its settings file are prepared in the test process. The job and all service
// state it changes live in a forked child, so one test can run many jobs without one seeing the
// module state of another.
class OtaJobs : public ::testing::Test {
protected:
    // The www folder is made before a test places files in it or starts a server on it. A settings
    // file that cannot be read ends the test here, before any job runs.
    void SetUp() override {
        std::filesystem::create_directories(box_.root() + "/www");
        box_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=h\n");
        ASSERT_EQ(init_iotconfig(), 1);
    }
    // For requests that are ready before the fork. Capturing by reference is enough because run()
    // returns only after the child has ended.
    JobRun run(const Bytes& request, const char* id = "req7") {
        return run([&] { return request; }, id);
    }
    // The request made in the child, for one whose server's thread must start after the fork.
    JobRun run(const std::function<Bytes()>& make_request, const char* id = "req7") {
        // The parent sees the exit status and the printed text, and every field of JobRun is
        // parsed from that text.
        const ChildResult r = run_in_child([&] {
            const Bytes request = make_request();
            platform::clock::reset_for_test(50, 0);  // the jobs' one-second pauses pass quickly
            // The callbacks have to be registered before the order is handed over, because the job
            // publishes and restarts through them from another thread.
            dev_opencpu_register(&kTable);
            set_ota_link(&kLink);
            // Fixes the mode each job starts from, so the MODE line printed afterwards shows what
            // the job left behind.
            set_communication_mode(CommunicationMode::SLAVE);
            iot_ota_task_handle(id, request.data(), static_cast<int>(request.size()));
            // The job runs on the update worker; a minute of device time is more than any takes here.
            printf("\nIDLE %d\n", update_wait_idle(3600000));
            // Printed after the wait for the worker, so it is the mode after the job and not
            // during it.
            printf("\nMODE %d\n", static_cast<int>(get_communication_mode()));
        }, 120);
        JobRun out;
        out.output = r.output;
        // Not a fatal check, so the text is still parsed and the caller's own messages can show
        // what happened.
        EXPECT_EQ(r.status, 0) << r.output;
        size_t at = 0;
        while ((at = r.output.find("\nPOSTED ", at)) != std::string::npos) {
            // Eight characters are the length of "\nPOSTED ", so the position now stands on the
            // topic.
            at += 8;
            // Takes the text up to the end of the line, or all that is left when the output stops
            // without a newline.
            const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
            // Cuts at the last " busy=", which print_post appended itself, and leaves "topic
            // payload" for comparison.
            out.posts.push_back(line.substr(0, line.rfind(" busy=")));
        }
        // Without an idle worker the posts and files would be looked at too early, and a missing
        // answer would prove nothing.
        EXPECT_NE(r.output.find("\nIDLE 1\n"), std::string::npos) << r.output;
        out.restarted = r.output.find("\nRESTART\n") != std::string::npos;
        // Takes the last MODE line. Six characters are the length of "\nMODE ", and the number
        // ends at the newline.
        if (size_t m = r.output.rfind("\nMODE "); m != std::string::npos) out.mode_after = std::stoi(r.output.substr(m + 6));
        return out;
    }
    // For the default id this gives zq/ebike/devices/861234567890123/ota/response/req7.
    std::string topic(const char* id = "req7") { return std::string("zq/ebike/devices/") + kImei + "/ota/response/" + id; }
    // The child rewrote the settings file; this process reads it anew.
    int backup_flag() {
        init_iotconfig();
        return get_systerm_backup();
    }
    std::string setting() {
        std::array<char, 80> s{};
        return get_so_libiot(s.data(), static_cast<int>(s.size())) ? s.data() : "<none>";
    }
    // Also works while a server is running: two tests start the server first and add the file
    // afterwards.
    void serve(const std::string& name, const std::string& content) { write_file(box_.root() + "/www/" + name, content); }

    Sandbox box_;
};

}  // namespace

// For the motor only model 1 picks the RM72 file; 0, 2 and 255 all lead to RM18. Each row
// downloads successfully and is still answered 0, so the result byte speaks for the update step
// and not for the download.
TEST_F(OtaJobs, EachTargetDownloadsIntoItsFileRunsItsUpdateAndAnswers) {
    // 20000 bytes clear the 10240-byte floor that the download check puts on an image.
    serve("fw.bin", http_body(20000));
    FileServer server(box_.root() + "/www");
    ASSERT_TRUE(server.ready()) << server.process().output();
    struct Case {
        uint8_t target;
        std::optional<uint8_t> model;
        const char* file;
        const char* step;  // a line of the target's update step
    };
    const Case cases[] = {
        {1, 1, "/iot/conf/RM72.hex", "ota_motor_end = 0"},
        {1, 0, "/iot/conf/RM18.hex", "ota_motor_end = 0"},
        {1, 2, "/iot/conf/RM18.hex", "ota_motor_end = 0"},
        {1, 255, "/iot/conf/RM18.hex", "ota_motor_end = 0"},
        {3, 1, "/iot/conf/HX61_CAN.hex", "ota_display_end = 0"},
        {3, 3, "/iot/conf/HX52_CAN.hex", "ota_display_end = 0"},
        {3, 0, "/iot/conf/HX65_CAN.hex", "ota_display_end = 0"},
        {7, std::nullopt, "/iot/conf/ble_dfu_package.zip", "ota_ble_end = 0"},
        {8, std::nullopt, "/iot/conf/GD32.hex", "ota_gd_end = 0"},
    };
    for (const Case& c : cases) {
        const std::string what = "target " + std::to_string(c.target) + " model " + std::to_string(c.model.value_or(-1));
        const JobRun r = run(ota_request(c.target, server.url("fw.bin"), c.model));
        EXPECT_NE(r.output.find(std::string("save to ") + c.file), std::string::npos) << what << "\n" << r.output;
        EXPECT_NE(r.output.find("Download ok"), std::string::npos) << what;
        EXPECT_NE(r.output.find(c.step), std::string::npos) << what;
        // The image must be gone after the update step, whatever the result was.
        EXPECT_FALSE(box_.exists(c.file)) << what << ": the image stays after its update";
        // Fatal, because the next line reads the first post.
        ASSERT_EQ(r.posts.size(), 1u) << what << "\n" << r.output;
        EXPECT_EQ(r.posts[0], topic() + " " + answer_hex(c.target, 0)) << what;
        EXPECT_EQ(r.mode_after, 0) << what;
        // A restart belongs to the install of the own library; these targets must leave the module
        // running.
        EXPECT_FALSE(r.restarted) << what;
    }
}

// Each file is exactly one byte over its bound. The log must name the Content-Length, nothing may
// be left on disk, and the order still gets its one answer with result 0.
TEST_F(OtaJobs, ABodyAboveTheTargetsBoundIsRefusedFromItsHeader) {
    struct Case {
        uint8_t target;
        std::optional<uint8_t> model;
        const char* file;
    };
    const Case cases[] = {
        {8, std::nullopt, "/iot/conf/GD32.hex"},
        {3, 3, "/iot/conf/HX52_CAN.hex"},
        {7, std::nullopt, "/iot/conf/ble_dfu_package.zip"},
    };
    FileServer server(box_.root() + "/www");
    ASSERT_TRUE(server.ready()) << server.process().output();
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.target) + ".bin";
        // The bound depends on the file the image is meant for, so every target gets a body of its
        // own size, served as 8.bin, 3.bin or 7.bin.
        serve(name, http_body(max_image_bytes(c.file) + 1));
        const JobRun r = run(ota_request(c.target, server.url(name), c.model));
        EXPECT_NE(r.output.find("Content-Length above the bound"), std::string::npos) << c.file << "\n" << r.output;
        EXPECT_EQ(r.output.find("Download ok"), std::string::npos) << c.file;
        EXPECT_FALSE(box_.exists(c.file)) << c.file;
        ASSERT_EQ(r.posts.size(), 1u) << c.file;
        EXPECT_EQ(r.posts[0], topic() + " " + answer_hex(c.target, 0)) << c.file;
    }
}

// Silence is the expected outcome here, unlike a refused URL or a failed download, which are
// answered with 0. That holds for the unknown targets and for a known target whose URL is empty.
TEST_F(OtaJobs, OtherTargetsAndEmptyUrlsGetNoAnswerAndNoDownload) {
    FileServer server(box_.root() + "/www");
    ASSERT_TRUE(server.ready());
    for (uint8_t target : {2, 4, 5, 9}) {
        const JobRun r = run(ota_request(target, server.url("fw.bin")));
        EXPECT_TRUE(r.posts.empty()) << int(target);
        EXPECT_EQ(r.output.find("download from"), std::string::npos) << int(target);
    }
    // Target 8 is a known one, so the empty URL alone is the reason for the silence. Its two
    // length bytes are both zero.
    const JobRun empty = run(ota_request(8, ""));
    EXPECT_TRUE(empty.posts.empty());
    EXPECT_NE(empty.output.find("## body_len = 0"), std::string::npos);
    // The server's own log covers all the runs above and shows that no request reached it.
    EXPECT_EQ(server.process().output().find("GET "), std::string::npos) << server.process().output();
}

TEST_F(OtaJobs, AUrlWithBlanksOrControlCharactersIsRefusedWithItsLogLineAndNoDownload) {
    FileServer server(box_.root() + "/www");
    ASSERT_TRUE(server.ready());
    serve("fw.bin", http_body(64));
    const std::string good = server.url("fw.bin");
    // Three of the rows are a working URL with one character added, so a download would succeed if
    // the check trimmed or ignored that character.
    const std::string cases[] = {
        "   ",                                  // blanks only
        good.substr(0, 7) + " " + good.substr(7),  // a blank inside
        good + "\t",                           // a tab at the end
        good + std::string(1, '\x01'),
        good + std::string(1, '\x7F'),
        good + "\r\nX-Injected: 1",
    };
    for (const std::string& url : cases) {
        const JobRun r = run(ota_request(8, url));
        // The count covers the URL as received, without trimming: the row of three blanks must log
        // "url of 3 bytes refused".
        const std::string line = " ## url of " + std::to_string(url.size()) + " bytes refused";
        EXPECT_NE(r.output.find(line), std::string::npos) << "[" << url << "]\n" << r.output;
        EXPECT_EQ(r.output.find("url_Info ="), std::string::npos) << "[" << url << "]";
        // A refused URL is answered once with result 0, whereas an empty URL gets no answer at
        // all.
        ASSERT_EQ(r.posts.size(), 1u) << "[" << url << "]";
        EXPECT_EQ(r.posts[0], topic() + " " + answer_hex(8, 0)) << "[" << url << "]";
    }
    EXPECT_EQ(server.process().output().find("GET "), std::string::npos) << server.process().output();
    // The same request with the clean URL does reach the server: the refusal is the URL's.
    run(ota_request(8, good));
    EXPECT_NE(server.process().output().find("GET "), std::string::npos) << server.process().output();
}

// The install goes to whichever of the two library files the setting does not name, so the library
// in use is never overwritten. Without a setting the new one goes to kLibVeloraEx.
TEST_F(OtaJobs, AnOwnLibraryIsInstalledIntoTheOtherFileAndTheModuleRestarts) {
    serve("next.so", read_file(kEntryOnly));
    FileServer server(box_.root() + "/www");
    ASSERT_TRUE(server.ready());
    struct Case {
        const char* setting;  // nullptr: none
        const char* installed;
    };
    for (const Case& c : {Case{kLibVelora, kLibVeloraEx}, Case{kLibVeloraEx, kLibVelora}, Case{nullptr, kLibVeloraEx}}) {
        // Both files and the setting are cleared first, so what is read back after the job must
        // come from this run.
        std::filesystem::remove(box_.path(kLibVelora));
        std::filesystem::remove(box_.path(kLibVeloraEx));
        std::filesystem::remove(box_.path(kLibPathFile));
        if (c.setting) box_.write(kLibPathFile, c.setting);
        // Starts the flag at 10, so the 1 expected below can only have been written by the job.
        ASSERT_EQ(set_systerm_backup(10), 1);
        const JobRun r = run(ota_request(6, server.url("next.so")));
        ASSERT_EQ(r.posts.size(), 1u) << r.output;
        EXPECT_EQ(r.posts[0], topic() + " " + answer_hex(6, 1));
        EXPECT_EQ(box_.read(c.installed), read_file(kEntryOnly));
        EXPECT_EQ(setting(), c.installed);
        EXPECT_EQ(backup_flag(), 1);
        EXPECT_TRUE(r.restarted) << r.output;
    }
}

// Whatever goes wrong, the job answers 0 and leaves the setting, the backup flag and the running
// module as they were.
TEST_F(OtaJobs, AnOwnLibraryThatIsNoLibraryOrDidNotArriveWholeChangesNothing) {
    // A complete download of 30013 bytes that is no library, so it is the content that gets
    // refused and not the size or the transfer.
    serve("page.html", "<html>" + http_body(30000) + "</html>");
    FileServer files(box_.root() + "/www");
    ASSERT_TRUE(files.ready());
    const std::string lib = read_file(kEntryOnly);
    // Started in the child, as the job's threads are: a thread of this process would be forked with it.
    std::optional<ScriptedServer> cut;
    // The port is known only once the server runs, so the URL is built after the start. Both
    // happen in the child, when run() calls the request function.
    const auto cut_url = [&] {
        // The header promises the whole library and the body stops halfway, so only a comparison
        // with the promised length shows that the file is incomplete.
        cut.emplace(std::vector<std::string>{http_head(200, static_cast<long>(lib.size())) + lib.substr(0, lib.size() / 2)});
        return "http://127.0.0.1:" + std::to_string(cut->port()) + "/next.so";
    };
    // Wraps a ready URL in a function, so fixed rows and the one that starts a server are called
    // alike. The inner lambda keeps its own copy because the parameter is gone by then.
    const auto fixed = [](std::string url) { return [url] { return url; }; };
    struct Case {
        const char* name;
        std::function<std::string()> url;
    };
    const Case cases[] = {
        {"not a library", fixed(files.url("page.html"))},
        {"not found", fixed(files.url("missing.so"))},
        {"cut short", cut_url},
        {"URL of 256 characters", fixed("http://127.0.0.1:" + std::to_string(files.port()) + "/" + std::string(256, 'x'))},
        {"host of 64 characters", fixed("http://" + std::string(64, 'h') + "/next.so")},
    };
    for (const Case& c : cases) {
        box_.write(kLibPathFile, kLibVelora);
        // 10 differs from the 1 that a successful install writes, so finding 10 afterwards shows
        // that the flag was not touched.
        ASSERT_EQ(set_systerm_backup(10), 1);
        const JobRun r = run([&] { return ota_request(6, c.url()); });
        ASSERT_EQ(r.posts.size(), 1u) << c.name << "\n" << r.output;
        EXPECT_EQ(r.posts[0], topic() + " " + answer_hex(6, 0)) << c.name;
        EXPECT_EQ(setting(), kLibVelora) << c.name;
        EXPECT_EQ(backup_flag(), 10) << c.name;
        EXPECT_FALSE(r.restarted) << c.name;
    }
    // A URL cut down to fit would still show a long run of x in the server's log; 64 of them are
    // enough to notice it.
    EXPECT_EQ(files.process().output().find(std::string(64, 'x')), std::string::npos) << "a cut URL was fetched";
}

// These tasks take no order and no URL. They run directly in the child without the worker, so no
// wait for idle is needed before the frame is looked for.
TEST_F(OtaJobs, LocalUpdateTasksAnswerTheGd32AndRemoveTheirFile) {
    struct Case {
        void (*task)();
        const char* file;
    };
    for (const Case& c : {Case{handle_usb_update_gd_task, "/iot/conf/GD32.hex"},
                          Case{handle_usb_update_ble_task, "/iot/conf/ble_dfu_package.zip"}}) {
        box_.write(c.file, "image");
        const ChildResult r = run_in_child([&] {
            platform::clock::reset_for_test(50, 0);
            dev_opencpu_register(&kTable);
            c.task();
        });
        EXPECT_EQ(r.status, 0) << r.output;
        // 0xAA from the box, 0xF434, one byte: the result (the update procedures are not there yet).
        EXPECT_NE(r.output.find("\nGD32 02 AA 06 34 F4 01 00 00 "), std::string::npos) << c.file << "\n" << r.output;
        EXPECT_FALSE(box_.exists(c.file)) << c.file;
    }
}

TEST_F(OtaJobs, TheAnswerIsTriedEverySecondForFourSecondsThenDropped) {
    // Nothing listens on port 1: the three attempts fail at once and the job answers 0.
    const Bytes order = ota_request(8, "http://127.0.0.1:1/GD32.hex");
    struct Case {
        int failures;       // -1: the broker never takes it
        size_t refused;     // hand-overs that failed
        bool delivered;
    };
    // With 2 failures the third try delivers the answer. With -1 all four tries fail and nothing
    // is published.
    for (const Case& c : {Case{0, 0, true}, Case{2, 2, true}, Case{-1, 4, false}}) {
        const ChildResult r = run_in_child([&] {
            platform::clock::reset_for_test(2, 0);  // a second of device time is half a second here
            dev_opencpu_register(&kTable);
            set_ota_link(&kLink);
            // Set inside the child, so the parent's counter stays at 0 for the next case.
            post_failures = c.failures;
            iot_ota_task_handle("req7", order.data(), static_cast<int>(order.size()));
            printf("\nIDLE %d\n", update_wait_idle(60000));
        });
        const std::string what = "failures " + std::to_string(c.failures) + "\n" + r.output;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NE(r.output.find("\nIDLE 1\n"), std::string::npos) << what;
        EXPECT_EQ(count_of(r.output, "\nPOST_REFUSED " + topic() + "\n"), c.refused) << what;
        // Each failed hand-over must also leave a log line, so both counts have to agree.
        EXPECT_EQ(count_of(r.output, " mqtt_post failed "), c.refused) << what;
        EXPECT_EQ(count_of(r.output, "\nPOSTED " + topic() + " " + answer_hex(8, 0) + " "), c.delivered ? 1u : 0u) << what;
    }
}

namespace {

// The buffer is made large enough for header and body, then cut to the length the packer reports.
Bytes cmd_request(uint16_t cmd_id, const Bytes& body) {
    Bytes out(kCmdRequestHeaderSize + body.size());
    out.resize(static_cast<size_t>(pack_cmd_request({0x01020304, 0x12345678, 0, cmd_id, 0, body}, out)));
    return out;
}

// Enters where cloud messages enter the service, as hex text on a topic, so topic parsing and
// routing are tested too.
void arrive(const std::string& topic, const Bytes& record) {
    const std::string text = record_to_hex(record);
    dev_yun_recv_handler(topic.c_str(), text.c_str(), static_cast<int>(text.size()));
}

}  // namespace

// One order holds the link while a second order and six commands arrive. What does not need the
// bike bus is carried out, the rest is answered 0, and all of it must leave before the first
// order's own answer.
TEST_F(OtaJobs, DuringAnUpdateCommandsAreAnsweredAndOnesOnItsLinkAndSecondOrdersGetZeroAtOnce) {
    // The image server sends its header and then nothing: each download attempt waits out its
    // silence, so the GD32 job runs for several device seconds.
    struct Case {
        const char* id;
        uint16_t cmd_id;
        Bytes body;
        const char* answer;  // hex of the response body
        const char* log;     // the refusal line, or nullptr
    };
    // The first two commands do their work during the update: the echo returns its own body and
    // the tidy command answers 0100. The other four need the bike bus and get 0000 with a log line
    // each.
    const Case cases[] = {
        {"c-echo", 1001, {0x01, 0x02, 0xA0}, "0102A0", nullptr},
        {"c-tidy", 1003, {0x3C, 0x00}, "0100", nullptr},
        {"c-lock", 2, {0x01, 0x00}, "0000", "motor lock answered 0: update of target 8 holds the bike bus"},
        {"c-light", 3, {0x01, 0x00}, "0000", "light answered 0: update of target 8 holds the bike bus"},
        {"c-power", 1, {0x01, 0x00}, "0000", "bike power answered 0: update of target 8 holds the bike bus"},
        {"c-sn", 1017, {0x33, 0x32, 0x31}, "0000", "motor serial number answered 0: update of target 8 holds the bike bus"},
    };
    const std::string base = std::string("zq/ebike/devices/") + kImei;
    const ChildResult r = run_in_child([&] {
        // The server's thread lives in the child: the worker threads start after the fork.
        ScriptedServer stalled({http_head(200, 40000)}, true);
        const std::string url = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/GD32.hex";
        // Factor 1 keeps device time at real speed, so the stalled download lasts long enough for
        // the commands to arrive during it.
        platform::clock::reset_for_test(1, 0);
        dev_opencpu_register(&kTable);
        set_ota_link(&kLink);
        set_cmd_imei_reader(good_imei);
        init_zirko_handle();
        const Bytes gd32 = ota_request(8, url);
        arrive(base + "/ota/request/o-gd32", gd32);
        // Waits up to 250 times 20 ms, five seconds, for the job to take the link. Sent earlier,
        // the commands could be answered before the update started.
        for (int i = 0; i < 250 && update_busy_link() == 0; ++i) platform::clock::sleep_ms(20);
        printf("\nHOLDS %d\n", update_busy_link());
        arrive(base + "/ota/request/o-motor", ota_request(1, url, 0));
        for (const Case& c : cases) arrive(base + "/cmd/request/" + c.id, cmd_request(c.cmd_id, c.body));
        // Seven posts are due early: the six commands and the refused motor order. The GD32 job's
        // own answer comes later and is waited for below.
        for (int i = 0; i < 250 && posts < static_cast<int>(std::size(cases)) + 1; ++i) platform::clock::sleep_ms(20);
        printf("\nIDLE %d\n", update_wait_idle(60000));
        printf("\nMODE %d\n", static_cast<int>(get_communication_mode()));
    }, 60);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\nHOLDS 1\n"), std::string::npos) << "the GD32 job holds the bike bus\n" << r.output;
    for (const Case& c : cases) {
        const std::string line = "\nPOSTED " + base + "/cmd/response/" + c.id + " ";
        const size_t at = r.output.find(line);
        ASSERT_NE(at, std::string::npos) << c.id << "\n" << r.output;
        // The marker begins with a newline, so the search for the end of the line starts one
        // character further on. What is left is the payload and its busy value.
        const std::string post = r.output.substr(at + line.size(), r.output.find('\n', at + 1) - at - line.size());
        EXPECT_EQ(post.substr(post.find(' ') + 1), "busy=1") << c.id << ": answered only after the update";
        // Only the end of the record is compared; the response header in front of the body is not
        // looked at here.
        EXPECT_TRUE(post.substr(0, post.find(' ')).ends_with(c.answer)) << c.id << " " << post;
        if (c.log) {
            EXPECT_NE(r.output.find(c.log), std::string::npos) << c.id;
        }
    }
    const size_t echo_at = r.output.find("\nPOSTED " + base + "/cmd/response/c-echo ");
    const size_t job_at = r.output.find("\nPOSTED " + base + "/ota/response/o-gd32 ");
    // If the job's answer were missing, its position would be the largest value and this would
    // pass; the later check for that answer covers the case.
    EXPECT_LT(echo_at, job_at) << "the echo waited for the update\n" << r.output;
    // The second order is answered 0 at once, the first one when its attempts are over.
    const std::string second = "\nPOSTED " + base + "/ota/response/o-motor " + answer_hex(1, 0) + " busy=1\n";
    EXPECT_NE(r.output.find(second), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("update of target 8 running: order o-motor for target 1 answered 0"), std::string::npos);
    // The text stops before the busy value, so this holds whether or not the link is already free
    // when the job answers.
    EXPECT_NE(r.output.find("\nPOSTED " + base + "/ota/response/o-gd32 " + answer_hex(8, 0) + " "), std::string::npos);
    EXPECT_EQ(r.output.find("save to /iot/conf/RM18.hex"), std::string::npos) << "the refused order downloads nothing";
    EXPECT_NE(r.output.find("\nIDLE 1\n"), std::string::npos);
    EXPECT_NE(r.output.find("\nMODE 0\n"), std::string::npos) << "the mode is normal again after the job";
}
