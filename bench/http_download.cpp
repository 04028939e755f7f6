// Downloads one file from an HTTP server with the box's downloader ROUNDS times and prints the
// best and median throughput ("result BEST MEDIAN" in MiB/s on stderr). Run by bench/http_download.sh, which starts the server.
// Usage: bench_http_download PORT PATH ROUNDS   (VELORA_ROOT names the sandbox for the output file)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update/http_get.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: bench_http_download PORT PATH ROUNDS\n");
        return 2;
    }
    if (!platform::environment_ready()) return 2;
    const int port = atoi(argv[1]);
    const int rounds = std::max(1, atoi(argv[3]));
    const char* out = "/tmp/http_download.bin";
    std::vector<double> mib_s;
    double bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (http_get("127.0.0.1", port, argv[2], out, nullptr) != 1) {
            fprintf(stderr, "bench_http_download: download %d failed\n", i);
            return 1;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        struct stat st {};
        stat(platform::target_path(out).c_str(), &st);
        bytes = static_cast<double>(st.st_size);
        mib_s.push_back(bytes / (1024.0 * 1024.0) / s);
    }
    std::sort(mib_s.begin(), mib_s.end());
    fprintf(stderr, "bench_http_download: %d downloads of %.0f bytes\n", rounds, bytes);
    // On stderr: stdout carries the downloader's own console lines.
    fprintf(stderr, "result %.2f %.2f\n", mib_s.back(), mib_s[mib_s.size() / 2]);  // best, median MiB/s
    return 0;
}
