/*
 * Brings up the hardware links and serves the host's facade calls for versions, callbacks, the
 * IMEI and the motion-sensor level. Start-up prepares the GPIOs and the sensor, then the
 * microcontroller's serial port, and only then the remaining links. Callbacks stored by init_cb
 * are what the cb_ functions later invoke, so messages arriving before that are dropped.
 */
#include "service/iotsdk_main.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "bikebus/usart_lock_handle.h"
#include "cloud/mqtt_handle.h"
#include "factory/usart_ecu_handle.h"
#include "gnss/gps_handle.h"
#include "motion/sensor_handle.h"
#include "power/lpm_handle.h"
#include "service/velora_main.h"
#include "update/zirko_ecu.h"

namespace {

struct Facade {
    iot_cb callbacks{};  // written by init_cb before BLE traffic starts, read without a lock
    long long imei = 0;
};
Facade f;

struct VersionText {
    int kind;
    const char* text;  // nullptr: nothing written
    size_t bytes;      // bytes copied (with or without the terminator)
};

// Kinds 4 and 5 copy two bytes without a terminator, so the caller's buffer must supply it; kinds
// 7 to 9 copy three, terminator included. The size for kind 3 comes from a literal, which must
// stay as long as kSdkVersion or the copy is cut short or reads past its end.
constexpr VersionText kVersions[] = {
    {1, "zirko_v1.0.0", sizeof("zirko_v1.0.0")},
    {2, nullptr, 0},
    {3, kSdkVersion, sizeof("iot_zirko_V1.2.2.1-2023.04.10")},
    {4, "NA", 2},
    {5, "NA", 2},
    {6, "rx823_main_V1.0.0", sizeof("rx823_main_V1.0.0")},
    {7, "NA", 3},
    {8, "NA", 3},
    {9, "NA", 3},
};

constexpr bool unique_kinds() {
    for (size_t i = 0; i < std::size(kVersions); ++i)
        for (size_t j = i + 1; j < std::size(kVersions); ++j)
            if (kVersions[i].kind == kVersions[j].kind) return false;
    return true;
}
// The lookup stops at the first match, so a duplicate kind would never be reached.
static_assert(unique_kinds(), "version kinds must be unique");

}  // namespace

// The table installed at entry.
const iot_dev_t dev_opencpu = {
    opencpu_init,
    opencpu_deinit,
    opencpu_mqtt_connect,
    opencpu_mqtt_disconnect,
    opencpu_mqtt_pub,
    opencpu_mqtt_post,
    opencpu_mqtt_recv_register,
    write_data_to_bluetooth,
    write_data_to_GD,
    write_data_to_ecu,
    opencpu_bluetooth_recv_register,
    opencpu_GD32_recv_register,
    opencpu_ECU_recv_register,
    opencpu_get_gsensor_info,
    opencpu_get_gyroscope_info,
};

int opencpu_init() {
    all_init();
    return 0;
}
int opencpu_deinit() { return 0; }
int opencpu_mqtt_disconnect() { return 0; }

int init_iot() {
    init_lte_gpio();
    init_lna_gpio();
    init_can_gpio();
    sensor_mdm_init();
    if (init_mcu_usart() != 1) {
        puts("## init_mcu_usart failed\r");
        return 0;
    }
    // Bitwise | does not short-circuit: all five run whatever the others return, and the language
    // leaves their order open.
    int ret = init_lock_usart() | init_zirko_ecu() | mcu_bt_init() | init_gps() | init_rx820();
    if (ret == 1) {
        printf("%s/%s SDK Version:%s\n", __DATE__, __TIME__, kSdkVersion);
        return 1;
    }
    puts("## ret != IOT_SUCCESS\r");
    return 0;
}

int init_iotsdk() { return init_iot(); }

int free_iot() {
    mcu_bt_deinit();
    return 1;
}

// There is no size parameter, so the buffer must hold the longest entry. A known kind returns 1
// even when nothing is copied, as for kind 2 or a null buffer.
int iot_get_ver(int kind, char* out) {
    for (const auto& v : kVersions) {
        if (v.kind != kind) continue;
        if (v.text && out) memcpy(out, v.text, v.bytes);
        return 1;
    }
    return 0;
}

int init_cb(const iot_cb* cbs) {
    // The struct is copied, so the caller's may go away afterwards; null keeps the earlier
    // callbacks.
    if (cbs) f.callbacks = *cbs;
    return 1;
}

void cb_bt_msg(const void* data, int len) {
    if (data && f.callbacks.bt_msg) f.callbacks.bt_msg(data, len);
}

void cb_event_msg(const void* data, int len) {
    // Empty events are dropped here, whereas cb_bt_msg passes a zero length on.
    if (data && len != 0 && f.callbacks.event) f.callbacks.event(data, len);
}

int set_imei(const char* text) {
    if (!text) return 0;
    // Parsing stops at the first non-digit and leading zeros are lost: "0012x" is stored as 12,
    // and text without digits as 0.
    f.imei = strtoll(text, nullptr, 10);
    printf("imei --------- [%s] ------[%lld]-\r\n", text, f.imei);
    return 1;
}

long long getimei() { return f.imei; }

int iot_set_measure_gsensor(int level, int, int) {
    set_gsensor_level(level);
    return 1;
}

int iot_get_measure_gsensor(int* level, int*, int*) {
    // Only the level is filled in; the other two outputs stay as the caller left them.
    if (level) *level = get_gsensor_level();
    return 1;
}
