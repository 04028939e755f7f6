// The settings file as stored bytes: load it, run every getter, then change one key and read it back,
// from memory and after a reload from the file.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/iot_config.h"
#include "platform/platform.h"
#include "support/nuvix_common.h"

namespace {

// Global because the exit handler captures nothing and can reach the folder name no other way.
std::string sandbox;
std::string settings_file;

// The results are dropped, as only getting through each call matters here. Two of the text getters
// receive no size, so the shared buffer must stay large enough for whatever they write.
void run_getters() {
    mqtt_conf conf{};
    get_mqttinfo(&conf);
    get_test_mqttinfo(&conf);
    get_official_mqttinfo(&conf);
    std::array<char, 512> text{};
    get_mqtt_report_interval();
    get_tidyData_report_interval();
    get_battery_report_interval();
    get_lowpower_threshold();
    get_backupbattery_interval();
    get_backupbattery_capacity();
    get_backup_bms_model(text.data());
    get_order_number(text.data());
    get_stolen_mode();
    get_auto_lock_status();
    get_enable_check_nv();
    get_systerm_backup();
    get_sensor_level();
    get_gps_interval();
    get_sleep_interval();
    get_lowPower_mode();
    get_lte_reboot_timeout();
    get_bt_auth_timeout();
    get_foc_status();
    get_led_status();
    get_bottom_led_status();
    for (int i = 0; i < kNtpServerCount; ++i) get_ntp_server(i, text.data(), static_cast<int>(text.size()));
    get_cdma_apn_user(text.data(), static_cast<int>(text.size()));
    get_cdma_apn_pass(text.data(), static_cast<int>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/velora-fuzz-settings-XXXXXX";
    if (!mkdtemp(dir)) abort();
    sandbox = dir;
    atexit([] { std::error_code ec; std::filesystem::remove_all(sandbox, ec); });
    setenv("VELORA_ROOT", dir, 1);
    std::filesystem::create_directories(std::string(dir) + "/iot/conf");
    settings_file = platform::target_path(kSettingsPath);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Mode "wb" empties the file first, so no bytes of a longer earlier input remain; an empty
    // input leaves an empty file.
    if (FILE* f = fopen(settings_file.c_str(), "wb")) {
        if (size) fwrite(data, 1, size, f);
        fclose(f);
    }
    if (iniFileLoad(kSettingsPath)) {
        run_getters();
        // A setter that does not return 1 is tolerated; only a reported success must read back as
        // 77.
        if (set_tidyData_report_interval(77) == 1) {
            if (get_tidyData_report_interval() != 77) abort();
            // Dropping the loaded settings makes the next check depend on the file, so a change
            // kept only in memory aborts.
            iniFileFree();
            if (!iniFileLoad(kSettingsPath) || get_tidyData_report_interval() != 77) abort();
        }
    }
    // Also reached after a failed load, so each input starts without the previous one's settings.
    iniFileFree();
    return 0;
}
