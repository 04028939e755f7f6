#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

// The library offers exactly its external interfaces and the entry point, nothing else.
TEST(Exports, OnlyTheExternalInterfacesAreExported) {
    const std::set<std::string> expected = {
        "call_iotmain",           "init_lpm",           "mcu_force_disable_sleeping", "get_lpm_status",
        "init_factory_usart",     "set_dial_mqtt_success", "wakeup_check_sim_online", "get_lte_mccmnc",
        "lte_restart",            "check_modem",        "exec_at_timeout",            "enable_mainpower_out",
        "set_bms_standby_time",   "set_power_key_line", "notify_ble_ready_to_sleep",  "ping_ble_status",
        "aes_key_init",           "ctrl_wheel_hub_lock", "bt_token_ctl",              "init_cb",
        "deinit_gps",             "get_alarm_info_t",   "clear_alarm_info_t",
        "mBakBatInfo",  // the backup-battery record, written from outside the service
    };
    const std::string cmd = "nm -D --defined-only " VELORA_BINARY_DIR "/libVelora.so";
    FILE* fp = popen(cmd.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, fp)) {
        char type = 0;
        char name[400];
        if (sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'D' || type == 'B'))
            exported.insert(name);
    }
    ASSERT_EQ(pclose(fp), 0);
    // Sanitizer builds add their own runtime hooks; only the service's names are judged.
    std::erase_if(exported, [](const std::string& n) { return n.starts_with("__") || n.starts_with("_init") || n.starts_with("_fini"); });
    EXPECT_EQ(exported, expected);
}
