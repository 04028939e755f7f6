// NMEA epochs parsed per second on one core: every sentence of a log into the six slots and the GSV
// collection, then the parser once per epoch (an epoch ends with its GGA), as the positioning thread
// runs it. Prints one line "epochs N seconds S epochs_per_s R" for bench/nmea_parse.sh.
// Usage: bench_nmea_parse LOG [MIN_SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gnss/nmea.h"

namespace {

using Epoch = std::vector<std::string>;

std::vector<Epoch> epochs_of(const std::string& log) {
    std::vector<Epoch> out;
    Epoch current;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start + (end < log.size() ? 1 : 0));
        start = end + 1;
        if (line.find('$') == std::string::npos) continue;
        const bool gga = line.find("GGA") != std::string::npos;
        current.push_back(std::move(line));
        if (gga) out.push_back(std::exchange(current, {}));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s LOG [MIN_SECONDS]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "bench_nmea_parse: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string log{std::istreambuf_iterator<char>(in), {}};
    const double min_s = argc > 2 ? std::atof(argv[2]) : 2.0;
    const std::vector<Epoch> epochs = epochs_of(log);
    if (epochs.empty()) {
        fprintf(stderr, "bench_nmea_parse: no epoch in %s\n", argv[1]);
        return 1;
    }
    nmea::SentenceSlots slots;
    nmea::GsvCollector gsv;
    nmea::FixState state;
    unsigned long long parsed = 0, checksum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        for (const Epoch& e : epochs) {
            for (const std::string& s : e) {
                nmea::Slot slot{};
                if (slots.store(s, &slot) && slot == nmea::Slot::GSV) gsv.rx820_get_all_gpgsv_data(s);
            }
            state.check_gps_nmea_data(slots, gsv);
            checksum += state.fix().latitudeV + state.fix().gps_snr_num;
        }
        parsed += epochs.size();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (elapsed < min_s);
    printf("epochs %llu seconds %.3f epochs_per_s %.0f (check %llu)\n", parsed, elapsed, parsed / elapsed, checksum % 1000);
    return 0;
}
