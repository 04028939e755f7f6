// velora-sim's control lines through the verb table into the models of a laid-out simulator: every
// answer is "ok ..." or "error ...", and what the verbs set in motion runs after each input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "control.h"
#include "layout.h"
#include "simulator.h"

namespace {
sim::Simulator* simulator = nullptr;  // lives as long as the process: the models keep timers on its loop
std::string root;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/velora-fuzz-sim-XXXXXX";
    if (!mkdtemp(dir)) abort();
    root = dir;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    sim::LayoutOptions options;
    options.root = root;
    simulator = new sim::Simulator(options);
    if (!simulator->prepare()) {
        fprintf(stderr, "the simulator could not lay out %s\n", dir);
        abort();
    }
    // What the verbs set in motion (answers on the lines, model timers) runs as it would between lines.
    simulator->serve_for({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::string answer = sim::dispatch_control(*simulator, line);
        if (!answer.starts_with("ok") && !answer.starts_with("error")) {
            fprintf(stderr, "answer neither ok nor error: %s\n", answer.c_str());
            abort();
        }
    }
    // What the verbs set in motion (answers on the lines, model timers) runs as it would between lines.
    simulator->serve_for({});
    return 0;
}
