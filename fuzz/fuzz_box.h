// What the fuzz targets that drive whole handlers share: a throw-away sandbox with provisioned
// settings, a device table that swallows every send and answers nothing, and a fast service clock
// so the exchanges that wait for the bike or the chip give up in moments instead of seconds.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "serial/bus_frame.h"

#include "config/iot_config.h"
#include "platform/platform.h"
#include "service/iot_common.h"

namespace fuzz_box {

inline constexpr const char* kProvisioned =
    "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\nMqttUserName=box\nMqttUserPass=secret\n";
// Device time runs this much faster: a ten-second answer wait lasts ten host milliseconds.
inline constexpr double kClockScale = 1000.0;

inline int swallow_send(const void*, int len) { return len; }
inline int swallow_post(const char*, const char*, int) { return 1; }
inline int swallow_pub(const char*, int) { return 1; }
inline int no_register(frame_recv_cb_t) { return 0; }
inline int no_mqtt_register(yun_recv_cb_t) { return 0; }

inline const iot_dev_t kSilentTable = [] {
    iot_dev_t t{};
    t.mqtt_pub = swallow_pub;
    t.mqtt_post = swallow_post;
    t.mqtt_recv_register = no_mqtt_register;
    t.send_to_bluetooth = swallow_send;
    t.send_to_GD32 = swallow_send;
    t.send_to_ECU = swallow_send;
    t.bluetooth_recv_register = no_register;
    t.GD32_recv_register = no_register;
    t.ECU_recv_register = no_register;
    return t;
}();

// Call from LLVMFuzzerInitialize, before any thread exists. `isolate_network` moves the process into
// a network namespace of its own (only a downed loopback), so a URL from the input can reach nothing.
inline void open(const char* name, bool isolate_network = false) {
    if (isolate_network && unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        perror("unshare: no network namespace for the fuzzer");
        abort();
    }
    static std::string sandbox;
    sandbox = std::string("/tmp/velora-fuzz-") + name + "-XXXXXX";
    if (!mkdtemp(sandbox.data())) abort();
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(sandbox, ec);
    });
    setenv("VELORA_ROOT", sandbox.c_str(), 1);
    std::filesystem::create_directories(sandbox + "/iot/conf");
    if (FILE* f = fopen(platform::target_path(kSettingsPath).c_str(), "w")) {
        fputs(kProvisioned, f);
        fclose(f);
    }
    if (init_iotconfig() != 1) abort();
    dev_opencpu_register(&kSilentTable);
    platform::clock::reset_for_test(kClockScale, 1'700'000'000);
}

// Line bytes from fuzz input, record by record: a record whose first byte is even becomes a
// well-formed frame (dst, src, id low, id high, data length, data), so the handlers behind the
// checksum are reached; an odd one adds its next (length, bytes) as they stand, so broken
// frames, garbage and cut frames reach the assembler too.
inline std::vector<uint8_t> line_bytes(std::span<const uint8_t> in) {
    std::vector<uint8_t> out;
    size_t i = 0;
    auto take = [&](size_t n) {
        const size_t k = std::min(n, in.size() - i);
        std::span<const uint8_t> s = in.subspan(i, k);
        i += k;
        return s;
    };
    while (i < in.size()) {
        const uint8_t kind = in[i++];
        if (kind & 1) {
            const auto len = take(1);
            if (len.empty()) break;
            const auto raw = take(len[0]);
            out.insert(out.end(), raw.begin(), raw.end());
            continue;
        }
        const auto head = take(5);
        if (head.size() < 5) break;
        const auto data = take(head[4]);
        std::vector<uint8_t> frame(data.size() + kFrameOverhead);
        const size_t n = build_bus_frame(static_cast<NodeAddress>(head[0]), static_cast<NodeAddress>(head[1]), static_cast<MsgId>(head[2] | head[3] << 8), data, frame);
        out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

}  // namespace fuzz_box
