// SNTP replies checked against the request they answer, and time-server entries from the settings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cellular/lte_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const SntpPacket request = build_sntp_request(1700000000);
    SntpReply reply = check_sntp_reply({data, size}, request);
    if (reply.verdict == SntpVerdict::Accept && size < kSntpReplyMin) abort();
    const std::string_view entry(reinterpret_cast<const char*>(data), size);
    if (auto server = parse_ntp_server(entry)) {
        // The host is a piece of the entry, never beyond it.
        if (server->host.data() < entry.data() || server->host.data() + server->host.size() > entry.data() + entry.size())
            abort();
    }
    return 0;
}
