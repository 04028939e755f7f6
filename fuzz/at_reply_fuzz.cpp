// Modem AT replies through the reply codecs: signal quality, network standard, serial number.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cellular/lte_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The AT port hands its reply over as a C string.
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const char* text = reply.c_str();
    CsqReading csq = parse_csq(text);
    if (csq.values < 0) abort();
    parse_network_standard(text);
    // Larger than any reply the port delivers, so an overlong number shows as a length, not a write.
    std::array<char, 1024> sn{};
    int n = parse_lctsn(text, sn.data());
    if (n < 0 || static_cast<size_t>(n) >= sn.size() || strlen(sn.data()) != static_cast<size_t>(n)) abort();
    return 0;
}
