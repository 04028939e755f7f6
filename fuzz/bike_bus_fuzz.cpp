// Bike-bus bytes as the line delivers them: the reader's assembler and check, then every frame through the box's handler table.
#include <cstdint>
#include <span>
#include <vector>

#include "bikebus/usart_lock_handle.h"
#include "fuzz_box.h"
#include "serial/frame_line.h"
#include "serial/message_ids.h"
#include "update/zirko_opencpu.h"

namespace {

// Frames that would end the fuzzer rather than show a fault: the update command starts update
// threads, switches the library and restarts the box, and the upgrade transfer's restart step
// reboots. Both end in the platform's real restart, which ends the process.
bool ends_the_process(std::span<const uint8_t> frame) {
    const auto view = parse_bus_frame(frame);
    if (!view) return false;
    if (view->id == wire(MsgId::UPDATE)) return true;
    return view->id == wire(MsgId::BOOT_MESSAGE) && !view->data.empty() &&
           view->data[0] == static_cast<uint8_t>(UpgradeCommand::RESTART);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_box::open("bike-bus");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes = fuzz_box::line_bytes({data, size});
    // The handler thread's stage: its own assembler and the logged check, then the receive callback.
    const auto assembler = make_bus_frame_assembler();
    for (uint8_t b : bytes) {
        const auto frame = assembler->push(b);
        if (frame.empty() || !check_bus_frame_logged(frame) || ends_the_process(frame)) continue;
        const std::vector<uint8_t> copy(frame.begin(), frame.end());  // the callback gets its own bytes
        dev_GD32_recv_handler(reinterpret_cast<const char*>(copy.data()), static_cast<int>(copy.size()));
    }
    // Modes a frame switched on would leak into the next input.
    set_communication_mode(CommunicationMode::NORMAL);
    return 0;
}
