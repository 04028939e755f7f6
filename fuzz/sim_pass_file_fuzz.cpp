// velora-sim's password-file loader on any file content: the input written to a 0600 file in a
// private folder and read back. A password it finds is the file's first line exactly: non-empty,
// without a line end, no longer than the loader reads; a refusal names the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pass_file.h"

namespace {
std::string dir;
std::string file;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char path[] = "/tmp/velora-fuzz-pass-XXXXXX";
    if (!mkdtemp(path)) abort();
    dir = path;
    file = dir + "/box.pass";
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    chmod(file.c_str(), 0600);
    std::string pass, error;
    const bool ok = sim::read_pass_file(file, pass, error);
    const std::string_view first = text.substr(0, std::min(text.find_first_of("\r\n"), sim::kPassFileMax));
    if (ok != !first.empty()) {
        fprintf(stderr, "read_pass_file %s a file whose first line is %zu bytes\n", ok ? "took" : "refused", first.size());
        abort();
    }
    if (ok && (pass != first || pass.find_first_of("\r\n") != std::string::npos)) abort();
    if (!ok && error.find(file) == std::string::npos) abort();
    // The same text from a file others may read is always refused.
    chmod(file.c_str(), 0644);
    if (sim::read_pass_file(file, pass, error) || error.find("readable by others") == std::string::npos) abort();
    return 0;
}
