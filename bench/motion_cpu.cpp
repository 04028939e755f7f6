// CPU share of the motion thread at its sampling rate. The thread runs in this process against
// sensor attribute files in a temporary sandbox (a parked bike, the settings file of a provisioned
// box), with nothing else of the service started, so the process's CPU time is the thread's.
//
// The thread samples every 100 ms of device time; VELORA_TIME_SCALE (default 10) runs it that many
// times faster so a short run counts many samples. The report gives the cost of one sample and the
// share of one core it takes at the real ten samples a second.
// Usage: bench_motion_cpu [HOST_SECONDS]   (build without sanitizers for a meaningful figure)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "motion/sensor_handle.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    FILE* f = fopen(p.c_str(), "w");
    if (!f) {
        fprintf(stderr, "motion_cpu: cannot write %s\n", p.c_str());
        exit(1);
    }
    fputs(text.c_str(), f);
    fclose(f);
}

double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const double host_s = argc > 1 ? atof(argv[1]) : 10.0;
    if (!getenv("VELORA_TIME_SCALE")) setenv("VELORA_TIME_SCALE", "10", 1);
    char tmpl[] = "/tmp/velora-motion-cpu-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    setenv("VELORA_ROOT", root.c_str(), 1);

    const fs::path in = root / "sys/devices/virtual/input";
    put(in / "input0/name", "qpnp_pon\n");
    put(in / "input1/name", "icm42607_accel\n");
    for (const char* a : {"enable", "acc_range", "acc_odr"}) put(in / "input1" / a, "0\n");
    put(in / "input1/acc_value", "-572 3 16374\n");
    put(in / "input1/temperature", "0x0400\n");
    put(in / "input2/name", "icm42607_gyro\n");
    for (const char* a : {"gyro_enable", "gyro_range", "gyro_odr"}) put(in / "input2" / a, "0\n");
    put(in / "input2/gyro_value", "1 -2 0\n");
    put(root / "sys/bus/i2c/drivers/bmi160/codec_power", "0\n");
    put(root / "iot/conf/iot.ini", "[IotCfg]\nstolenMode=1\nTidyDataInterval=30\n");

    const double scale = platform::clock::scale();
    freopen("/dev/null", "w", stdout);  // the thread's console lines are not the measurement
    if (sensor_mdm_init() != 1) return 1;

    // Past the start delay and the filter's warm-up (10 s + 10 s of device time).
    std::this_thread::sleep_for(std::chrono::duration<double>(22.0 / scale));
    const double cpu0 = cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(host_s));
    const double cpu = cpu_s() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const double samples = wall * scale * 10.0;
    const double per_sample_us = cpu / samples * 1e6;
    fprintf(stderr, "motion_cpu: time scale %.0f, %.1f s host, %.0f samples\n", scale, wall, samples);
    fprintf(stderr, "motion_cpu: %.1f us CPU per sample; %.3f%% of one core at %.0f samples/s here\n", per_sample_us,
            100.0 * cpu / wall, scale * 10.0);
    fprintf(stderr, "motion_cpu: at the real rate of 10 samples/s: %.4f%% of one core\n", per_sample_us * 10.0 / 1e4);
    fs::remove_all(root);
    return 0;
}
