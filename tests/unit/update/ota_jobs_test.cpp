// OTA jobs end to end inside the service: a request record in, the image fetched from a real
// loopback HTTP server into the target's file, the update step, the answer on the response topic,
// and for the own library the switch and restart. Each job runs in a child process (the restart
// and the module state stay there); the child prints what left the box.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bikebus/usart_lock_handle.h"
#include "cloud/zirko_handle.h"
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

constexpr const char* kImei = "861234567890123";
constexpr const char* kEntryOnly = VELORA_TEST_IMAGE_DIR "/libVelora-entry_only.so";
const std::array<uint8_t, 4> kSerial{0x78, 0x56, 0x34, 0x12};

int print_post(const char* topic, const char* payload, int len) {
    printf("\nPOSTED %s %.*s\n", topic, len, payload);
    return 1;
}
int print_gd32(const void* d, int n) {
    printf("\nGD32");
    for (int i = 0; i < n; ++i) printf(" %02X", static_cast<const uint8_t*>(d)[i]);
    printf("\n");
    return n;
}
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
void fake_restart() { printf("\nRESTART\n"); }
const ota_link_t kLink{good_imei, fake_restart};

// Written out by hand: the record packer itself refuses the over-long URLs some cases send.
Bytes ota_request(uint8_t target, const std::string& url, std::optional<uint8_t> model = std::nullopt) {
    Bytes out{0x04, 0x03, 0x02, 0x01, kSerial[0], kSerial[1], kSerial[2], kSerial[3], target,
              static_cast<uint8_t>(url.size() & 0xFF), static_cast<uint8_t>(url.size() >> 8)};
    out.insert(out.end(), url.rbegin(), url.rend());
    if (model) out.push_back(*model);
    return out;
}

std::string answer_hex(uint8_t target, int result) {
    char tail[16];
    snprintf(tail, sizeof tail, "%02X%02X00", target, result);
    return std::string("0103050378563412") + tail;
}

struct JobRun {
    std::string output;
    std::vector<std::string> posts;  // "topic payload"
    bool restarted = false;
    int mode_after = -1;
};

class OtaJobs : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(box_.root() + "/www");
        box_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=h\n");
        ASSERT_EQ(init_iotconfig(), 1);
    }
    JobRun run(const Bytes& request, const char* id = "req7") {
        const ChildResult r = run_in_child([&] {
            platform::clock::reset_for_test(50, 0);  // the jobs' one-second pauses pass quickly
            dev_opencpu_register(&kTable);
            set_ota_link(&kLink);
            set_communication_mode(CommunicationMode::SLAVE);
            iot_ota_task_handle(id, request.data(), static_cast<int>(request.size()));
            printf("\nMODE %d\n", static_cast<int>(get_communication_mode()));
        }, 120);
        JobRun out;
        out.output = r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        size_t at = 0;
        while ((at = r.output.find("\nPOSTED ", at)) != std::string::npos) {
            at += 8;
            out.posts.push_back(r.output.substr(at, r.output.find('\n', at) - at));
        }
        out.restarted = r.output.find("\nRESTART\n") != std::string::npos;
        if (size_t m = r.output.rfind("\nMODE "); m != std::string::npos) out.mode_after = std::stoi(r.output.substr(m + 6));
        return out;
    }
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
    void serve(const std::string& name, const std::string& content) { write_file(box_.root() + "/www/" + name, content); }

    Sandbox box_;
};

}  // namespace

TEST_F(OtaJobs, EachTargetDownloadsIntoItsFileRunsItsUpdateAndAnswers) {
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
        EXPECT_FALSE(box_.exists(c.file)) << what << ": the image stays after its update";
        ASSERT_EQ(r.posts.size(), 1u) << what << "\n" << r.output;
        EXPECT_EQ(r.posts[0], topic() + " " + answer_hex(c.target, 0)) << what;
        EXPECT_EQ(r.mode_after, 0) << what;
        EXPECT_FALSE(r.restarted) << what;
    }
}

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
        serve(name, http_body(max_image_bytes(c.file) + 1));
        const JobRun r = run(ota_request(c.target, server.url(name), c.model));
        EXPECT_NE(r.output.find("Content-Length above the bound"), std::string::npos) << c.file << "\n" << r.output;
        EXPECT_EQ(r.output.find("Download ok"), std::string::npos) << c.file;
        EXPECT_FALSE(box_.exists(c.file)) << c.file;
        ASSERT_EQ(r.posts.size(), 1u) << c.file;
        EXPECT_EQ(r.posts[0], topic() + " " + answer_hex(c.target, 0)) << c.file;
    }
}

TEST_F(OtaJobs, OtherTargetsAndEmptyUrlsGetNoAnswerAndNoDownload) {
    FileServer server(box_.root() + "/www");
    ASSERT_TRUE(server.ready());
    for (uint8_t target : {2, 4, 5, 9}) {
        const JobRun r = run(ota_request(target, server.url("fw.bin")));
        EXPECT_TRUE(r.posts.empty()) << int(target);
        EXPECT_EQ(r.output.find("download from"), std::string::npos) << int(target);
    }
    const JobRun empty = run(ota_request(8, ""));
    EXPECT_TRUE(empty.posts.empty());
    EXPECT_NE(empty.output.find("## body_len = 0"), std::string::npos);
    EXPECT_EQ(server.process().output().find("GET "), std::string::npos) << server.process().output();
}

TEST_F(OtaJobs, AnOwnLibraryIsInstalledIntoTheOtherFileAndTheModuleRestarts) {
    serve("next.so", read_file(kEntryOnly));
    FileServer server(box_.root() + "/www");
    ASSERT_TRUE(server.ready());
    struct Case {
        const char* setting;  // nullptr: none
        const char* installed;
    };
    for (const Case& c : {Case{kLibVelora, kLibVeloraEx}, Case{kLibVeloraEx, kLibVelora}, Case{nullptr, kLibVeloraEx}}) {
        std::filesystem::remove(box_.path(kLibVelora));
        std::filesystem::remove(box_.path(kLibVeloraEx));
        std::filesystem::remove(box_.path(kLibPathFile));
        if (c.setting) box_.write(kLibPathFile, c.setting);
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

TEST_F(OtaJobs, AnOwnLibraryThatIsNoLibraryOrDidNotArriveWholeChangesNothing) {
    serve("page.html", "<html>" + http_body(30000) + "</html>");
    FileServer files(box_.root() + "/www");
    ASSERT_TRUE(files.ready());
    const std::string lib = read_file(kEntryOnly);
    ScriptedServer cut({http_head(200, static_cast<long>(lib.size())) + lib.substr(0, lib.size() / 2)});
    const std::string cut_url = "http://127.0.0.1:" + std::to_string(cut.port()) + "/next.so";
    struct Case {
        const char* name;
        std::string url;
    };
    const Case cases[] = {
        {"not a library", files.url("page.html")},
        {"not found", files.url("missing.so")},
        {"cut short", cut_url},
        {"URL of 256 characters", "http://127.0.0.1:" + std::to_string(files.port()) + "/" + std::string(256, 'x')},
        {"host of 64 characters", "http://" + std::string(64, 'h') + "/next.so"},
    };
    for (const Case& c : cases) {
        box_.write(kLibPathFile, kLibVelora);
        ASSERT_EQ(set_systerm_backup(10), 1);
        const JobRun r = run(ota_request(6, c.url));
        ASSERT_EQ(r.posts.size(), 1u) << c.name << "\n" << r.output;
        EXPECT_EQ(r.posts[0], topic() + " " + answer_hex(6, 0)) << c.name;
        EXPECT_EQ(setting(), kLibVelora) << c.name;
        EXPECT_EQ(backup_flag(), 10) << c.name;
        EXPECT_FALSE(r.restarted) << c.name;
    }
    EXPECT_EQ(files.process().output().find(std::string(64, 'x')), std::string::npos) << "a cut URL was fetched";
}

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
