#include "cloud/rx820_handle.h"

#include <array>
#include <cstdio>

#include "bikebus/usart_lock_handle.h"
#include "cellular/lte_handle.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "service/iot_common.h"
#include "support/nuvix_string.h"

namespace {

constexpr uint16_t kEventRecordHead = 1;
constexpr uint16_t kEventValueLength = 2;
constexpr uint8_t kEventLowPowerThreshold = 3;

// The value an event type carries; false for types without one.
bool event_value(uint8_t type, uint16_t& value) {
    switch (type) {
        case kEventLowPowerThreshold:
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
            return false;
    }
}

}  // namespace

// Filled in with the tidy-data and battery report tasks and the system-backup task.
int init_rx820x() { return 1; }

int post_iot_event_trigger_message(int type) {
    iot_event_record_t record{};
    record.head = kEventRecordHead;
    record.utc = static_cast<uint32_t>(platform::clock::now());
    record.type = static_cast<uint8_t>(type & 0xFF);
    if (event_value(record.type, record.value)) record.value_len = kEventValueLength;

    std::array<char, 64> imei{};
    get_modem_imei(imei.data());
    std::array<char, 128> topic{};
    if (make_evt_data_topic(imei.data(), topic.data(), static_cast<int>(topic.size())) < 0) return 0;

    std::array<uint8_t, kEventRecordSize> bytes{};
    pack_event_record(record, bytes.data());
    std::array<char, 2 * kEventRecordSize + 1> text{};
    const int len = at_hex_to_chars(bytes.data(), kEventRecordSize, text.data(), 2 * kEventRecordSize);
    printf(" \r\n event_post: %s \r\n", text.data());
    return dev_mqtt_post(topic.data(), text.data(), len);
}
