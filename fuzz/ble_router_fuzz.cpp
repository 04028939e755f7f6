// BLE-line bytes and phone-app packets through the line's assembler and check into the router,
// and bike-bus frames through the relay to the app.
#include <cstdint>
#include <span>
#include <vector>

#include "bikebus/usart_lock_handle.h"
#include "ble/bt_handle.h"
#include "ble/usart_mcu_handle.h"
#include "fuzz_box.h"
#include "serial/frame_line.h"
#include "serial/message_ids.h"

namespace {

// A broker change from the app, once stored, restarts the box, which ends the process: the
// parser behind it has its own target (address), so only the data-less query goes through here.
bool ends_the_process(std::span<const uint8_t> frame) {
    const auto view = parse_bus_frame(frame);
    return view && view->id == MsgId::BROKER_ADDRESS && !view->data.empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_box::open("ble-router");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte says where the frames come from: the BLE line, or the bike bus on their way
    // to the app.
    const bool from_bike_bus = data[0] & 1;
    const std::vector<uint8_t> bytes = fuzz_box::line_bytes({data + 1, size - 1});
    const auto assembler = make_bus_frame_assembler();
    for (uint8_t b : bytes) {
        const auto frame = assembler->push(b);
        if (frame.empty() || !check_bus_frame_logged(frame) || ends_the_process(frame)) continue;
        const std::vector<uint8_t> copy(frame.begin(), frame.end());
        const auto* p = reinterpret_cast<const char*>(copy.data());
        if (from_bike_bus)
            router_ble_data(p, static_cast<int>(copy.size()));
        else
            dev_bluetooth_recv_handler(p, static_cast<int>(copy.size()));
    }
    set_communication_mode(CommunicationMode::NORMAL);
    return 0;
}
