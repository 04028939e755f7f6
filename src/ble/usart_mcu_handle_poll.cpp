// The poller of the BLE microcontroller and the midnight battery refresh in low power.
#include <atomic>
#include <thread>

#include "ble/usart_mcu_handle.h"
#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_ctrl.h"
#include "serial/message_ids.h"
#include "support/low_power_status.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

namespace {

constexpr unsigned kPollSpacingS = 2;
constexpr unsigned kPollPausedS = 1;

constexpr unsigned kSocWindowS = 9;  // the refresh may start from 00:00:00 to 00:00:09
constexpr unsigned kSocBusSettleS = 6;
constexpr unsigned kSocSpacingS = 1;
constexpr int kSocRounds = 3;
constexpr std::array<NodeAddress, 3> kSocPacks{NodeAddress::BATTERY1, NodeAddress::BATTERY2, NodeAddress::BATTERY3};

struct Poll {
    std::atomic<unsigned> poller_generation{0};  // a poller runs while its generation is current
    std::atomic<bool> soc_read_flag{false};      // the midnight refresh is running
};
Poll& poll = *new Poll;

constexpr BleReadRow make_row(MsgId id) {
    return {kFrameStart, wire(NodeAddress::BLE_MCU), wire(NodeAddress::BOX),
            static_cast<uint8_t>(wire(id) & 0xFF), static_cast<uint8_t>(wire(id) >> 8), 0, 0, 0, 0, kFrameEnd};
}

bool poller_current(unsigned generation) { return poll.poller_generation.load() == generation; }

void communication_with_ble_loop(unsigned generation) {
    while (poller_current(generation)) {
        for (const BleReadRow& row : ble_read) {
            if (!poller_current(generation)) return;
            if (get_communication_mode() != CommunicationMode::NORMAL) {
                platform::clock::sleep_s(kPollPausedS);
                break;
            }
            const BleReadRow frame = build_ble_read_frame(row);
            dev_send_to_bluetooth(frame.data(), static_cast<int>(frame.size()));
            platform::clock::sleep_s(kPollSpacingS);
        }
    }
}

}  // namespace

// Backup battery charging, backup battery voltage, main battery status, phone connection state.
const std::array<BleReadRow, kBleReadRows> ble_read{make_row(MsgId::BACKUP_CHARGING), make_row(MsgId::BACKUP_VOLTAGE),
                                                    make_row(MsgId::MAIN_BATTERY_STATUS), make_row(MsgId::BLE_CONNECT)};

BleReadRow build_ble_read_frame(const BleReadRow& row) {
    BleReadRow frame{};
    build_bus_frame(frame_dst(row), frame_src(row), frame_id(row), {}, frame);
    return frame;
}

int ble_read_thread_create() {
    const unsigned generation = ++poll.poller_generation;
    start_detached_service_thread("ble-poller", [generation] { communication_with_ble_loop(generation); });
    return 1;
}

int ble_read_thread_destroy() {
    ++poll.poller_generation;  // the running poller ends before its next row
    return 1;
}

// ---- midnight battery refresh -------------------------------------------------------------------

void check_lowPower() {
    tm local{};
    if (!platform::clock::local(platform::clock::now(), &local)) return;
    check_lowPower_at(low_power_on() ? 1 : 0, local);
}

int check_lowPower_at(int low_power, const tm& local) {
    if (low_power == 0) return 0;
    mlog(LOG_DEBUG, "tm_hour = %d\r\n", local.tm_hour);
    mlog(LOG_DEBUG, "tm_min = %d\r\n", local.tm_min);
    if (local.tm_hour != 0 || local.tm_min != 0) return 0;
    mlog(LOG_DEBUG, "tm_sec = %d\r\n", local.tm_sec);
    if (local.tm_sec < 0 || static_cast<unsigned>(local.tm_sec) > kSocWindowS) return 0;
    bool idle = false;
    if (!poll.soc_read_flag.compare_exchange_strong(idle, true)) return 0;
    start_detached_service_thread("ble-soc-refresh", lowPower_soc_loop);
    return 1;
}

void lowPower_soc_loop() {
    mlog(LOG_DEBUG, "lowPower_soc_loop \r");
    open_lock_uart_task();  // without its poller: only these requests go out
    platform::clock::sleep_s(kSocBusSettleS);
    for (int read_cnt = 1; read_cnt <= kSocRounds; ++read_cnt) {
        for (NodeAddress pack : kSocPacks) {
            read_battery_soc(static_cast<uint8_t>(pack));
            platform::clock::sleep_s(kSocSpacingS);
        }
        mlog(LOG_DEBUG, "read_cnt = %d\r\n", read_cnt);
    }
    // Low power left while the packs were read: the link stays open for its poller.
    if (low_power_on()) close_lock_uart_task();
    poll.soc_read_flag.store(false);
    mlog(LOG_DEBUG, "exit lowPower_handle_loop\r");
}
