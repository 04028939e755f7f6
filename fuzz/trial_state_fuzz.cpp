// The trial-state file as stored bytes: the service's loader reads it from a sandbox; whatever it
// takes must come back the same through the writer, so the launcher and the service never read one
// state two ways.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "update/zirko_trial.h"

namespace {

std::string sandbox;
std::string state_file;

bool same(const TrialState& a, const TrialState& b) {
    return a.phase == b.phase && a.image == b.image && a.previous == b.previous && a.starts == b.starts &&
           a.bound_s == b.bound_s && a.reason == b.reason;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/velora-fuzz-trial-XXXXXX";
    if (!mkdtemp(dir)) abort();
    sandbox = dir;
    atexit([] { std::error_code ec; std::filesystem::remove_all(sandbox, ec); });
    setenv("VELORA_ROOT", dir, 1);
    std::filesystem::create_directories(std::string(dir) + "/iot/conf");
    state_file = platform::target_path(kTrialStateFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (FILE* f = fopen(state_file.c_str(), "wb")) {
        if (size) fwrite(data, 1, size, f);
        fclose(f);
    }
    const auto loaded = load_trial_state();
    if (!loaded) return 0;
    if (loaded->phase != TrialPhase::COMMITTED && (loaded->image.empty() || loaded->previous.empty())) abort();
    const auto again = parse_trial_state(format_trial_state(*loaded));
    if (!again || !same(*again, *loaded)) abort();
    return 0;
}
