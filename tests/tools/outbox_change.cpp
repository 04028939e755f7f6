// One outbox change in a process of its own, for the power-cut tests: the process that is cut.
//   outbox_change ROOT event N      an event record with N in its payload, on flash when done
//   outbox_change ROOT ack SEQ...   the broker's acknowledgement of those records, written out
// Exit status 0 when the change was made, 1 when it failed, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/outbox.h"
#include "config/iot_config.h"
#include "service/iot_common.h"

namespace {
int no_post(const char*, const char*, int) { return 0; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    setenv("VELORA_ROOT", argv[1], 1);
    const std::string_view what = argv[2];
    if (!iniFileLoad(kSettingsPath)) return 1;
    iot_dev_t table{};
    table.mqtt_post = no_post;
    dev_opencpu_register(&table);
    outbox_manual_for_test();
    init_outbox();
    if (what == "event" && argc == 4) {
        char payload[32];
        snprintf(payload, sizeof payload, "0100%08X0100000000", static_cast<unsigned>(atoi(argv[3])));
        const std::string topic = "zq/ebike/devices/861234567890123/evt/data/";
        return outbox_post(OutboxKind::EVENT, topic.c_str(), payload, 22, false) == 1 ? 0 : 1;
    }
    if (what == "ack") {
        for (int i = 3; i < argc; ++i) outbox_acked(strtoull(argv[i], nullptr, 10));
        outbox_flush();
        return get_outbox_stats().writes == 1 ? 0 : 1;
    }
    return 2;
}
