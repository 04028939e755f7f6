/*
 * Reads raw SIM files through one shared client: folder and file ids go out as hexadecimal text,
 * and the first field of the answer is decoded back into bytes.
 */
#include "modem/qmi/uim/src/nx_qmi_uim.h"

#include <array>

#include "modem/nx_link_client.h"
#include "support/byte_codec.h"

namespace nx {
namespace {

constexpr int kUimClientAttempts = 2;

ServiceClient& uim_client() {
    static auto* client = new ServiceClient("uim", kUimClientAttempts);
    return *client;
}

// High byte first whatever the host's byte order; the ids of a path are joined without separators,
// four digits each.
std::string word_hex(uint16_t w) {
    const std::array<uint8_t, 2> bytes{static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w & 0xff)};
    return hex_encode(bytes);
}

}  // namespace

std::optional<std::vector<uint8_t>> uim_read_transparent(std::span<const uint16_t> path, uint16_t file) {
    std::string path_hex;
    for (uint16_t p : path) path_hex += word_hex(p);
    auto fields = uim_client().request(link::req::kUimRead, {path_hex, word_hex(file)});
    if (!fields || fields->empty()) return std::nullopt;
    return hex_decode(fields->front());
}

}  // namespace nx
