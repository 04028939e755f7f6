// The message ids of the serial frames, one catalogue for the service, the simulator and the tests.
// Named after what the message carries; the values are the wire values, sent low byte first.
#pragma once

#include <cstddef>
#include <cstdint>

enum class MsgId : uint16_t {
    // Motor controller, display and the bike's own messages.
    STATE = 0x0001,
    SOFTWARE_VERSION = 0x0002,
    BOOT_VERSION = 0x0003,
    SERIAL_NUMBER = 0x0004,
    HARDWARE_VERSION = 0x0005,
    HMI_UART_PROTOCOL = 0x0006,
    BOOT_MESSAGE = 0x0007,
    BIKE_ID = 0x0008,
    NEXT_SERVICE_TURN = 0x0101,
    ODOMETER = 0x010D,
    SUPPORT_LEVEL = 0x0117,
    MOTOR_LIGHT = 0x0119,
    MOTOR_LOCK = 0x011A,
    BIKE_SERVICE_REQUIRED = 0x011B,
    WOKEN_FOR_LORA = 0x011C,
    RANGE = 0x0120,
    MOVEMENT_DETECTED = 0x0121,
    ORDER_NUMBER = 0x0158,
    BATTERY_LEVEL = 0x070A,
    RIDER_POWER = 0x0710,
    MOTOR_POWER = 0x0711,
    ROTATION_RPM = 0x090B,
    ERROR = 0x1002,
    APP_CTRL = 0xF103,
    APP_STATUS = 0xF104,
    DISPLAY_CTRL = 0xF105,
    DISPLAY_STATUS = 0xF106,
    SYSTEM_STATUS = 0xF107,  // also the system-power request

    // The box, the BLE microcontroller and the GD32.
    IMEI = 0xF400,
    BACKUP_VOLTAGE = 0xF402,
    KEY_LINE = 0xF403,  // the ACC line the BLE microcontroller drives
    MAIN_BATTERY_STATUS = 0xF404,
    ICCID = 0xF408,
    GPS_SIGNAL = 0xF409,  // also the poller's broadcast of the GNSS signal figure
    POSITION = 0xF40A,
    LTE_SIGNAL = 0xF40B,  // also the poller's broadcast of the CSQ
    GYROSCOPE = 0xF40C,   // the phone app's 0xF40C answers the accelerometer
    GD32_APP_VERSION = 0xF40D,
    GD32_BOOT_VERSION = 0xF40E,
    BLE_APP_VERSION = 0xF413,
    BLE_MAC = 0xF414,
    BLE_EEPROM = 0xF415,
    BLE_CONNECT = 0xF416,
    MODULE_SN = 0xF417,
    BOX_SOFTWARE_VERSION = 0xF418,
    LTE_NETWORK = 0xF419,
    BACKUP_CHARGING = 0xF41A,
    MODEL = 0xF41B,
    BRANCH = 0xF41C,
    COMMUNICATION_MODE = 0xF41D,
    BROKER_PROFILE = 0xF41E,
    FACTORY_MODE = 0xF41F,
    SATELLITES = 0xF420,
    LTE_CALIBRATION = 0xF421,  // factory station: the board flags of the modem information
    PCBA_TEST1 = 0xF422,
    PCBA_TEST2 = 0xF423,
    ACCELEROMETER = 0xF424,
    CAN_TEST = 0xF425,
    NET_LED_TEST = 0xF426,  // factory station: the status LEDs
    GPS_LED_TEST = 0xF427,
    REPORT_INTERVAL = 0xF428,
    TIDY_INTERVAL = 0xF429,
    POWER_ON_OFF = 0xF42A,
    BACKUP_BMS_MODEL = 0xF42B,
    LOW_POWER_THRESHOLD = 0xF42C,  // also the box's ready-to-sleep notice to the BLE microcontroller
    BACKUP_CAPACITY = 0xF42D,
    BROKER_ADDRESS = 0xF42E,
    BATTERY_INTERVAL = 0xF430,
    POSITIONING_INFO = 0xF431,
    NETWORK_STANDARD = 0xF432,
    THEFT = 0xF433,
    UPDATE = 0xF434,
    GPS_VALID = 0xF435,
    HARDWARE_MODEL = 0xF442,
    AUTO_LOCK = 0xF446,

    // Battery packs.
    BATTERY_MANUFACTURER = 0xF500,
    BATTERY_MODEL = 0xF501,
    BATTERY_MANUFACTURE_DATE = 0xF502,
    BATTERY_TEMPERATURE = 0xF504,
    BATTERY_VOLTAGE = 0xF505,
    BATTERY_CURRENT = 0xF506,
    BATTERY_SOC = 0xF507,
    BATTERY_REMAINING = 0xF508,
    BATTERY_FULL_CAPACITY = 0xF509,
    BATTERY_CYCLE_COUNT = 0xF50A,
    BATTERY_LAST_CHARGE = 0xF50B,
    BATTERY_HEALTH = 0xF50E,
    BATTERY_CHARGING = 0xF523,
    BATTERY_STANDBY_TIME = 0xF533,

    SKIP_PASSWORD = 0xF60F,
    // The wheel-hub lock (address 9). The box sends both of its requests with 0xF60F: the key
    // agreement carries the box's public value (4 bytes), the lock command one encrypted block
    // (16 bytes), and the hub lock tells them apart by that length. It answers the key agreement
    // with 0xF60E (its own public value, 4 bytes) and the lock command with 0xF60F (1 byte:
    // 1 obeyed, 0 refused). The bike bus hands both answers from the hub lock to the pending
    // exchange, so 0xF60F from the hub lock is never taken for the display's password skip.
    HUB_LOCK_KEY = 0xF60E,
    HUB_LOCK_COMMAND = 0xF60F,  // the value of SKIP_PASSWORD, told apart by the sender
    BLE_NAME = 0xFF03,
    BLE_NAME_PREFIX = 0xFF05,
    SLAVE_MASTER_MODE = 0xFF12,
};

// The wire value of an id.
constexpr uint16_t wire(MsgId id) { return static_cast<uint16_t>(id); }

// For dispatch tables of {id, handler}: true when no id stands twice.
template <typename Table>
constexpr bool ids_unique(const Table& table) {
    for (size_t i = 0; i < table.size(); ++i)
        for (size_t j = i + 1; j < table.size(); ++j)
            if (table[i].id == table[j].id) return false;
    return true;
}
