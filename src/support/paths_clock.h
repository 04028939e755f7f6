// What the support helpers need from the system under them: where a box path lies here, and the
// service's clock. The platform installs its own when its backend is linked in; until then box paths
// map to nothing (every open fails, so nothing outside a sandbox is touched) and the clock is the
// OS clock.
#pragma once

#include <sys/time.h>

#include <ctime>
#include <string>
#include <string_view>

namespace paths_clock {

struct Sink {
    std::string (*target_path)(std::string_view box_path) = nullptr;
    time_t (*now)() = nullptr;        // wall seconds
    timeval (*wall)() = nullptr;      // wall time with microseconds
    bool (*local)(time_t t, tm* out) = nullptr;  // local calendar time
};

// A field left nullptr keeps the default above.
void install(const Sink& sink);

std::string target_path(std::string_view box_path);
time_t now();
timeval wall();
bool local(time_t t, tm* out);

}  // namespace paths_clock
