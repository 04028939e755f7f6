// Cloud messages per topic kind through the receive handler, the queue and one worker step into
// the command, query and OTA handlers; the device table answers nothing, the network is out of reach.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bikebus/usart_lock_handle_state.h"
#include "cloud/zirko_handle.h"
#include "cloud/zirko_handle_cmd.h"
#include "cloud/zirko_handle_ota.h"
#include "cloud/zirko_records.h"
#include "fuzz_box.h"

namespace {

constexpr const char* kImei = "861234567890123";
constexpr std::array<TopicKind, 4> kKinds{TopicKind::EXTRA_DATA_REQUEST, TopicKind::BATTERY_REQUEST,
                                          TopicKind::CMD_REQUEST, TopicKind::OTA_REQUEST};
// The command that switches the broker restarts the box once answered, which ends the process;
// its parser has a target of its own (address).
constexpr uint16_t kSwitchServers = 1004;
// The low-power switch closes and reopens the bike-bus line, starting its reader and poller threads
// again inside the input; the leak check that runs right after an input then reports the new
// reader's buffers (seen twice, neither reproducible on replay). It has its own tests.
constexpr uint16_t kLowPowerSwitch = 1011;

int fixed_imei(char* out) {
    strcpy(out, kImei);
    return static_cast<int>(strlen(kImei));
}
void no_restart() {}
constexpr ota_link_t kLink{fixed_imei, no_restart};

bool left_out(const std::string& topic, const std::string& payload) {
    if (route_request_topic(topic) != TopicKind::CMD_REQUEST) return false;
    std::vector<uint8_t> record(kCloudDataSize);
    const int n = hex_to_record(payload.data(), static_cast<int>(payload.size()), record);
    cmd_request_t req;
    return n > 0 && unpack_cmd_request(std::span(record).first(static_cast<size_t>(n)), req) &&
           (req.CmdId == kSwitchServers || req.CmdId == kLowPowerSwitch);
}

void deliver(const std::string& topic, const std::string& payload) {
    // The payload in a buffer of its own size with no NUL after it, as the client hands it over,
    // so a read past its end is caught.
    const std::unique_ptr<char[]> bytes(new char[payload.size()]);
    std::copy(payload.begin(), payload.end(), bytes.get());
    dev_yun_recv_handler(topic.c_str(), bytes.get(), static_cast<int>(payload.size()));
    handle_cloud_recv_step(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_box::open("cloud", /*isolate_network=*/true);
    set_cmd_imei_reader(fixed_imei);
    set_ota_link(&kLink);
    init_zirko_queue();
    // A bike with two packs fitted, as its battery messages would have left the state, so the
    // battery query has answers to build.
    with_records([](BikeRecords& r) {
        r.battery.count = 2;
        for (int i = 0; i < 2; ++i) {
            r.battery.present[i] = kPackPresent;
            r.battery.address[i] = static_cast<uint8_t>(i == 0 ? NodeAddress::BATTERY1 : NodeAddress::BATTERY2);
        }
    });
    return 0;
}

// Input: a selector byte, an id length byte, the id, then the payload. Selector bits 0-2 pick the
// kind (0-3 a request topic of this box made by make_topic, else the next bytes up to a NUL are
// the topic itself); bit 3 sends the rest as text, otherwise it is a record sent as hex.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // A fresh id first, so the repeat filter treats every input alike whatever came before.
    static unsigned long run = 0;
    deliver("zq/ebike/devices/" + std::string(kImei) + "/fuzz/" + std::to_string(++run), "");

    const uint8_t selector = data[0];
    size_t i = 1;
    std::string topic;
    const unsigned kind = selector & 7u;
    if (kind < kKinds.size()) {
        const size_t id_len = std::min<size_t>(data[i], size - i - 1);
        ++i;
        const std::string id(reinterpret_cast<const char*>(data + i), id_len);
        i += id_len;
        topic = make_topic(kKinds[kind], kImei, id);
    } else {
        while (i < size && data[i] != 0) topic += static_cast<char>(data[i++]);
        if (i < size) ++i;
    }
    const std::span<const uint8_t> rest(data + i, size - i);
    const std::string payload = (selector & 8u) ? std::string(rest.begin(), rest.end()) : record_to_hex(rest);
    if (left_out(topic, payload)) return 0;
    deliver(topic, payload);
    return 0;
}
