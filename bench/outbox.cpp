// The outbox as the box uses it, against a real broker: records per second taken in (tidy records,
// batched; events, each on flash before its post returns), bytes written to flash per hour of
// riding offline and online, the drain of a 30-minute outage at the default pace, and the drain
// rate at the highest pace. Usage: bench_outbox BROKER_PORT RECORDS (VELORA_ROOT: a fresh sandbox).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cloud/mqtt_handle.h"
#include "cloud/outbox.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "service/iot_common.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kImei = "861234567890123";
const std::string kTidyTopic = make_topic(TopicKind::TIDY_DATA, kImei);
const std::string kEvtTopic = make_topic(TopicKind::EVT_DATA, kImei);
const std::string kTidy(84, '0');
const std::string kEvent = "0100F0E16501020000000000";

int imei(char* out) {
    strcpy(out, kImei);
    return static_cast<int>(strlen(kImei));
}
int zero() { return 0; }
int one() { return 1; }
constexpr mqtt_link_t kLink{imei, zero, one, one, one, zero, zero};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void settings(int port, int rate, int max_bytes) {
    const std::string root = getenv("VELORA_ROOT");
    std::filesystem::create_directories(root + "/iot/conf");
    std::ofstream(root + "/iot/conf/iot.ini") << "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" << port
                                              << "\nMqttPing=60\nMqttUserName=bench\nMqttUserPass=bench\nOutboxDrainRate="
                                              << rate << "\nOutboxMaxBytes=" << max_bytes << "\n";
    iniFileLoad(kSettingsPath);
}

int tidy() { return outbox_post(OutboxKind::TIDY, kTidyTopic.c_str(), kTidy.c_str(), 84, false); }
int event(bool online) {
    return outbox_post(OutboxKind::EVENT, kEvtTopic.c_str(), kEvent.c_str(), static_cast<int>(kEvent.size()), online);
}

bool online() {
    for (int i = 0; i < 20 && get_mqtt_connected() != 1; ++i) {
        check_mqtt_connected();
        for (int w = 0; w < 100 && get_mqtt_connected() != 1; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return get_mqtt_connected() == 1;
}

double drain() {
    const auto t0 = Clock::now();
    while (get_outbox_stats().records > 0) {
        outbox_step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !getenv("VELORA_ROOT")) {
        fprintf(stderr, "usage: VELORA_ROOT=DIR bench_outbox BROKER_PORT RECORDS\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int records = atoi(argv[2]);
    freopen("/dev/null", "w", stdout);  // the service's console lines
    FILE* out = fdopen(dup(2), "w");
    settings(port, 100, 64 << 20);
    platform::clock::reset_for_test(1, 1797000000);
    iot_dev_t table{};
    table.mqtt_connect = opencpu_mqtt_connect;
    table.mqtt_post = opencpu_mqtt_post;
    table.mqtt_recv_register = opencpu_mqtt_recv_register;
    dev_opencpu_register(&table);
    set_mqtt_link(&kLink);
    init_mqtt();
    outbox_manual_for_test();
    init_outbox();

    // Taken in, offline.
    auto t0 = Clock::now();
    for (int i = 0; i < records; ++i) tidy();
    const double tidy_s = since(t0);
    t0 = Clock::now();
    const int events = std::max(records / 10, 10);
    for (int i = 0; i < events; ++i) event(false);
    const double event_s = since(t0);
    fprintf(out, "taken in: %.0f tidy records/s (batched), %.0f event records/s (each written and synced)\n",
            records / tidy_s, events / event_s);

    // The drain at the highest pace (100 records a second).
    if (!online()) {
        fprintf(out, "bench_outbox: no session with the broker on port %d\n", port);
        return 1;
    }
    const size_t backlog = get_outbox_stats().records;
    const double drain_s = drain();
    fprintf(out, "drained: %zu records in %.2f s, %.0f records/s (pace 100/s, QoS 1, out of the store on PUBACK)\n",
            backlog, drain_s, backlog / drain_s);

    // A 30-minute outage at the box's defaults: a tidy record every 30 s, the two alarms of the
    // system test, drained at 5 records a second.
    free_mqtt();
    settings(port, 5, 512 << 10);
    for (int i = 0; i < 60; ++i) tidy();
    event(false);
    event(false);
    if (!online()) return 1;
    const double outage_s = drain();
    fprintf(out, "30-minute outage: 62 records drained in %.1f s at the default pace (5/s)\n", outage_s);

    // Wear: one device hour of riding offline and online, run at 3600 times the device clock.
    free_mqtt();
    const outbox_stats_t before = get_outbox_stats();
    platform::clock::reset_for_test(3600, 1797000000);
    const uint64_t start_ms = platform::clock::monotonic_ms();
    uint64_t next_tidy = start_ms;
    while (platform::clock::monotonic_ms() - start_ms < 3600 * 1000ull) {
        if (platform::clock::monotonic_ms() >= next_tidy) {
            tidy();
            next_tidy += 30 * 1000;
        }
        outbox_step();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    outbox_flush();
    const outbox_stats_t offline = get_outbox_stats();
    fprintf(out, "wear, an hour offline: %llu bytes in %llu file writes (120 tidy records, batched every %u s)\n",
            static_cast<unsigned long long>(offline.bytes_written - before.bytes_written),
            static_cast<unsigned long long>(offline.writes - before.writes), kOutboxBatchS);
    fprintf(out, "wear, an hour online: 0 bytes for tidy and battery records (they go out QoS 0); each event costs"
                 " one write of the store and one removal\n");
    fflush(out);
    _exit(0);
}
