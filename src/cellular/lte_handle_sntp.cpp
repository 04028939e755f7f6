// Time synchronisation: one minimal SNTP exchange per server, tried in list order until one
// answers, then the service clock is set from the server's transmit time stamp.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cellular/cellular_io.h"
#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

namespace {


// A background thread walks the configured server list, and the first exchange that sets the clock
// ends it; after a pass with no success it pauses and starts over. An exchange resolves the server
// to one IPv4 address, sends a single request and waits for datagrams from that same address and
// port. The request packet is kept until the reply is judged, because its transmit stamp is the
// token the reply has to echo. Building, checking and parsing work on their arguments alone,
// without socket or clock.
constexpr uint8_t kClientHeader = 0x0B;  // leap indicator 0, version 1, mode 3 (client)
constexpr uint8_t kModeMask = 0x07;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kModeBroadcast = 5;
constexpr size_t kOriginateAt = 24;
constexpr size_t kTransmitAt = 40;
constexpr size_t kStampBytes = 8;
constexpr size_t kReceiveMax = 128;
constexpr int kWaits = 3;
constexpr unsigned kWaitMs = 1000;
constexpr unsigned kPassPauseS = 2;
constexpr size_t kDumpPerLine = 16;
constexpr size_t kServerBuf = 64;

struct SntpState {
    pthread_t thread{};
};
SntpState sntp;

struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Each byte is widened before its shift, since a plain byte promotes to signed int and 0x83 << 24
// would not fit there.
uint32_t read_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Takes the first result only. No service name is passed to the lookup, so the port is filled in
// afterwards, in network byte order.
bool resolve_ipv4(const std::string& host, uint16_t port, sockaddr_in& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    if (list->ai_family != AF_INET || list->ai_addrlen < sizeof(sockaddr_in)) return false;
    memcpy(&out, list->ai_addr, sizeof out);
    out.sin_port = htons(port);
    return true;
}

// Both sides are in network byte order, so the fields compare without conversion.
bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// A datagram from the server itself; anything from another address or port is dropped (-2).
ssize_t receive_from(int fd, uint8_t* buf, size_t size, const sockaddr_in& server) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A datagram longer than the buffer is cut to size, and an empty one returns 0, which is not
    // an error here.
    ssize_t n = recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return -1;
    if (len < sizeof from || !same_peer(from, server)) return -2;
    return n;
}

void dump_reply(std::span<const uint8_t> bytes) {
    std::string line;
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::array<char, 4> hex{};
        snprintf(hex.data(), hex.size(), "%02x ", bytes[i]);
        line += hex.data();
        // Flushes after every 16th byte and after the last one, so 48 bytes give three lines and
        // 20 bytes give lines of 16 and 4.
        if ((i + 1) % kDumpPerLine == 0 || i + 1 == bytes.size()) {
            mlog(LOG_ERROR, "%s\n", line.c_str());
            line.clear();
        }
    }
}

void* stnp_handle_loop(void*) {
    std::array<char, kServerBuf> server{};
    for (;;) {
        for (int i = 0; i < kNtpServerCount; ++i) {
            // The order matters: the lookup fills the buffer that the exchange then reads.
            if (get_ntp_server(i, server.data(), static_cast<int>(server.size())) && sntp_start(server.data(), 0))
                return nullptr;
        }
        platform::clock::sleep_s(kPassPauseS);
    }
}

}  // namespace

// ---- codec --------------------------------------------------------------------------------------

SntpPacket build_sntp_request(time_t now) {
    SntpPacket p{};
    p[0] = kClientHeader;
    // The sum is made in 64 bits and then cut to the 32-bit field. For now = 0 it is 2208988800,
    // or 0x83AA7E80, stored as 83 AA 7E 80 in bytes 40 to 43; the fraction in bytes 44 to 47 stays
    // zero.
    const auto seconds = static_cast<uint32_t>(static_cast<int64_t>(now) + kNtpUnixOffset);
    for (size_t i = 0; i < 4; ++i) p[kTransmitAt + i] = static_cast<uint8_t>(seconds >> (24 - 8 * i));
    return p;
}

SntpReply check_sntp_reply(std::span<const uint8_t> reply, const SntpPacket& request) {
    // Comes first because the later checks read up to byte 47 without testing the length again.
    if (reply.size() < kSntpReplyMin) return {SntpVerdict::Short, 0};
    const uint8_t mode = reply[0] & kModeMask;
    if (mode != kModeServer && mode != kModeBroadcast) return {SntpVerdict::BadMode, 0};
    // The server copies the request's transmit stamp into its originate stamp; a reply that does
    // not answer this very request (a spoofed or stale packet) must not set the clock.
    if (memcmp(reply.data() + kOriginateAt, request.data() + kTransmitAt, kStampBytes) != 0)
        return {SntpVerdict::WrongOriginate, 0};
    return {SntpVerdict::Accept, read_be32(reply.data() + kTransmitAt)};
}

// The returned host is a view into the entry, so the caller's text must outlive it. "host:8123"
// gives port 8123, while "host:" and ":123" are rejected.
std::optional<NtpServer> parse_ntp_server(std::string_view entry) {
    size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos) {
        if (entry.empty()) return std::nullopt;
        return NtpServer{entry, kNtpPort};
    }
    std::string_view host = entry.substr(0, colon);
    std::string_view digits = entry.substr(colon + 1);
    // Five digits at most keep the sum below 100000, so it cannot overflow; "70000" passes here
    // and fails the range check below.
    if (host.empty() || digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return NtpServer{host, static_cast<uint16_t>(port)};
}

// ---- exchange -----------------------------------------------------------------------------------

int sntp_start(const char* server, int hours) {
    if (!server) return 0;
    std::optional<NtpServer> entry = parse_ntp_server(server);
    if (!entry) return 0;
    // The view may end at a colon instead of a terminator, so the resolver needs its own
    // terminated copy.
    const std::string host(entry->host);
    sockaddr_in addr{};
    if (!resolve_ipv4(host, entry->port, addr)) return 0;
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return 0;

    const SntpPacket request = build_sntp_request(platform::clock::now());
    if (sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
        return 0;

    std::array<uint8_t, kReceiveMax> buf{};
    // The request is not sent again: a timeout or a dropped datagram uses up one of the three
    // waits, so a silent server costs about three seconds.
    for (int attempt = 0; attempt < kWaits; ++attempt) {
        if (!cellular::wait_readable(fd.get(), kWaitMs)) continue;
        ssize_t n = receive_from(fd.get(), buf.data(), buf.size(), addr);
        if (n == -1) return 0;
        if (n == -2) {
            mlog(LOG_ERROR, "%d:%s   host:%s reply from another address dropped \n", __LINE__, __func__, server);
            continue;
        }
        size_t got = static_cast<size_t>(n);
        if (got < kSntpReplyMin && cellular::wait_readable(fd.get(), kWaitMs)) {
            // A second datagram is appended behind the first, within the space left. If it fails
            // or comes from another peer, the length stays short and the check below ends the
            // exchange.
            ssize_t more = receive_from(fd.get(), buf.data() + got, buf.size() - got, addr);
            if (more > 0) got += static_cast<size_t>(more);
        }

        std::span<const uint8_t> reply(buf.data(), got);
        SntpReply verdict = check_sntp_reply(reply, request);
        switch (verdict.verdict) {
        case SntpVerdict::Short:
            return 0;
        case SntpVerdict::BadMode:
            mlog(LOG_ERROR, "%d:%s   host:%s mode error \n", __LINE__, __func__, server);
            // Taking 48 bytes is valid because this verdict is reached only after the length
            // check.
            dump_reply(reply.first(kSntpReplyMin));
            return 0;
        case SntpVerdict::WrongOriginate:
            mlog(LOG_ERROR, "%d:%s   host:%s reply does not answer the request, dropped \n", __LINE__, __func__, server);
            // Keeps waiting instead of giving up, as the matching reply may still be on its way.
            continue;
        case SntpVerdict::Accept:
            break;
        }
        // With hours 0, a stamp of 3913056000 becomes Unix time 1704067200; hours 8 would add
        // 28800.
        const int64_t seconds = static_cast<int64_t>(verdict.transmit_seconds) + int64_t{hours} * 3600 - kNtpUnixOffset;
        if (!platform::clock::set_wall(static_cast<time_t>(seconds))) {
            mlog(LOG_ERROR, "%d:%s   host:%s settimeofday \n", __LINE__, __func__, server);
            return 0;
        }
        mlog(LOG_DEBUG, "%d:%s   host:%s get time ok \n", __LINE__, __func__, server);
        return 1;
    }
    return 0;
}

// The thread is detached, so the handle cannot be joined, and the thread may already have finished
// when the caller gets it.
pthread_t load_sntp() {
    sntp.thread = start_detached_thread("time-sync", stnp_handle_loop);
    return sntp.thread;
}
