// The project's MD5 against OpenSSL's at the downloader's 512-byte updates, over one 1 MiB
// buffer per iteration. Usage: bench_md5 [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <cstdint>
#include <vector>

#include "support/md5.h"

namespace {

// Both benchmarks hash one shared pseudo-random buffer, with the update size taken from the
// benchmark argument, and report bytes processed so that their rates compare directly.
constexpr size_t kBuffer = 1 << 20;

// Filled on the first call and reused afterwards; both benchmarks call it ahead of their timed
// loop, so the filling is not measured.
const std::vector<uint8_t>& data() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(kBuffer);
        uint32_t x = 12345;
        // The fixed seed gives the same bytes on every run. Unsigned arithmetic wraps modulo 2^32,
        // and the top byte is kept because the low bits of such a generator repeat quickly.
        for (auto& b : v) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        return v;
    }();
    return d;
}

void BM_ProjectMd5(benchmark::State& state) {
    const size_t step = static_cast<size_t>(state.range(0));
    const auto& d = data();
    uint8_t digest[16];
    for (auto _ : state) {
        psMd5_t ctx;
        // A fresh context per iteration, so set-up and final padding count towards the time.
        psMd5Init(&ctx);
        for (size_t at = 0; at < d.size(); at += step) psMd5Update(&ctx, d.data() + at, static_cast<uint32_t>(step));
        psMd5Final(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

// OpenSSL's one-shot context interface is deprecated in 3.0 but is what the yardstick is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_OpenSslMd5(benchmark::State& state) {
    const size_t step = static_cast<size_t>(state.range(0));
    const auto& d = data();
    unsigned char digest[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        MD5_CTX ctx;
        MD5_Init(&ctx);
        for (size_t at = 0; at < d.size(); at += step) MD5_Update(&ctx, d.data() + at, step);
        // Digest first, context second: the reverse of psMd5Final.
        MD5_Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}
#pragma GCC diagnostic pop

}  // namespace

BENCHMARK(BM_ProjectMd5)->Arg(512)->Arg(100);
BENCHMARK(BM_OpenSslMd5)->Arg(512)->Arg(100);
BENCHMARK_MAIN();
