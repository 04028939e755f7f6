// Bike-bus bytes through the line's reader stage (assembler, check, phone-app shortcut) and its
// handler stage into the box's handler table.
#include <cstdint>
#include <span>
#include <vector>

#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_link.h"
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
    if (view->id == MsgId::UPDATE) return true;
    return view->id == MsgId::BOOT_MESSAGE && !view->data.empty() &&
           view->data[0] == static_cast<uint8_t>(UpgradeCommand::RESTART);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_box::open("bike-bus");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes = fuzz_box::line_bytes({data, size});
    // The line's two stages in turn: the reader cuts and checks, takes frames for the phone app
    // itself and queues the rest; the handler thread cuts and checks the queued bytes again and
    // hands each frame to the receive callback.
    const auto reader = make_bus_frame_assembler();
    std::vector<uint8_t> queued;
    for (uint8_t b : bytes) {
        const auto frame = reader->push(b);
        if (frame.empty() || !check_bus_frame_logged(frame) || ends_the_process(frame)) continue;
        if (bike_bus_reader_shortcut(frame)) continue;
        queued.insert(queued.end(), frame.begin(), frame.end());
    }
    const auto handler = make_bus_frame_assembler();
    for (uint8_t b : queued) {
        const auto frame = handler->push(b);
        if (frame.empty() || !check_bus_frame_logged(frame)) continue;
        const std::vector<uint8_t> copy(frame.begin(), frame.end());  // the callback gets its own bytes
        dev_GD32_recv_handler(reinterpret_cast<const char*>(copy.data()), static_cast<int>(copy.size()));
    }
    // Modes a frame switched on would leak into the next input.
    set_communication_mode(CommunicationMode::NORMAL);
    return 0;
}
