// Frames per second through the bike-bus frame codec and validator on one core, and the same as a
// multiple of the line rate (38400 baud, 8N1: 3840 bytes per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "serial/bus_frame.h"
#include "bikebus/usart_lock_handle_link.h"

namespace {

constexpr double kLineBytesPerSecond = 3840.0;

// One polling cycle's requests and a typical answer for each, as they cross the line.
std::vector<uint8_t> traffic(size_t& frames) {
    std::vector<uint8_t> stream;
    std::array<uint8_t, kPollFrameMax> poll{};
    std::array<uint8_t, 64> answer{};
    const PollValues values{.lte_csq = 20, .gps_valid = true, .gps_snr = 150};
    frames = 0;
    for (const PollRow& row : ebike_send) {
        const size_t n = build_poll_frame(row, values, poll);
        stream.insert(stream.end(), poll.begin(), poll.begin() + static_cast<long>(n));
        const std::array<uint8_t, 4> data{0x10, 0x27, 0x00, 0x00};
        const uint16_t id = static_cast<uint16_t>(row[3] | (row[4] << 8));
        const size_t m = build_bus_frame(0x06, row[1], id, data, answer);
        stream.insert(stream.end(), answer.begin(), answer.begin() + static_cast<long>(m));
        frames += 2;
    }
    return stream;
}

void set_rates(benchmark::State& state, size_t frames, size_t bytes) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["frames/s"] =
        benchmark::Counter(iterations * static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["x_line_rate"] =
        benchmark::Counter(iterations * static_cast<double>(bytes) / kLineBytesPerSecond, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// The receive path: byte-wise reassembly, then validation and field parsing of each frame.
void BM_ReceiveAndValidate(benchmark::State& state) {
    size_t frames = 0;
    const std::vector<uint8_t> stream = traffic(frames);
    BusFrameAssembler assembler;
    for (auto _ : state) {
        size_t valid = 0;
        for (uint8_t b : stream) {
            const auto f = assembler.push(b);
            if (f.empty() || !check_zirko_msg_valid(f.data(), static_cast<int>(f.size()))) continue;
            const auto view = parse_bus_frame(f);
            valid += view ? 1 : 0;
        }
        if (valid != frames) state.SkipWithError("frames lost");
        benchmark::DoNotOptimize(valid);
    }
    set_rates(state, frames, stream.size());
}
BENCHMARK(BM_ReceiveAndValidate);

// The send path: building the frames of one polling cycle and their answers.
void BM_Build(benchmark::State& state) {
    std::array<uint8_t, 64> out{};
    const std::array<uint8_t, 4> data{0x10, 0x27, 0x00, 0x00};
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const PollRow& row : ebike_send) {
            const uint16_t id = static_cast<uint16_t>(row[3] | (row[4] << 8));
            bytes += build_bus_frame(row[1], 0x06, id, {}, out);
            bytes += build_bus_frame(0x06, row[1], id, data, out);
            benchmark::DoNotOptimize(out);
        }
    }
    set_rates(state, 2 * ebike_send.size(), bytes);
}
BENCHMARK(BM_Build);

}  // namespace

BENCHMARK_MAIN();
