// The extra-data and battery answers, built in-process against velora-sim: its modem gives SIM,
// IMEI, cell and module serial, its bike and BLE chip answer the component queries on the real
// ptys. Every byte is checked at the offsets the answers are defined with.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_state.h"
#include "bikebus/usart_lock_handle_ctrl.h"
#include "bikebus/usart_lock_handle_query.h"
#include "ble/usart_mcu_handle.h"
#include "cellular/lte_handle.h"
#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_cmd.h"
#include "cloud/zirko_handle_query.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "modem_world.h"
#include "power/lpm_handle.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "service/iot_common.h"

namespace {

using namespace std::chrono_literals;
using velora_test::ModemSim;
using velora_test::Sandbox;
using Bytes = std::vector<uint8_t>;

// The same factor goes to the platform clock and to the simulator, so waits on both sides shrink
// alike; changing it for one alone would upset the timeouts between them.
constexpr double kScale = 20;
// The answer topics are built with this value, since start() passes no IMEI of its own to the
// simulator.
constexpr const char* kSimImei = "864100040012345";  // velora-sim's default IMEI

// One captured publication, with the payload already decoded from hex text to record bytes.
struct Post {
    std::string topic;
    Bytes record;
};
std::mutex posts_mutex;
// Guarded by posts_mutex and not emptied between tests, so each question uses a request id of its
// own; a reused id would make extra_answer() see two posts and return an empty record.
std::vector<Post> posts;

// Stands in for the MQTT publish. Two hex digits make one byte, so 414 characters decode into a
// 208-byte buffer that is then trimmed to 207. Text that doesn't decode is still kept, as an empty
// record, which lets the size checks in the tests catch it.
int capture_post(const char* topic, const char* payload, int len) {
    Bytes record(static_cast<size_t>(len) / 2 + 1);
    const int n = hex_to_record(payload, len, record);
    record.resize(static_cast<size_t>(n));
    std::lock_guard guard(posts_mutex);
    posts.push_back({topic, record});
    return 1;
}

// Returns copies made under the lock, in the order they were posted, so a test can inspect them
// without holding the mutex.
std::vector<Post> posts_on(const std::string& topic) {
    std::lock_guard guard(posts_mutex);
    std::vector<Post> out;
    for (const Post& p : posts)
        if (p.topic == topic) out.push_back(p);
    return out;
}

// Built once at file scope because dev_opencpu_register() is handed its address. Value
// initialisation leaves the hooks not named here null.
const iot_dev_t kTable = [] {
    iot_dev_t t{};
    t.mqtt_post = capture_post;
    // The two serial hooks are the real writers, so component queries travel over the simulator's
    // ptys; the publish hook alone is replaced.
    t.send_to_GD32 = write_data_to_GD;
    t.send_to_bluetooth = write_data_to_bluetooth;
    return t;
}();

// A bare request header. The serial must come back in the answer, low byte first: 0x12345678 is
// expected as 78 56 34 12.
Bytes request(uint32_t serial) {
    Bytes out(kRequestHeaderSize);
    pack_request_header({1, serial}, out);
    return out;
}

// The range must lie inside the record, as nothing here checks it. Offset 162 with size 4 gives
// bytes 162 to 165.
Bytes slice(const Bytes& b, size_t offset, size_t size) {
    return Bytes(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + size));
}
// The expected content of a field whose part gave no answer.
Bytes ff(size_t n) { return Bytes(n, 0xFF); }
Bytes zeros(size_t n) { return Bytes(n, 0); }
Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }
// A text as a part sends it, in a field of `width` that keeps its 0xFF after the text.
Bytes text_in(std::string_view t, size_t width) {
    // The cut comes first, so the resize can only lengthen: "AB" in a width of 4 becomes 41 42 FF
    // FF.
    Bytes b = text(t.substr(0, std::min(t.size(), width)));
    b.resize(width, 0xFF);
    return b;
}
// A text setting in its NUL-padded field.
Bytes padded(std::string_view t, size_t width) {
    // Differs from text_in() in the fill byte alone. "VB-BACKUP-LONG" in a width of 10 becomes
    // "VB-BACKUP-", with no NUL after it.
    Bytes b = text(t.substr(0, std::min(t.size(), width)));
    b.resize(width, 0);
    return b;
}
// The simulator reports versions and dates as hex text, so eight digits give the four bytes
// expected in the record.
Bytes from_hex(const std::string& h) {
    Bytes b(h.size() / 2);
    hex_to_record(h.data(), static_cast<int>(h.size()), b);
    return b;
}
// Low byte first: 460 is 0x01CC and gives CC 01.
Bytes le16(unsigned v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// Each test calls start() first, because the other helpers use sim_ without checking that it
// exists. Expected values are read from the simulator's own status rather than written out, so
// they follow its defaults.
class QueryAnswers : public ::testing::Test {
protected:
    // The order matters: the settings file must exist before the configuration is read, and the
    // simulator must be ready before the serial links are opened on its ptys. The settings
    // argument holds whole lines of the [IotCfg] section, each with its newline.
    void start(const std::string& settings, std::vector<std::string> modem_args = {}) {
        platform::clock::reset_for_test(kScale, 1'700'000'000);
        box_.write("/iot/conf/iot.ini", "[IotCfg]\n" + settings);
        ASSERT_EQ(init_iotconfig(), 1);
        sim_.emplace(box_, ModemSim::Options{std::move(modem_args), kScale});
        ASSERT_TRUE(sim_->ready()) << sim_->process().output();
        dev_opencpu_register(&kTable);
        ASSERT_EQ(init_lock_usart(), 1);
        set_communication_mode(CommunicationMode::SLAVE);  // the pollers keep quiet
        opencpu_GD32_recv_register(dev_GD32_recv_handler);
        opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
        ASSERT_EQ(init_mcu_usart(), 1);
    }
    // An ASSERT in a helper leaves just the helper, so the test body goes on with the failure
    // recorded; this is also why the helper returns void.
    void ctl(const std::vector<std::string>& words) {
        const std::string answer = sim_->ctl(words);
        ASSERT_TRUE(answer.starts_with("ok")) << answer;
    }
    // Gives a fresh snapshot of one simulated device, or a null value when the status can't be
    // parsed or lacks that line.
    nlohmann::json line(const char* name) {
        const std::string answer = sim_->ctl({"status"});
        // The JSON follows a three-character prefix. The min keeps substr from throwing on a
        // shorter answer, and the false argument makes bad JSON a discarded value instead of an
        // exception.
        const nlohmann::json status = nlohmann::json::parse(answer.substr(std::min<size_t>(3, answer.size())), nullptr, false);
        if (status.is_discarded() || !status.contains("lines") || !status["lines"].contains(name)) return {};
        return status["lines"][name]["model"];
    }
    nlohmann::json bike() { return line("ttyHSL1"); }
    nlohmann::json ble_chip() { return line("ttyHSL2"); }
    void bike_on() {
        ctl({"bike-power", "on"});
        // Waits until the firmware itself has noticed the power, since the simulator's "ok" comes
        // before that.
        ASSERT_TRUE(velora_test::eventually([] { return get_BikeOnStatus() == 1; }, 5s));
    }
    // The packs that answer a state-of-charge request count as present, as the poller finds them.
    void find_packs(std::vector<int> packs) {
        // Packs 1, 2 and 3 sit at addresses 0x05, 0x15 and 0x25. Each address is asked, but the
        // wait below covers just the packs the caller names.
        for (uint8_t address : {0x05, 0x15, 0x25}) read_battery_soc(address);
        ASSERT_TRUE(velora_test::eventually(
            [&] {
                // Takes a new copy on each poll; pack numbers start at 1 and the array at 0, hence
                // p - 1.
                const battery_info_t b = bike_records().battery;  // the bus thread writes the record
                return std::all_of(packs.begin(), packs.end(), [&](int p) { return b.present[p - 1] == kPackPresent; });
            },
            5s));
        // Runs after presence is recorded, because the tests then rely on battery.count.
        check_sys_status();
    }
    // Reads the captured posts right after the call, without waiting, so the answer has to be
    // published before post_iot_extra_message() returns. No post and a double post both give an
    // empty record, which fails the callers' size check.
    Bytes extra_answer(const char* id, uint32_t serial) {
        const Bytes req = request(serial);
        post_iot_extra_message(id, req.data(), static_cast<int>(req.size()));
        const auto got = posts_on(std::string("zq/ebike/devices/") + kSimImei + "/extra_data/response/" + id);
        return got.size() == 1 ? got[0].record : Bytes{};
    }

    Sandbox box_;
    // Declared after box_ so that it is destroyed first: the simulator was built on the sandbox
    // and must not outlive it.
    std::optional<ModemSim> sim_;
};

}  // namespace

TEST_F(QueryAnswers, WithTheBikeOffTheMotorAndDisplayBlocksAreAllFFAndTheRestIsReal) {
    start("BackupBatteryModel=VB-BACKUP-LONG\nBackupBatteryCapacity=1200\n", {"--iccid", "8986012345678901234"});
    ASSERT_EQ(load_sn_info(), 1);  // the module serial number, for the module variant
    const nlohmann::json chip = ble_chip();
    const nlohmann::json gd32 = bike()["gd32"];

    testing::internal::CaptureStdout();
    const Bytes a = extra_answer("q-off", 0x12345678);
    fflush(stdout);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("## iccid_20 8986012345678901234 \r\n"), std::string::npos) << "the ICCID as read: " << console;
    ASSERT_EQ(a.size(), 207u);
    EXPECT_EQ(slice(a, 0, 8), (Bytes{0x01, 0x03, 0x05, 0x03, 0x78, 0x56, 0x34, 0x12}));
    // The length field counts what follows the 10-byte head: 207 - 10 = 197.
    EXPECT_EQ(slice(a, 8, 2), le16(197));
    // The motor's versions at 10 to 17, its serial number at 28 to 51 and its model and branch at
    // 112 to 161 are three pieces of one block, so a silent motor shows in all three.
    EXPECT_EQ(slice(a, 10, 8), ff(8));
    // 19 digits: the missing 20th counts as 0.
    EXPECT_EQ(slice(a, 18, 10), (Bytes{0x89, 0x86, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x40}));
    EXPECT_EQ(slice(a, 28, 24), ff(24));
    EXPECT_EQ(slice(a, 52, 6), text("Nubo30"));
    EXPECT_EQ(slice(a, 58, 54), ff(54));
    EXPECT_EQ(slice(a, 112, 50), ff(50));
    EXPECT_EQ(slice(a, 162, 4), from_hex(gd32["app_version"])) << "the GD32 answers with the bike off";
    EXPECT_EQ(slice(a, 166, 4), from_hex(chip["version"]));
    EXPECT_EQ(slice(a, 170, 21), zeros(21)) << "no OrderNumber setting";
    EXPECT_EQ(slice(a, 191, 10), padded("VB-BACKUP-LONG", 10)) << "cut by the capacity field";
    EXPECT_EQ(slice(a, 201, 2), le16(1200));
    EXPECT_EQ(a[203], 1) << "module serial MN81E...: variant E";
    // The network codes close the record: the country code 460 in two bytes, then the network code
    // 1 in a single byte.
    EXPECT_EQ(slice(a, 204, 2), le16(460));
    EXPECT_EQ(a[206], 1);

    // The tool's decoder reads the same bytes back.
    extra_response_t r;
    ASSERT_TRUE(unpack_extra_response(a, r));
    EXPECT_EQ(unpack_iccid(r.iccid), "89860123456789012340");
    const component_fields_t c = unpack_component_fields(r);
    // A field that is 0xFF throughout is decoded as absent, not as a text or a number.
    EXPECT_FALSE(c.motor_serial_number || c.motor_model || c.display_software_version);
}

TEST_F(QueryAnswers, WithTheBikeOnEveryBlockComesFromItsPart) {
    // The order number has 27 characters for a field of 21, so the answer should end at
    // "ORD-2026-000000000012".
    start("OrderNumber=ORD-2026-000000000012345678\nBackupBatteryModel=BB1\n");
    bike_on();
    const nlohmann::json b = bike();

    const Bytes a = extra_answer("q-on", 7);
    ASSERT_EQ(a.size(), 207u);
    // Motor block bytes 47-54: software and boot version.
    EXPECT_EQ(slice(a, 10, 4), from_hex(b["motor"]["software_version"]));
    EXPECT_EQ(slice(a, 14, 4), from_hex(b["motor"]["boot_version"]));
    // No --iccid was given, so these are the simulator's own 20 digits, two to a byte.
    EXPECT_EQ(slice(a, 18, 10), (Bytes{0x89, 0x86, 0x01, 0x21, 0x80, 0x12, 0x34, 0x56, 0x78, 0x90}));
    // Compared without padding, which holds because the simulated serial number fills its 24 bytes
    // exactly.
    EXPECT_EQ(slice(a, 28, 24), text(b["motor_serial"].get<std::string>()));
    // Display block: software version, model (20), branch (30).
    EXPECT_EQ(slice(a, 58, 4), from_hex(b["display"]["software_version"]));
    EXPECT_EQ(slice(a, 62, 20), text_in(b["display"]["model"].get<std::string>(), 20));
    EXPECT_EQ(slice(a, 82, 30), text_in(b["display"]["branch"].get<std::string>(), 30));
    // Motor block bytes 55-104: model (20), branch (30).
    EXPECT_EQ(slice(a, 112, 20), text_in(b["motor"]["model"].get<std::string>(), 20));
    EXPECT_EQ(slice(a, 132, 30), text_in(b["motor"]["branch"].get<std::string>(), 30));
    EXPECT_EQ(slice(a, 170, 21), padded("ORD-2026-000000000012345678", 21)) << "cut by the model field";
    EXPECT_EQ(slice(a, 191, 10), padded("BB1", 10));
    EXPECT_EQ(slice(a, 201, 2), le16(0)) << "BackupBatteryCapacity by default";

    extra_response_t r;
    ASSERT_TRUE(unpack_extra_response(a, r));
    const component_fields_t c = unpack_component_fields(r);
    EXPECT_EQ(c.motor_model, b["motor"]["model"].get<std::string>());
    EXPECT_EQ(c.display_branch, b["display"]["branch"].get<std::string>());
    EXPECT_EQ(c.motor_serial_number, b["motor_serial"].get<std::string>());
}

// Low power keeps the bike-bus link closed: both questions open it for their own requests and close
// it after, so the parts that would answer do; a member asked outside them finds the link closed.
TEST_F(QueryAnswers, InLowPowerTheQueriesOpenTheClosedLinkForThemselvesAndCloseItAfter) {
    start("");
    bike_on();
    // The pack has to be found while the link is still open, as the battery question answers for
    // packs already recorded as present.
    find_packs({1});
    const nlohmann::json b = bike();
    ASSERT_EQ(lowPower_ctl(1), 1);
    ASSERT_EQ(get_lowPower_status(), 1);

    const Bytes a = extra_answer("lp", 3);
    ASSERT_EQ(a.size(), 207u);
    EXPECT_EQ(slice(a, 162, 4), from_hex(b["gd32"]["app_version"])) << "the GD32 answered";
    EXPECT_EQ(slice(a, 10, 4), from_hex(b["motor"]["software_version"]));
    EXPECT_EQ(slice(a, 58, 4), from_hex(b["display"]["software_version"]));

    const Bytes req = request(4);
    iot_battery_task_handle("lpb", req.data(), static_cast<int>(req.size()));
    const auto got = posts_on(std::string("zq/ebike/devices/") + kSimImei + "/battery/response/lpb");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(slice(got[0].record, 76, 2), le16(bike()["batteries"][0]["soc"])) << "pack 1 answered";

    // Closed again: the GD32 is out of reach, and in low power a silent GD32 is no known version.
    std::array<uint8_t, 4> v{};
    // Starts from zeros so that the 0xFF bytes checked below must have been written by the call.
    v.fill(0x00);
    EXPECT_EQ(get_extra_gd_info_t(v.data()), 0);
    EXPECT_EQ(v, (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
    // The two questions opened the link without ending low power itself.
    EXPECT_EQ(get_lowPower_status(), 1);
}

TEST_F(QueryAnswers, TwoBatteriesGiveTwoAnswersOnOneTopicAndNoneGivesNone) {
    start("");
    const std::string topic = std::string("zq/ebike/devices/") + kSimImei + "/battery/response/b1";
    const Bytes req = request(0xA1B2C3D4);

    // Nothing found yet: no answer at all.
    check_sys_status();
    iot_battery_task_handle("b1", req.data(), static_cast<int>(req.size()));
    EXPECT_TRUE(posts_on(topic).empty());

    ctl({"bike-battery", "2", "add", "55"});
    find_packs({1, 2});
    ASSERT_EQ(bike_records().battery.count, 2);
    iot_battery_task_handle("b1", req.data(), static_cast<int>(req.size()));
    const auto got = posts_on(topic);
    ASSERT_EQ(got.size(), 2u);

    const nlohmann::json packs = bike()["batteries"];
    // Answers are expected in pack order, so the post index, the address and the entry in the
    // simulator's list line up.
    const std::array<uint8_t, 2> addresses{0x05, 0x15};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& a = got[i].record;
        const nlohmann::json& p = packs[i];
        ASSERT_EQ(a.size(), 84u);
        // Two head bytes, 01 00, then the serial 0xA1B2C3D4 low byte first; the pack's address
        // follows at byte 6.
        EXPECT_EQ(slice(a, 0, 6), (Bytes{0x01, 0x00, 0xD4, 0xC3, 0xB2, 0xA1}));
        EXPECT_EQ(a[6], addresses[i]);
        EXPECT_EQ(slice(a, 7, 10), padded(p["manufacturer"].get<std::string>(), 10));
        EXPECT_EQ(slice(a, 17, 10), padded(p["model"].get<std::string>(), 10));
        EXPECT_EQ(slice(a, 27, 4), from_hex(p["manufacture_date"]));
        EXPECT_EQ(slice(a, 31, 24), padded(p["serial_number"].get<std::string>(), 24));
        EXPECT_EQ(slice(a, 55, 4), from_hex(p["protocol"]));
        EXPECT_EQ(slice(a, 59, 4), from_hex(p["software_version"]));
        EXPECT_EQ(slice(a, 63, 4), from_hex(p["hardware_version"]));
        EXPECT_EQ(a[67], p["health"].get<int>());
        EXPECT_EQ(slice(a, 68, 2), le16(p["full_capacity"]));
        EXPECT_EQ(slice(a, 70, 2), le16(p["remaining_capacity"]));
        EXPECT_EQ(slice(a, 72, 2), le16(p["cycle_count"]));
        EXPECT_EQ(slice(a, 74, 2), le16(p["last_charged"]));
        EXPECT_EQ(slice(a, 76, 2), le16(p["soc"]));
        EXPECT_EQ(slice(a, 78, 2), le16(p["voltage"]));
        // The current is signed. Read as int and then narrowed, -1000 becomes 0xFC18 and is stored
        // as 18 FC.
        EXPECT_EQ(slice(a, 80, 2), le16(static_cast<uint16_t>(p["current"].get<int>())));
        EXPECT_EQ(slice(a, 82, 2), le16(p["temperature"]));
    }
    // Ties the second answer to the charge given when pack 2 was added, independently of the
    // status snapshot.
    EXPECT_EQ(got[1].record[76], 55);
}

TEST_F(QueryAnswers, ASilentPackKeepsItsFieldsPrefilledAndTheOthersStillAnswer) {
    start("");
    ctl({"bike-battery", "3", "add"});
    find_packs({1, 3});
    ASSERT_EQ(bike_records().battery.count, 2);
    // Silenced after it was found, so the pack still counts as present and is still questioned.
    ctl({"bike-part-silent", "battery1", "on"});

    // One id for each of the sixteen fields in a battery answer.
    const std::array<const char*, 16> ids = {"0xF500", "0xF501", "0xF502", "0x0004", "0x0006", "0x0002",
                                             "0x0005", "0xF50E", "0xF509", "0xF508", "0xF50A", "0xF50B",
                                             "0xF507", "0xF505", "0xF506", "0xF504"};
    // An id that was never polled has no entry yet and counts as 0.
    auto asked = [&](const nlohmann::json& b, const char* id) {
        const std::string key = std::string("BATTERY1 ") + id;
        return b["polls"].contains(key) ? b["polls"][key]["asked"].get<int>() : 0;
    };
    // A baseline is needed because find_packs() has already sent requests to this pack.
    const nlohmann::json before = bike();

    const Bytes req = request(5);
    iot_battery_task_handle("s", req.data(), static_cast<int>(req.size()));
    const auto got = posts_on(std::string("zq/ebike/devices/") + kSimImei + "/battery/response/s");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].record[6], 0x05);
    // 7 head bytes and 77 field bytes make the 84 of the record.
    EXPECT_EQ(slice(got[0].record, 7, 77), ff(77));
    // Every field had its three attempts at the silent pack.
    const nlohmann::json after = bike();
    for (const char* id : ids) EXPECT_EQ(asked(after, id) - asked(before, id), 3) << id;
    EXPECT_EQ(got[1].record[6], 0x25);
    // The simulator's list keeps a place for the missing pack 2, so pack 3 is at index 2.
    EXPECT_EQ(slice(got[1].record, 7, 10), padded(bike()["batteries"][2]["manufacturer"].get<std::string>(), 10));
}

TEST_F(QueryAnswers, AGapInThePacksAnswersThePackThatIsThere) {
    start("");
    ctl({"bike-battery", "1", "remove"});
    ctl({"bike-battery", "2", "add", "64"});
    find_packs({2});
    ASSERT_EQ(bike_records().battery.count, 1);
    const Bytes req = request(9);
    iot_battery_task_handle("g", req.data(), static_cast<int>(req.size()));
    const auto got = posts_on(std::string("zq/ebike/devices/") + kSimImei + "/battery/response/g");
    ASSERT_EQ(got.size(), 1u);
    // The address shows that pack 2 answered; counting found packs from the first address would
    // have given 0x05.
    EXPECT_EQ(got[0].record[6], 0x15);
    EXPECT_EQ(got[0].record[76], 64);
}

TEST_F(QueryAnswers, ARequestWithoutItsSerialGetsNoAnswer) {
    start("");
    // With a pack present, silence on the battery topic can only come from the short request.
    find_packs({1});
    // Each length stops short of the end of the 8-byte header, 7 by a single byte, although the
    // buffer behind it is complete.
    for (int len : {0, 4, 7}) {
        const Bytes req = request(1);
        EXPECT_EQ(post_iot_extra_message("short", req.data(), len), 0) << len;
        EXPECT_EQ(iot_battery_task_handle("short", req.data(), len), 0) << len;
    }
    EXPECT_TRUE(posts_on(std::string("zq/ebike/devices/") + kSimImei + "/extra_data/response/short").empty());
    EXPECT_TRUE(posts_on(std::string("zq/ebike/devices/") + kSimImei + "/battery/response/short").empty());
}
