// Broker addresses from outside: the cloud's broker change ("host:port[,user,password]") and the phone
// app's "host:port". The first byte picks the parser.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ble/bt_handle.h"
#include "cloud/zirko_handle_cmd.h"
#include "config/iot_config.h"
#include "platform/platform.h"

namespace {
std::string sandbox;
constexpr const char* kProvisioned =
    "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\nMqttUserName=box\nMqttUserPass=secret\n";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/velora-fuzz-address-XXXXXX";
    if (!mkdtemp(dir)) abort();
    sandbox = dir;
    atexit([] { std::error_code ec; std::filesystem::remove_all(sandbox, ec); });
    setenv("VELORA_ROOT", dir, 1);
    std::filesystem::create_directories(sandbox + "/iot/conf");
    if (FILE* f = fopen(platform::target_path(kSettingsPath).c_str(), "w")) {
        fputs(kProvisioned, f);
        fclose(f);
    }
    if (!iniFileLoad(kSettingsPath)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* text = data + 1;
    const size_t len = size - 1;
    if (data[0] & 1) {
        std::array<char, kBrokerHostMax + 1> host{};
        int port = -1;
        if (get_lock_url_info(text, static_cast<int>(len), host.data(), &port) == 1) {
            if (host[kBrokerHostMax] != '\0' || host[0] == '\0' || port < 0 || port > 9999) abort();
            if (!broker_host_valid(host.data())) abort();  // only names and IPv4 addresses
        }
    } else {
        // The command body as the dispatcher hands it over: a writable, NUL-terminated copy.
        std::vector<char> body(text, text + len);
        body.push_back('\0');
        int n = static_cast<int>(len);
        if (handle_mqtt_info(body.data(), &n) == 1) {
            mqtt_conf conf{};
            if (!get_mqttinfo(&conf)) abort();  // a change it accepted must read back
            if (!broker_host_valid(conf.hostip)) abort();
        }
    }
    return 0;
}
