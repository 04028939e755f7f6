// The machine's price of one wake-up: a thread that only sleeps PERIOD_MS at a time, COUNT times,
// and prints its time on a CPU per run from /proc/thread-self/schedstat (the same counter
// bench/idle_cpu.sh reads per thread of the service). An idle service's share of a core is about its
// wake-ups a second times this, whatever each wake-up does.
// Usage: bench_wake_cost [PERIOD_MS] [COUNT]   (default 100 ms, 50 times)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

struct Sched {
    unsigned long long on_cpu_ns = 0;
    unsigned long long runs = 0;
};

Sched now() {
    Sched s;
    unsigned long long waited = 0;
    std::ifstream("/proc/thread-self/schedstat") >> s.on_cpu_ns >> waited >> s.runs;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const long period_ms = argc > 1 ? std::atol(argv[1]) : 100;
    const long count = argc > 2 ? std::atol(argv[2]) : 50;
    if (period_ms <= 0 || count <= 0) {
        std::fprintf(stderr, "usage: bench_wake_cost [PERIOD_MS] [COUNT]\n");
        return 2;
    }
    const timespec period{period_ms / 1000, (period_ms % 1000) * 1'000'000L};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);  // the start-up's own work behind us
    const Sched before = now();
    for (long i = 0; i < count; ++i) clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
    const Sched after = now();
    const unsigned long long runs = after.runs - before.runs;
    if (runs == 0) return 1;
    std::printf("wake_cost %.1f us on a CPU per run (%llu runs of %ld ms)\n",
                static_cast<double>(after.on_cpu_ns - before.on_cpu_ns) / 1000.0 / static_cast<double>(runs), runs,
                period_ms);
    return 0;
}
