/*
 * Builds tidy-data, battery-data and event records and hands them to the outbox as hex text. Two
 * endless tasks check about once a second whether their interval has passed; events are posted
 * straight from the caller. Each periodic check first refreshes the shared online flag, which the
 * post then passes to the outbox. Most readings come through a replaceable table of functions, the
 * rest straight from the bike state and the settings. The report times are shared as well: the
 * tidy-data side can reset both.
 */
#include "cloud/rx820_handle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include "bikebus/usart_lock_handle_state.h"
#include "cellular/lte_handle.h"
#include "cloud/mqtt_handle.h"
#include "cloud/outbox.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "support/device_api.h"
#include "power/lpm_handle.h"
#include "support/nuvix_common.h"
#include "support/nuvix_string.h"
#include "support/service_thread.h"

namespace {

constexpr uint16_t kEventRecordHead = 1;
constexpr uint16_t kEventValueLength = 2;
constexpr uint8_t kEventLowPowerThreshold = 3;

constexpr unsigned kTidyStartDelayS = 15;
constexpr unsigned kBatteryStartDelayS = 20;
constexpr unsigned kCheckPeriodS = 1;
// A gap this large since the last report means the clock has just been set (a start at 1970).
constexpr time_t kClockSetJumpS = 0xFFFFFE;
constexpr size_t kReportBufSize = 1024;
constexpr size_t kMinImeiLen = 10;
constexpr double kMicroDegrees = 1000000.0;
constexpr const char* kNetLedPath = "/sys/bus/platform/drivers/ledctrl/net_led";

// The entries are matched by position. Several have the same signature, so swapping two of those
// would still compile.
constexpr report_link_t kDefaultLink{
    get_iot_online_status, get_modem_imei,   get_lte_cellinfo, get_lte_csq,
    get_network_standard,  iot_get_gps_info, get_lowPower_status,
};

using File = UniqueFile;

struct Reports {
    // Never null: it starts at the defaults, and set_report_link swaps nullptr for them, so link()
    // can dereference it unchecked.
    std::atomic<const report_link_t*> link{&kDefaultLink};
    std::atomic<time_t> tidyData_report_old_time{0};
    std::atomic<time_t> battery_report_old_time{0};
    std::atomic<bool> started{false};
    std::atomic<bool> online{true};  // at the latest check; a record made offline goes to the outbox
    // Each task has its own buffers; neither shares them with the cloud responders.
    std::array<uint8_t, kReportBufSize> tidy_record{};
    std::array<char, kReportBufSize> tidy_text{};
    std::array<uint8_t, kReportBufSize> battery_record{};
    std::array<char, kReportBufSize> battery_text{};
};
Reports r;

const report_link_t& link() { return *r.link.load(); }

// The value an event type carries; false for types without one.
bool event_value(uint8_t type, uint16_t& value) {
    switch (type) {
        case kEventLowPowerThreshold:
            // Only the low 16 bits fit the record: 70000 would go out as 4464.
            value = static_cast<uint16_t>(get_lowpower_threshold() & 0xFFFF);
            return true;
        case kEventBikePower:
            value = static_cast<uint16_t>(get_BikeOnStatus());
            return true;
        case kEventLight:
            value = static_cast<uint16_t>(get_MotorLightStatus());
            return true;
        case kEventAutoLock:
            value = static_cast<uint16_t>(get_auto_lock_status());
            return true;
        case kEventMotorLock:
            value = static_cast<uint16_t>(get_MotorLockStatus());
            return true;
        default:
            // The value is left untouched, and the caller then leaves the value length unset as
            // well.
            return false;
    }
}

// Asked afresh at each check, so a change of power mode or of a setting counts from the next check
// on.
int tidy_interval_in_force() {
    return link().get_lowPower_status() ? get_low_power_report_interval() : get_tidyData_report_interval();
}

void net_led_on() {
    File f(fopen(platform::target_path(kNetLedPath).c_str(), "w"));
    if (f) fputs("1", f.get());
}

// The first fault code, and the next one that differs from it; repeats of the first are dropped.
void read_fault_codes(uint16_t& first, uint16_t& second) {
    // Cleared first, so a bike without faults gives two zeros. Otherwise reading goes on until a
    // code differs, and zero counts as different: 5, 5, 9 gives 5 and 9, while 5, 5, 0 gives 5 and
    // 0.
    second = 0;
    errorCode_read(&first);
    if (first == 0) return;
    do {
        errorCode_read(&second);
    } while (second == first);
}

void fill_position(const iot_gps_info& fix, tidy_record_t& rec) {
    rec.has_fix = true;
    // Degrees become whole millionths, cut toward zero: 52.5 is stored as 52500000 and -0.125 as
    // -125000. Even 180 degrees fits 32 bits with sign.
    rec.position.latitude = static_cast<int32_t>(fix.latitude * kMicroDegrees);
    rec.position.longitude = static_cast<int32_t>(fix.longitude * kMicroDegrees);
    // Goes through a signed integer because converting a negative floating value straight to an
    // unsigned type is undefined. An altitude of -5 m is stored as 65531.
    rec.position.altitude = static_cast<uint16_t>(static_cast<int32_t>(fix.altitude));
    rec.position.snr_sum = static_cast<uint16_t>(fix.snr_sum);
}

void fill_cell(int mcc, int mnc, uint32_t cell_id, uint32_t tac, tidy_record_t& rec) {
    rec.has_fix = false;
    printf("gps_info failed \r");
    printf("Base station: mcc       --  %d   --- \r\n", mcc);
    printf("Base station: mnc       --  %d   --- \r\n", mnc);
    printf("Base station: cell_id   --  %u   --- \r\n", cell_id);
    printf("Base station: lac_id    --  %u   --- \r\n", tac);
    // The narrowing keeps the mark of a failed lookup: -1 becomes all ones in each width. Of a
    // larger area code only the low 16 bits stay, so 0x12345 becomes 0x2345.
    rec.cell.mcc = static_cast<uint32_t>(mcc);
    rec.cell.cell_id = cell_id;
    rec.cell.tac = static_cast<uint16_t>(tac);
    rec.cell.mnc = static_cast<uint16_t>(mnc);
}

}  // namespace

// Only the pointer is kept, so the table must outlive its use by the tasks.
void set_report_link(const report_link_t* l) { r.link.store(l ? l : &kDefaultLink); }

int init_rx820x() {
    // The exchange lets exactly one caller through, even when two arrive together; later calls
    // start nothing and also return 1.
    if (r.started.exchange(true)) return 1;
    // Comes before the threads, whose checks and posts use the outbox.
    init_outbox();
    start_detached_service_thread("tidy-report", tidy_data_report_task);
    start_detached_service_thread("battery-report", battery_data_report_task);
    start_detached_service_thread("backup-task", rk820_recovery_handle_task);
    return 1;
}

void reset_report_time() {
    const time_t now = platform::clock::now();
    r.tidyData_report_old_time = now;
    r.battery_report_old_time = now;
    printf("init_time =  %ld\n", static_cast<long>(now));
}

void tidy_data_report_task() {
    platform::clock::sleep_s(kTidyStartDelayS);
    // Runs 5 s before the battery task's first check. That task then counts from a real start
    // time; from the initial 0 it would find its interval long past and post at once.
    reset_report_time();
    for (;;) {
        tidy_data_report_loop();
        platform::clock::sleep_s(kCheckPeriodS);
    }
}

void battery_data_report_task() {
    platform::clock::sleep_s(kBatteryStartDelayS);
    for (;;) {
        battery_data_report_loop();
        platform::clock::sleep_s(kCheckPeriodS);
    }
}

// Online, or offline with the outbox keeping the reports; the answer stays for the records the
// check makes.
bool reporting() {
    r.online = link().get_iot_online_status() == 1;
    return r.online || outbox_keeps_reports();
}

void tidy_data_report_loop() {
    // The report time stays as it was while nothing can be reported, so an overdue report goes out
    // at the first check that passes.
    if (!reporting()) return;
    const time_t now = platform::clock::now();
    // Tested before the interval, or the leap would count as elapsed time and trigger a report.
    // The limit is 16777214 s, about 194 days; a step from 1970 to the present is far beyond it.
    // Both report times restart, and the next report is due one full interval later.
    if (now - r.tidyData_report_old_time > kClockSetJumpS) {
        reset_report_time();
        return;
    }
    const int interval = tidy_interval_in_force();
    if (now - r.tidyData_report_old_time < interval) return;
    post_iot_tidy_data_message();
    // Read again so that the time spent posting is not part of the next interval: with 60 s, a
    // post that ends at 103 is followed by one due at 163. The post's result is not looked at, so
    // a failed one also waits a full interval.
    r.tidyData_report_old_time = platform::clock::now();
    net_led_on();
    printf("\r\n tidyData_interval = %d ,old_time = %ld\r\n", interval, static_cast<long>(r.tidyData_report_old_time));
}

void battery_data_report_loop() {
    if (!reporting()) return;
    const int interval = get_battery_report_interval();
    // The interval is met when the difference equals it: with 60 s and a last report at 100, 159
    // waits and 160 posts.
    if (platform::clock::now() - r.battery_report_old_time < interval) return;
    post_iot_battery_data_message();
    r.battery_report_old_time = platform::clock::now();
    printf("\r\n battery_interval = %d ,old_time = %ld \r\n", interval, static_cast<long>(r.battery_report_old_time));
}

// Works in the static tidy buffers, so two calls must not overlap.
int post_iot_tidy_data_message() {
    r.tidy_record.fill(0);
    tidy_record_t rec;

    // The lookup's result is not checked; these presets are what the record carries if it fills
    // nothing in.
    int mcc = -1, mnc = -1, signal = -1;
    uint32_t cell_id = 0xFFFFFFFF, tac = 0xFFFFFFFF;
    link().get_lte_cellinfo(&mcc, &mnc, &cell_id, &tac, &signal);

    iot_gps_info fix;
    memset(&fix, 0xFF, sizeof fix);
    // Only an answer of 1 counts as a fix; otherwise the serving cell stands in for the position.
    if (link().iot_get_gps_info(&fix) == 1) fill_position(fix, rec);
    else fill_cell(mcc, mnc, cell_id, tac, rec);

    link().get_lte_csq(&rec.csq);
    {
        const BikeRecords records = bike_records();
        rec.odo = records.motor.odometer;
        rec.odorange = records.motor.range;
        rec.iot_battery_pack_voltage = static_cast<int16_t>(records.box_battery.backup_voltage);
    }
    rec.status1 = get_bike_status1();
    printf("csq = %u, odo = %u, odorange = %u, pack_voltage = %d, status1 = 0x%02X \r\n", rec.csq, rec.odo,
           rec.odorange, rec.iot_battery_pack_voltage, rec.status1);

    rec.utc = static_cast<uint32_t>(platform::clock::now());
    read_fault_codes(rec.fault_code1, rec.fault_code2);
    rec.tidy_interval = static_cast<uint16_t>(tidy_interval_in_force());
    rec.network_standard = static_cast<uint8_t>(link().get_network_standard());
    // Sent with or without a fix, unlike the cell fields above. A failed lookup shows as 0xFFFF
    // here and 0xFF below.
    rec.mcc = static_cast<uint16_t>(mcc);
    rec.mnc = static_cast<uint8_t>(mnc);
    {
        const BikeRecords records = bike_records();
        // Copies a slot for every possible pack, whatever the number present.
        std::copy_n(records.battery.soc, kBatteryPacks, rec.soc.begin());
    }
    rec.status2 = get_bike_status2();

    std::array<char, 64> imei{};
    link().get_modem_imei(imei.data());
    // A short IMEI is only noted; the report is given up only if the topic cannot be built.
    if (strnlen(imei.data(), imei.size()) < kMinImeiLen) printf("IMEI get failed \r");
    std::array<char, 128> topic{};
    if (make_topic(TopicKind::TIDY_DATA, imei.data(), nullptr, topic.data(), static_cast<int>(topic.size())) < 0) return 0;

    // The span sets the record's length; the buffer behind it is larger, and its remainder is not
    // sent.
    const std::span<uint8_t> bytes(r.tidy_record.data(), kTidyRecordSize);
    pack_tidy_record(rec, bytes);
    const int len = record_to_hex(bytes, r.tidy_text.data(), static_cast<int>(r.tidy_text.size()));
    printf(" \r\n tidyData_post: %s \r\n", r.tidy_text.data());
    return outbox_post(OutboxKind::TIDY, topic.data(), r.tidy_text.data(), len, r.online);
}

void post_iot_battery_data_message() {
    battery_info_t copy;  // the packs as they stand now; the bus thread goes on writing
    copy = bike_records().battery;
    const battery_info_t* b = &copy;
    // The count is capped so that a larger one cannot index past the pack arrays. With no packs
    // nothing is posted, yet the calling loop still restarts its interval.
    const int count = std::min<int>(b->count, kBatteryPacks);
    if (count == 0) return;

    std::array<char, 64> imei{};
    link().get_modem_imei(imei.data());
    std::array<char, 128> topic{};
    if (make_topic(TopicKind::BATTERY_DATA, imei.data(), nullptr, topic.data(), static_cast<int>(topic.size())) < 0) return;

    // One record per pack, all under the same topic, each stamped with its own time. The buffers
    // are reused from pack to pack.
    for (int i = 0; i < count; ++i) {
        battery_data_record_t rec;
        rec.utc = static_cast<uint32_t>(platform::clock::now());
        rec.address = b->address[i];
        rec.capacity = b->remaining[i];
        rec.soc = b->soc[i];
        rec.voltage = b->voltage[i];
        rec.current = b->current[i];
        rec.temperature = b->temperature[i];
        rec.report_interval = static_cast<uint16_t>(get_battery_report_interval());
        printf("battery %d: address = 0x%02X, capacity = %u, soc = %u, voltage = %u, current = %d, temperature = %u \r\n",
               i + 1, rec.address, rec.capacity, rec.soc, rec.voltage, rec.current, rec.temperature);

        r.battery_record.fill(0);
        const std::span<uint8_t> bytes(r.battery_record.data(), kBatteryDataSize);
        pack_battery_data_record(rec, bytes);
        const int len = record_to_hex(bytes, r.battery_text.data(), static_cast<int>(r.battery_text.size()));
        outbox_post(OutboxKind::BATTERY, topic.data(), r.battery_text.data(), len, r.online);
    }
}

int post_iot_event_trigger_message(int type) {
    iot_event_record_t record{};
    record.head = kEventRecordHead;
    record.utc = static_cast<uint32_t>(platform::clock::now());
    // The low byte alone selects the event, so 0x103 is handled as type 3.
    record.type = static_cast<uint8_t>(type & 0xFF);
    if (event_value(record.type, record.value)) record.value_len = kEventValueLength;

    std::array<char, 64> imei{};
    // Calls the cellular layer directly, so a table installed with set_report_link has no effect
    // on events.
    get_modem_imei(imei.data());
    std::array<char, 128> topic{};
    if (make_evt_data_topic(imei.data(), topic.data(), static_cast<int>(topic.size())) < 0) return 0;

    std::array<uint8_t, kEventRecordSize> bytes{};
    pack_event_record(record, bytes.data());
    // Two digits per byte, plus one zeroed character that ends the text for the print.
    std::array<char, 2 * kEventRecordSize + 1> text{};
    const int len = at_hex_to_chars(bytes.data(), kEventRecordSize, text.data(), 2 * kEventRecordSize);
    printf(" \r\n event_post: %s \r\n", text.data());
    // No periodic check precedes an event, so the session is asked here instead of relying on the
    // stored online flag.
    return outbox_post(OutboxKind::EVENT, topic.data(), text.data(), len, get_mqtt_subscribel() == 1);
}
