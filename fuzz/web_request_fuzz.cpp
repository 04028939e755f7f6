// The live view's request reader on any bytes: a request it takes lies within the input and its
// bounds, and the same bytes read the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tools/velora_cloud_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    velora_cloud::HttpRequest a, b;
    const int got = velora_cloud::parse_http_request(in, a);
    if (got != velora_cloud::parse_http_request(in, b)) abort();
    if (got == 1) {
        if (a.consumed > size || a.body.size() > velora_cloud::kHttpBodyMax || a.path.empty() || a.path[0] != '/') abort();
        if (a.body != b.body || a.path != b.path || a.host != b.host) abort();
    }
    if (got == 0 && size > velora_cloud::kHttpHeadMax + 4 + velora_cloud::kHttpBodyMax) abort();
    return 0;
}
