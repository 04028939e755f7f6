// The signature file as fetched: the reader takes 64 bytes or their 128 hex digits and nothing
// else; a taken one is checked against a provisioned key and a small image, which must refuse it
// unless it is the image's true signature (never, for fuzzed bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "update/image_signature.h"

namespace {

std::string sandbox;
// An Ed25519 public key (RFC 8032, test 1) and an image it never signed.
constexpr const char* kKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kImage = "/iot/lib/libVeloraEx.so";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/velora-fuzz-signature-XXXXXX";
    if (!mkdtemp(dir)) abort();
    sandbox = dir;
    atexit([] { std::error_code ec; std::filesystem::remove_all(sandbox, ec); });
    setenv("VELORA_ROOT", dir, 1);
    std::filesystem::create_directories(std::string(dir) + "/iot/lib");
    if (FILE* f = fopen(platform::target_path(kImage).c_str(), "wb")) {
        fputs("not signed by anyone", f);
        fclose(f);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto sig = parse_signature({data, size});
    if (!sig) return 0;
    if (size != kSignatureBytes && size < 2 * kSignatureBytes) abort();
    const std::string key(kKeyPem);
    if (verify_image_signature(kImage, *sig, {reinterpret_cast<const uint8_t*>(key.data()), key.size()}) != 0) abort();
    return 0;
}
