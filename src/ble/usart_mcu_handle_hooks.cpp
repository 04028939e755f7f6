// Stand-ins for operations of the bike-bus control requests and component queries that this link
// calls. Each moves to its own file when that part is written.
#include <array>

#include "ble/usart_mcu_handle.h"

namespace {
constexpr uint16_t kIdStateOfCharge = 0xF507;
}

// One data-less state-of-charge request to a battery; the answer is folded in by the bus handlers.
int read_battery_soc(uint8_t address) {
    std::array<uint8_t, kFrameOverhead> frame{};
    const size_t n = build_bus_frame(address, static_cast<uint8_t>(NodeAddress::BOX), kIdStateOfCharge, {}, frame);
    return dev_send_to_GD32(frame.data(), static_cast<int>(n));
}

// The BLE software version query is not built yet: nothing is asked, nothing is filled.
int get_extra_ble_info_t(void*) { return 0; }
