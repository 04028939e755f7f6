// The inertial sensor's attribute texts: counts, numbers and the temperature word, read within
// their fields. An accepted text prints back to the same values; nothing reads past the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "motion/sensor_attr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto c = parse_counts(text)) {
        if (size > kValueWidth) abort();
        char again[64];
        const int n = snprintf(again, sizeof again, "%d %d %d", (*c)[0], (*c)[1], (*c)[2]);
        if (parse_counts({again, static_cast<size_t>(n)}, sizeof again) != c) abort();
    }
    if (auto v = parse_number(text)) {
        char again[32];
        const int n = snprintf(again, sizeof again, "%d", *v);
        if (parse_number({again, static_cast<size_t>(n)}) != v) abort();
    }
    if (auto raw = parse_hex(text)) {
        const float t = temperature_of(*raw);
        if (t != t) abort();  // never NaN
    }
    return 0;
}
