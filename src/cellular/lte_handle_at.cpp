// The modem AT channel: one command-and-reply exchange over the modem's AT port, and the small
// commands built on it (signal quality, network class, SIM readiness, airplane mode, reset, serial).
#include <fcntl.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "cellular/cellular_io.h"
#include "cellular/lte_handle.h"
#include "support/nuvix_common.h"

namespace {


constexpr unsigned kAtWaitMs = 2000;
constexpr size_t kEchoTail = 3;  // an echo matches the command without its last character and CR LF
constexpr int kSnAttempts = 3;
constexpr unsigned kSnRetryMs = 100;
constexpr size_t kSnOffset = 8;  // "+LCTSN:" and the opening quote
constexpr size_t kSnMax = 32;

constexpr size_t kSmallReply = 128;
constexpr int kSmallReplySize = 124;
constexpr size_t kReply = 320;

constexpr const char* kAtCsq = "AT+CSQ\r\n";
constexpr const char* kAtPsrat = "AT+PSRAT\r\n";
constexpr const char* kAtCpin = "AT+CPIN?\r\n";
constexpr const char* kAtCfunOff = "AT+CFUN=0\r\n";
constexpr const char* kAtCfunOn = "AT+CFUN=1\r\n";
constexpr const char* kAtCfunQuery = "AT+CFUN?\r\n";
constexpr const char* kAtReset = "AT+RESET\r\n";
constexpr const char* kAtSn = "AT+LCTSN=0,5\r\n";

struct AtChannel {
    std::mutex lock;  // serialises every exchange; exists from load, so no command can run before it
};
AtChannel at_channel;

// One exchange: the caller holds the lock when it wants one. Returns the length of the last chunk
// read, or the bytes written when nothing came back.
int exchange(const char* caller, const char* cmd, char* reply, int size, unsigned wait_ms, bool log_silence) {
    reply[0] = '\0';
    const std::string device = platform::target_path(kAtDevice);
    UniqueFd fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        mlog(LOG_ERROR, "%d/%s -- open[%s] failed\n", __LINE__, caller, kAtDevice);
        return 0;
    }
    // Whatever waits unread is no answer to this command: most often the reply to an earlier one that
    // came after its wait had ended. Read now, it would be taken for this command's reply.
    tcflush(fd.get(), TCIFLUSH);
    const size_t cmd_len = strlen(cmd);
    int result = static_cast<int>(write(fd.get(), cmd, cmd_len));
    const size_t echo_len = cmd_len > kEchoTail ? cmd_len - kEchoTail : 0;
    int kept = 0;
    for (;;) {
        if (!cellular::wait_readable(fd.get(), wait_ms)) {
            if (log_silence) mlog(LOG_ERROR, "%d/%s --%s---\n", __LINE__, caller, cmd);
            break;
        }
        const int room = size - kept - 1;
        if (room <= 0) break;  // full of echoes: a read of nothing would spin on pending data
        ssize_t n = read(fd.get(), reply + kept, static_cast<size_t>(room));
        result = static_cast<int>(n);
        if (n <= 0) continue;
        reply[kept + n] = '\0';
        if (echo_len > 0 && strncmp(reply + kept, cmd, echo_len) == 0) {
            kept += static_cast<int>(n);  // the modem's echo: its answer follows
            continue;
        }
        break;
    }
    return result;
}

bool nothing_back(int result, const char* reply) { return result <= 0 || reply[0] == '\0'; }

// "OK" to a radio switch: 0, otherwise -1.
int set_radio(const char* cmd, const char* caller) {
    printf("%d/%s --- entry ---.\n", __LINE__, caller);
    std::array<char, kReply> reply{};
    int ret = exec_at(cmd, reply.data(), static_cast<int>(reply.size()));
    if (nothing_back(ret, reply.data())) {
        mlog(LOG_ERROR, "%s exec at failed.\n", caller);
        return -1;
    }
    return strstr(reply.data(), "OK") ? 0 : -1;
}

struct StandardRule {
    std::string_view marker;
    int standard;
};

// Tested in this order after the "ERROR", "PSRAT:NONE" and missing "PSRAT" checks; the first hit wins.
constexpr std::array kStandardRules{
    StandardRule{"LTE", NET_LTE},      StandardRule{"TD LTE", NET_LTE},    StandardRule{"+PSRAT:TDD LTE", NET_LTE},
    StandardRule{"TDSCDMA", NET_LTE},  StandardRule{"FDD LTE", NET_LTE},   StandardRule{"HSPA+", NET_3G},
    StandardRule{"HSUPA", NET_3G},     StandardRule{"HSDPA", NET_3G},      StandardRule{"WCDMA", NET_3G},
    StandardRule{"EVDO", NET_2G},      StandardRule{"CDMA", NET_2G},       StandardRule{"CDMA&EVDO", NET_2G},
    StandardRule{"EHRPD", NET_2G},     StandardRule{"GPRS", NET_2G},       StandardRule{"GSM", NET_2G},
    StandardRule{"EDGE", NET_2G},
};

}  // namespace

// ---- codecs -------------------------------------------------------------------------------------

CsqReading parse_csq(const char* reply) {
    CsqReading r;
    const char* at = reply ? strstr(reply, "+CSQ:") : nullptr;
    if (!at) return r;
    int ber = 0;
    int n = sscanf(at, "+CSQ: %d,%d\r\n", &r.rssi, &ber);
    r.values = n > 0 ? n : 0;
    return r;
}

int parse_network_standard(const char* reply) {
    if (strstr(reply, "ERROR") || strstr(reply, "PSRAT:NONE")) return NET_NONE;
    if (!strstr(reply, "PSRAT")) return -1;
    for (const StandardRule& rule : kStandardRules)
        if (strstr(reply, rule.marker.data())) return rule.standard;
    return NET_NONE;
}

int parse_lctsn(const char* reply, char* out) {
    const char* at = strstr(reply, "+LCTSN:");
    if (!at) return 0;
    const char* start = at + std::min(kSnOffset, strlen(at));
    for (size_t i = 0; i < kSnMax && start[i] != '\0'; ++i) {
        putchar(start[i]);
        if (start[i] == '"') {
            memcpy(out, start, i);
            out[i] = '\0';
            return static_cast<int>(i);
        }
    }
    return 0;
}

// ---- exchanges ----------------------------------------------------------------------------------

int exec_at(const char* cmd, char* reply, int size) {
    if (!cmd || !reply || size <= 0) {
        mlog(LOG_ERROR, "%d/%s --\n", __LINE__, __func__);
        return 0;
    }
    std::lock_guard guard(at_channel.lock);
    return exchange(__func__, cmd, reply, size, kAtWaitMs, false);
}

// Bypasses the lock: only for a caller that knows no other command can run.
int exec_at_timeout(const char* cmd, char* reply, int size, int seconds) {
    if (!cmd || !reply || size <= 0) {
        mlog(LOG_ERROR, "%d/%s --\n", __LINE__, __func__);
        return 0;
    }
    return exchange(__func__, cmd, reply, size, seconds > 0 ? static_cast<unsigned>(seconds) * 1000u : 0u, true);
}

int get_csq(uint8_t* out) {
    std::array<char, kSmallReply> reply{};
    exec_at(kAtCsq, reply.data(), kSmallReplySize);
    const char* at = strstr(reply.data(), "+CSQ:");
    if (!at) return 0;
    printf("csq =%s \r\n", at);
    CsqReading r = parse_csq(at);
    if (r.values == 2 && out) *out = static_cast<uint8_t>(r.rssi);
    return r.values;
}

int get_standard() {
    std::array<char, kReply> reply{};
    int ret = exec_at(kAtPsrat, reply.data(), static_cast<int>(reply.size()));
    if (nothing_back(ret, reply.data())) {
        printf("%s exec at failed.\n", __func__);
        return -1;
    }
    printf("network_type: %s \n", reply.data());
    return parse_network_standard(reply.data());
}

int check_modem() {
    std::array<char, kReply> reply{};
    int ret = exec_at(kAtCpin, reply.data(), static_cast<int>(reply.size()));
    if (nothing_back(ret, reply.data())) {
        mlog(LOG_ERROR, "%s exec at failed.\n", __func__);
        return 0;
    }
    if (strstr(reply.data(), "READY")) return 1;
    mlog(LOG_ERROR, "%s check cpin failed.\n", __func__);
    return 0;
}

int network_set_airplane_on() { return set_radio(kAtCfunOff, __func__); }

int network_set_airplane_off() { return set_radio(kAtCfunOn, __func__); }

int network_get_radio() {
    std::array<char, kReply> reply{};
    exec_at(kAtCfunQuery, reply.data(), static_cast<int>(reply.size()));
    int fun = -1;
    const char* at = strstr(reply.data(), "+CFUN:");
    if (!at || sscanf(at, "+CFUN: %d", &fun) != 1 || fun < 0) return -1;
    return fun == 1 ? 1 : 0;
}

int network_radio_on_at_start() {
    const int radio = network_get_radio();
    if (radio == 1) return 0;
    mlog(LOG_ERROR, "%d/%s radio %s at start: airplane mode off\n", __LINE__, __func__, radio == 0 ? "off" : "unknown");
    network_set_airplane_off();
    return 1;
}

int lte_restart() {
    printf("%d/%s --- entry ---.\n", __LINE__, __func__);
    std::array<char, kReply> reply{};
    exec_at(kAtReset, reply.data(), static_cast<int>(reply.size()));
    if (!strstr(reply.data(), "OK")) return 0;
    platform::modem_reset_sent();  // the module restarts with its modem
    return 1;
}

int get_sn(char* out) {
    if (!out) return 0;
    for (int attempt = 0; attempt < kSnAttempts; ++attempt) {
        if (attempt > 0) platform::clock::sleep_ms(kSnRetryMs);
        std::array<char, kSmallReply> reply{};
        exec_at(kAtSn, reply.data(), kSmallReplySize);
        int len = parse_lctsn(reply.data(), out);
        if (len > 0) return len;
    }
    return 0;
}
