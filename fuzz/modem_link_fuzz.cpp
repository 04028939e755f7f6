// Bytes from the modem-services socket through the line splitter and the message codec: every line
// that decodes must encode to a line that decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modem/nx_link.h"
#include "support/byte_codec.h"

using namespace nx::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    LineSplitter splitter;
    // Fed in two pieces, so a line cut across reads is part of the test.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    splitter.feed(bytes.substr(0, cut));
    splitter.feed(bytes.substr(cut));
    while (auto line = splitter.next()) {
        if (line->size() > kMaxLine) abort();
        auto message = decode(*line);
        if (!message) continue;
        std::string again = encode(*message);
        if (again.empty() || again.back() != '\n') abort();
        again.pop_back();
        auto round = decode(again);
        if (!round || !(*round == *message)) abort();
    }
    if (auto raw = hex_decode(bytes)) {
        if (hex_encode(*raw).size() != bytes.size()) abort();
    }
    return 0;
}
