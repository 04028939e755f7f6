// String outputs of the modem layer: NUL-terminated and cut to the size the caller passes.
#pragma once

#include <cstring>
#include <string_view>

namespace nx {

inline void copy_text(char* out, int size, std::string_view text) {
    if (!out || size <= 0) return;
    size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace nx
