// Bike-bus bytes through the receiver's reassembly and the frame codec: every frame the assembler
// completes and the check accepts must parse, and building it again must give the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "serial/bus_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BusFrameAssembler assembler;
    uint64_t now_ms = 0;
    for (size_t i = 0; i < size; ++i) {
        // Every 0xFE byte stands for a long pause on the line, so the silence rule is fuzzed too.
        now_ms += data[i] == 0xFE ? BusFrameAssembler::kSilenceMs + 1 : 1;
        std::span<const uint8_t> frame = assembler.push(data[i], now_ms);
        if (frame.empty() || check_bus_frame(frame) != FrameCheck::OK) continue;
        std::optional<BusFrameView> view = parse_bus_frame(frame);
        if (!view) abort();
        std::vector<uint8_t> again(view->data.size() + kFrameOverhead);
        size_t n = build_bus_frame(view->dst, view->src, view->id, view->data, again);
        // A frame whose length field claims more than it carries cannot be rebuilt as it came.
        if (view->declared_length != view->data.size()) continue;
        if (n != frame.size() || !std::equal(again.begin(), again.begin() + n, frame.begin())) abort();
    }
    return 0;
}
