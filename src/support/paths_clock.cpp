/*
 * Routes path mapping and clock reads through four replaceable handlers. The three clock calls
 * test their slot each time and use the OS clock while it is empty; target_path calls its slot
 * without a test.
 */
#include "support/paths_clock.h"

#include "support/upcall.h"

namespace paths_clock {
namespace {

constinit Upcall<std::string(std::string_view)> g_target_path;
constinit Upcall<time_t()> g_now;
constinit Upcall<timeval()> g_wall;
constinit Upcall<bool(time_t, tm*)> g_local;

}  // namespace

void install(const Sink& sink) {
    // A null field leaves its slot alone, so it cannot remove a handler installed earlier.
    if (sink.target_path) g_target_path.install(sink.target_path);
    if (sink.now) g_now.install(sink.now);
    if (sink.wall) g_wall.install(sink.wall);
    if (sink.local) g_local.install(sink.local);
}

// Not installed: "" — fopen/open/stat of an empty path fail with ENOENT.
std::string target_path(std::string_view box_path) { return g_target_path(box_path); }

time_t now() { return g_now.installed() ? g_now() : time(nullptr); }

timeval wall() {
    if (g_wall.installed()) return g_wall();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

bool local(time_t t, tm* out) {
    if (g_local.installed()) return g_local(t, out);
    return out && localtime_r(&t, out) != nullptr;
}

}  // namespace paths_clock
