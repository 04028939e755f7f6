// LTE bring-up and supervision: the data call on profile 1, its routes and DNS, the recovery
// ladder of the supervision pass, and the modem identity and radio figures the rest of the box uses.
#include "cellular/lte_handle.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/system_actions.h"
#include "serial/bus_frame.h"
#include "config/iot_config.h"
#include "modem/nx_modem.h"
#include "support/communication_mode.h"
#include "support/device_api.h"
#include "support/nuvix_common.h"
#include "support/service_thread.h"

namespace {

constexpr int kCsqEvery = 10;      // the counter runs 0..10: a refresh on every 11th pass
constexpr int kNetTypeEvery = 15;  // every 16th pass
// Redials fall on counts 3, 19, 39, 59 and so on, compared with the counter before the pass
// increments it.
constexpr int kFirstRedial = 3;
constexpr int kRedialPeriod = 20;
constexpr int kRedialPhase = 19;
// Compared with the counter after the increment. Past 1700 no further toggle comes until the
// counter has been reset; the periodic redials go on.
constexpr std::array kAirplaneCounts{300, 500, 800, 1100, 1400, 1700};
constexpr int kDialSuccessReset = 600;
constexpr unsigned kAirplaneOffS = 2;
constexpr unsigned kAirplaneSettleS = 5;
constexpr unsigned kSimToggleS = 2;

constexpr int kIdAttempts = 3;
constexpr unsigned kImsiRetryS = 1;
constexpr size_t kIdBuf = 20;
constexpr size_t kIccidBuf = 32;
constexpr size_t kMinId = 10;  // IMEI and IMSI answers must be longer than this
constexpr size_t kIccidMin = 11;
constexpr size_t kIccidMax = 29;
constexpr int kImsiMin = 5;
constexpr int kSnListField = 5;  // identity-list fields must be longer than this
constexpr size_t kApnBuf = 20;
constexpr size_t kAccountBuf = 64;
constexpr size_t kCmdBuf = 64;  // route and DNS command lines are at most 63 characters
constexpr size_t kIfaceBuf = 32;
constexpr size_t kSnListBuf = 160;
constexpr size_t kIpv4At = 8;  // raw address bytes within an address block
constexpr size_t kMacBytes = 6;

// Rows in table order: the first whose MCC-MNC begins the IMSI wins.
constexpr std::array kApnItems{
    ApnItem{"46000", "cmnet", false},
    ApnItem{"46001", "3gnet", false},
    ApnItem{"46002", "cmnet", false},
    ApnItem{"46003", "ctnet", true},
    ApnItem{"46004", "cmiot", false},
    ApnItem{"46005", "ctlte", true},
    ApnItem{"46006", "3gnet", false},
    ApnItem{"46007", "cmnet", false},
    ApnItem{"46008", "cmnet", false},
    ApnItem{"46011", "CTNET", true},
    ApnItem{"46012", "ctnet", true},
    ApnItem{"46013", "CTNET", true},
    ApnItem{"23450", "hologram", false},
    ApnItem{"24042", "internet.lte.cxn", false},
    ApnItem{"20801", "orange.m2m.spec", false},
    ApnItem{"20404", "internet4gd.gdsp", false},
    ApnItem{"23201", "linksnet", false},
    ApnItem{"46009", "3gnet", false},
};
// All keys are distinct and five digits long, so at most one row can match an IMSI. Adding a row
// means raising this count as well.
static_assert(kApnItems.size() == 18);

// Words written by one thread (supervision, modem indications, data-service events) and read by
// the others on their next pass.
struct LteState {
    std::atomic<int> gLte_Status{0};
    // Moves from REG_NONE to REG_REGISTERED on a registration event, to REG_REDIALED once
    // supervision has dialled for it, and to REG_CONNECTED when the data call is up.
    std::atomic<int> reg_cs_ok{REG_NONE};
    // Supervision passes without a data call since the last reset; it drives both the redials and
    // the airplane toggles.
    std::atomic<int> invalid_count{0};
    int csq_check_count = 0;  // supervision thread only
    int netType_check_count = 0;
    // A latch: once set it is not cleared again in this process, and from then on it caps
    // invalid_count.
    std::atomic<int> lte_dial_success{0};
    std::atomic<uint8_t> lte_csq{0};
    std::atomic<int> network_standard_value{NET_NONE};
    std::atomic<bool> route_added{false};

    std::mutex identity_lock;  // guards the two texts below
    std::array<char, kIdBuf> modem_imei{};
    modem_info_t modem_info{};
};
LteState lte;

size_t text_len(const char* s, size_t cap) { return strnlen(s, cap); }

// Copies at most cap - 1 characters and always terminates, so cap must be at least 1 and dst must
// hold cap bytes.
void copy_text(char* dst, const char* src, size_t cap) {
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The returned pointer is `out` itself, so the text lasts only until the same buffer is used
// again; a failed conversion gives an empty text.
const char* ipv4_text(const uint8_t* block, std::array<char, INET_ADDRSTRLEN>& out) {
    if (!inet_ntop(AF_INET, block + kIpv4At, out.data(), out.size())) out[0] = '\0';
    return out.data();
}

void run_command(const char* cmd) {
    // Results are ignored: the next data-call event installs the routes again.
    execute_cmd_ignore_output(cmd);
}

// Blocks the caller for both waits: off_s is the time without radio, settle_s the time given to
// the modem after it is back.
void airplane_toggle(unsigned off_s, unsigned settle_s) {
    network_set_airplane_on();
    platform::clock::sleep_s(off_s);
    network_set_airplane_off();
    platform::clock::sleep_s(settle_s);
}

// The account belongs to the operator: only whether one is set shows.
void print_apn(int line, const char* apn, const char* user) {
    printf("%d/%s apn:%s user:%s\n", line, "init_lte", apn, user[0] ? "***" : "");
}

// An ICCID that can be read ends the check. Otherwise the radio is toggled once, 2 seconds off and
// 2 seconds to settle, and a second failed read reboots the box.
void* check_sim_handle(void*) {
    printf("%s entry.\n", __func__);
    std::array<char, kIccidBuf> iccid{};
    if (get_iccid(iccid.data())) return nullptr;
    airplane_toggle(kSimToggleS, kSimToggleS);
    if (get_iccid(iccid.data())) return nullptr;
    printf("%s get iccid failed. reboot now.\n", __func__);
    reboot_system_now();
    return nullptr;
}

}  // namespace

// A failed start is only logged, so callers cannot tell it from the result. The thread is
// detached: its id may no longer be valid once the body has returned.
pthread_t start_detached_thread(const char* name, void* (*body)(void*)) {
    pthread_t tid{};
    if (start_detached_service_thread(name, [body] { body(nullptr); }, 0, &tid) != 0)
        mlog(LOG_ERROR, "%d/%s pthread_create fail!\n", __LINE__, __func__);
    return tid;
}

// ---- APN table and the recovery ladder ----------------------------------------------------------

const ApnItem* find_apn_item(const char* imsi) {
    if (!imsi) return nullptr;
    std::string_view id(imsi);
    // A prefix match: an IMSI that begins with 46001 gets "3gnet". Without a match init_lte leaves
    // the APN of the profile as it is.
    for (const ApnItem& item : kApnItems)
        if (id.starts_with(item.mccmnc)) return &item;
    return nullptr;
}

bool lte_redial_due(int invalid_count, int reg_cs_ok) {
    // Count 3 needs its own test, since 3 % 20 is not 19. A fresh registration is due at any
    // count; check_lte_network then moves it to REG_REDIALED so that it does not trigger again on
    // every pass.
    return invalid_count == kFirstRedial || invalid_count % kRedialPeriod == kRedialPhase || reg_cs_ok == REG_REGISTERED;
}

bool lte_airplane_due(int new_invalid_count) {
    // An exact match fires once on the way up, on the pass that takes the counter from 299 to 300
    // for example; a >= test would toggle the radio on every later pass.
    for (int n : kAirplaneCounts)
        if (n == new_invalid_count) return true;
    return false;
}

// ---- bring-up -----------------------------------------------------------------------------------

int init_lte_common() {
    // Cleared before the handler is added, so that a registration reported right away is not
    // overwritten.
    lte.invalid_count = 0;
    lte.reg_cs_ok = REG_NONE;
    if (NX_NW_AddRegStateEventHandler(RegStateHandlerFunc) != 0)
        printf("%d/%s NX_NW_AddRegStateEventHandler failed\n", __LINE__, __func__);
    // After the handler: the registration that follows the radio coming on must be seen.
    network_radio_on_at_start();
    return 1;
}

// Runs again on every redial, not just at start, so each step has to bear being repeated. A result
// of 1 means the dialling was attempted; whether the call comes up is reported later through
// nx_wwan_connstate_cb_func.
int init_lte() {
    load_imei();
    std::array<char, kIdBuf> imsi{};
    int len = get_imsi(imsi.data());
    // get_imsi gives 0 or a length above 10, so this catches the missing IMSI. Nothing is dialled
    // then, and a later redial tries again.
    if (len < kImsiMin) {
        printf("%d/%s --get_imsi:%d/%s failed\n", __LINE__, __func__, len, imsi.data());
        return 0;
    }
    if (NX_WWAN_Initialize() != 0) printf("%d/%s NX_WWAN_Initialize refused (already done)\n", __LINE__, __func__);

    std::array<char, kApnBuf> apn{}, user{}, pass{};
    NX_WWAN_GetAPN(kLteProfile, apn.data(), static_cast<int>(apn.size()), user.data(), static_cast<int>(user.size()),
                   pass.data(), static_cast<int>(pass.size()));
    print_apn(__LINE__, apn.data(), user.data());

    if (const ApnItem* item = find_apn_item(imsi.data())) {
        std::array<char, kAccountBuf> account_user{}, account_pass{};
        // Only rows marked operator_pair fetch an account; for the others the user and password
        // handed to the modem stay empty.
        if (item->operator_pair) {
            get_cdma_apn_user(account_user.data(), static_cast<int>(account_user.size()));
            get_cdma_apn_pass(account_pass.data(), static_cast<int>(account_pass.size()));
        }
        const std::string row_apn(item->apn);
        if (NX_WWAN_SetAPN(kLteProfile, row_apn.c_str(), account_user.data(), account_pass.data()) != 0)
            printf("%d/%s NX_WWAN_SetAPN failed\n", __LINE__, __func__);
        account_pass.fill('\0');
    }

    apn.fill('\0');
    user.fill('\0');
    // Read back from the modem, so the second log line shows what the profile really holds, also
    // when setting the APN failed. The buffers were cleared first to keep the earlier texts out of
    // it.
    NX_WWAN_GetAPN(kLteProfile, apn.data(), static_cast<int>(apn.size()), user.data(), static_cast<int>(user.size()),
                   pass.data(), static_cast<int>(pass.size()));
    pass.fill('\0');
    print_apn(__LINE__, apn.data(), user.data());
    NX_WWAN_AddConnStateEventHandler(nx_wwan_connstate_cb_func, nullptr);
    if (NX_WWAN_StartDataCall(kLteProfile) != 0) printf("%d/%s NX_WWAN_StartDataCall failed\n", __LINE__, __func__);
    return 1;
}

// Marks the call as down at once instead of waiting for the modem's event. The registration state,
// the failure counter and the routes are left alone.
int release_lte() {
    NX_WWAN_StopDataCall(kLteProfile);
    lte.gLte_Status = 0;
    return 1;
}

int get_lte_data_status() { return lte.gLte_Status; }

// Called on a redial before release_lte, so the session is let go before its data call is stopped.
Upcall<void()> lte_release_session;

void set_dial_mqtt_success() { lte.lte_dial_success = 1; }

// 1 only switches the radio back on: the registration event that follows makes supervision dial. 0
// stops the data call before the radio goes off and restarts the recovery ladder from zero. Other
// values do nothing.
void lte_connect_ctl(int flag) {
    if (flag == 1) {
        network_set_airplane_off();
        return;
    }
    if (flag != 0) return;
    lte.invalid_count = 0;
    lte.reg_cs_ok = REG_NONE;
    NX_NW_AddRegStateEventHandler(RegStateHandlerFunc);
    release_lte();
    network_set_airplane_on();
}

// ---- modem events -------------------------------------------------------------------------------

void RegStateHandlerFunc(int state) {
    // Clearing bit 2 folds 5 onto 1, while 0, 2, 3 and 4 do not give 1.
    if ((state & ~4) == 1) {  // registered, at home (1) or roaming (5)
        // No dialling on the modem's callback: the next supervision pass without a data call sees
        // this value and redials.
        lte.reg_cs_ok = REG_REGISTERED;
    } else {
        lte.reg_cs_ok = REG_NONE;
        release_lte();
    }
    printf("%d/%s state: %d,\treg_cs_ok:%d \n", __LINE__, __func__, state, lte.reg_cs_ok.load());
}

void nx_wwan_connstate_cb_func(int profile, int state, void*) {
    switch (state) {
    case NX_WWAN_IDLE:
        lte.gLte_Status = 0;
        puts("APPS IDLE wwan");
        break;
    case NX_WWAN_CONNECTING:
        puts("APPS connecting wwan...");
        break;
    case NX_WWAN_CONNECTED:
        lte.gLte_Status = 1;
        setup_wwan_iproute();
        // Replaces REG_REGISTERED, so after a later drop the first redial waits for count 3 unless
        // a new registration event arrives.
        lte.reg_cs_ok = REG_CONNECTED;
        puts("APPS connect wwan done");
        break;
    case NX_WWAN_DISCONNECTING:
        lte.gLte_Status = 0;
        puts("APPS disconnect wwan");
        break;
    default:
        puts("APPS connect wwan unkonwn evt");
        break;
    }
    printf("######### APN%d status:%d !  ######\n", profile, state);
}

void setup_wwan_iproute() {
    std::array<char, kIfaceBuf> iface{};
    NX_WWAN_GetDeviceName(kLteProfile, iface.data(), static_cast<int>(iface.size()));
    st_nx_wwan_addr addr{};
    NX_WWAN_GetIPAddr(kLteProfile, &addr);

    std::array<char, kCmdBuf> cmd{};
    // The old default route goes first, or adding the new one would clash with it. Before the
    // first installation there is none of ours to delete, and a route set by others stays
    // untouched.
    if (lte.route_added) run_command("ip route del default");
    if (addr.v4_valid != 1) return;  // the call is IPv4-only

    std::array<char, INET_ADDRSTRLEN> ip{};
    // The fixed text takes 30 characters, an IPv4 address up to 15 and a Linux interface name up
    // to 15: 60 in all, within the 63 that fit.
    snprintf(cmd.data(), cmd.size(), "ip route add default via %s dev %s", ipv4_text(addr.v4_iface, ip), iface.data());
    run_command(cmd.data());
    lte.route_added = true;
    // This first write replaces the file and the second appends to it, so swapping the two would
    // lose a name server.
    snprintf(cmd.data(), cmd.size(), "echo 'nameserver %s' > /etc/resolv.conf", ipv4_text(addr.v4_dns1, ip));
    run_command(cmd.data());
    snprintf(cmd.data(), cmd.size(), "echo 'nameserver %s' >> /etc/resolv.conf", ipv4_text(addr.v4_dns2, ip));
    run_command(cmd.data());
}

// ---- supervision --------------------------------------------------------------------------------

void check_lte_network() {
    if (++lte.csq_check_count > kCsqEvery) {
        lte.csq_check_count = 0;
        load_csq();
    }
    if (++lte.netType_check_count > kNetTypeEvery) {
        lte.netType_check_count = 0;
        load_network_standard();
    }
    if (static_cast<int>(get_communication_mode()) == static_cast<int>(CommunicationMode::FACTORY)) return;
    if (lte.gLte_Status == 1) {
        lte.invalid_count = 0;
        return;
    }

    // The redial is decided on the count before the increment and the airplane toggle on the count
    // after it, so the two tables of numbers are not on the same scale.
    const int count = lte.invalid_count;
    if (count != 0) printf("lte:invalid_count %d\n", count);
    if (lte_redial_due(count, lte.reg_cs_ok)) {
        lte_release_session();
        release_lte();
        init_lte();
        int registered = REG_REGISTERED;
        // Only an unchanged REG_REGISTERED becomes REG_REDIALED. If a modem event stored REG_NONE
        // or REG_CONNECTED during the dialling, that newer value must survive.
        lte.reg_cs_ok.compare_exchange_strong(registered, REG_REDIALED);
        printf("%d/%s --registered isp success, dial network.\n", __LINE__, __func__);
    }

    const int next = ++lte.invalid_count;
    if (lte_airplane_due(next)) {
        printf("%d/%s -- airplane on off re init lte \n", __LINE__, __func__);
        release_lte();
        // Holds the supervision thread for 7 seconds. No dialling follows here: the new
        // registration makes the next pass redial.
        airplane_toggle(kAirplaneOffS, kAirplaneSettleS);
    }
    // After a dial success has been recorded, count 601 falls back to 0, so the toggles at 300 and
    // 500 repeat and the later ones are not reached. Without one the counter climbs through the
    // whole table.
    if (lte.lte_dial_success == 1 && lte.invalid_count > kDialSuccessReset) lte.invalid_count = 0;
}

// ---- identity and radio figures -----------------------------------------------------------------

int get_imei(char* out) {
    std::array<char, kIdBuf> buf{};
    if (NX_DEV_GetImei(buf.data(), static_cast<int>(buf.size())) != 0) return 0;
    size_t len = text_len(buf.data(), buf.size());
    // Returns the length, 15 for a usual IMEI, or 0 on any failure. `out` must hold 20 bytes.
    if (len <= kMinId || !out) return 0;
    copy_text(out, buf.data(), kIdBuf);
    return static_cast<int>(len);
}

void load_imei() {
    std::array<char, kIdBuf> buf{};
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        // The modem is asked without the lock, which is taken just to store the result. If all
        // three tries fail, the earlier cached IMEI stays.
        if (get_imei(buf.data()) > static_cast<int>(kMinId)) {
            std::lock_guard guard(lte.identity_lock);
            lte.modem_imei = buf;
            return;
        }
    }
}

int get_modem_imei(char* out) {
    if (!out) return 0;
    bool cached;
    {
        // The lock must be released before load_imei, which takes it itself: std::mutex is not
        // recursive, so holding it across the call would deadlock. An IMEI still unknown
        // afterwards gives an empty text and 0.
        std::lock_guard guard(lte.identity_lock);
        cached = text_len(lte.modem_imei.data(), lte.modem_imei.size()) > 9;
    }
    if (!cached) load_imei();
    std::lock_guard guard(lte.identity_lock);
    copy_text(out, lte.modem_imei.data(), kIdBuf);
    return static_cast<int>(strlen(out));
}

int get_imsi(char* out) {
    std::array<char, kIdBuf> buf{};
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        // The pause comes before the second and third try only, so a failing SIM costs 2 seconds
        // of waiting on top of the queries.
        if (attempt > 0) platform::clock::sleep_s(kImsiRetryS);
        buf.fill('\0');
        if (NX_SIM_GetIMSI(buf.data(), static_cast<int>(buf.size())) != 0) continue;
        size_t len = text_len(buf.data(), buf.size());
        if (len > kMinId) {
            // A null `out` is allowed and gives just the length; otherwise it must hold 20 bytes.
            if (out) copy_text(out, buf.data(), kIdBuf);
            return static_cast<int>(len);
        }
    }
    return 0;
}

int get_iccid(char* out) {
    std::array<char, kIccidBuf> buf{};
    if (NX_SIM_GetICCID(buf.data(), static_cast<int>(buf.size())) != 0) return 0;
    size_t len = text_len(buf.data(), buf.size());
    // Accepts 11 to 29 characters. There is no retry here; check_sim_handle does its own.
    if (len < kIccidMin || len > kIccidMax || !out) return 0;
    copy_text(out, buf.data(), kIccidBuf);
    return static_cast<int>(len);
}

int get_lte_cellinfo(int* mcc, int* mnc, uint32_t* cell_id, uint32_t* tac, int* signal) {
    st_nx_cell_info info{};
    if (NX_NW_GetCurrCellInfo(&info) != 0) return 0;
    std::array<char, sizeof info.mcc + 1> mcc_text{}, mnc_text{};
    // The extra zero byte in the buffer terminates a field that is filled to its end, which atoi
    // relies on. Leading zeros are lost: an MNC of "01" comes back as 1.
    memcpy(mcc_text.data(), info.mcc, sizeof info.mcc);
    memcpy(mnc_text.data(), info.mnc, sizeof info.mnc);
    if (mcc) *mcc = atoi(mcc_text.data());
    if (mnc) *mnc = atoi(mnc_text.data());
    if (cell_id) *cell_id = info.cell_id;
    if (tac) *tac = info.tac;
    if (signal) *signal = info.signal;
    return 1;
}

int get_lte_mccmnc(int* mcc, int* mnc) {
    std::array<char, 32> name{};
    std::array<char, 8> mcc_text{}, mnc_text{};
    if (NX_NW_GetNetworkNameMccMnc(name.data(), static_cast<int>(name.size()), mcc_text.data(),
                                   static_cast<int>(mcc_text.size()), mnc_text.data(), static_cast<int>(mnc_text.size())) != 0)
        return 0;
    if (mcc) *mcc = atoi(mcc_text.data());
    if (mnc) *mnc = atoi(mnc_text.data());
    return 1;
}

int load_csq() {
    // Starts from the stored figure, so a query that writes nothing leaves the previous value in
    // place.
    uint8_t csq = lte.lte_csq;
    int ret = get_csq(&csq);
    lte.lte_csq = csq;
    return ret;
}

int get_lte_csq(uint8_t* out) {
    if (!out) return 0;
    *out = lte.lte_csq;
    return 1;
}

int load_network_standard() {
    int v = get_standard();
    // -1 counts as no answer and keeps the last known standard, which is also what is returned.
    if (v != -1) lte.network_standard_value = v;
    printf("network_standard = %d \r\n", lte.network_standard_value.load());
    return lte.network_standard_value;
}

int get_network_standard() { return lte.network_standard_value; }

int get_modem_info(modem_info_t* out) {
    if (!out) return 0;
    std::lock_guard guard(lte.identity_lock);
    *out = lte.modem_info;
    return 1;
}

int get_nxm910_version() {
    std::lock_guard guard(lte.identity_lock);
    // The fifth character of the serial number decides. It is zero until load_sn_info has stored a
    // number, which gives 0 like any other letter.
    switch (lte.modem_info.sn[4]) {
    case 'E': return 1;
    case 'A': return 2;
    default: return 0;
    }
}

// The first character gives the upper four bits: '4' and 'f' make 0x4F. A character that is not a
// hex digit counts as 0 and is not reported.
uint8_t char2hex(char high, char low) {
    auto digit = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        return 0;
    };
    return static_cast<uint8_t>(digit(high) << 4 | digit(low));
}

// Writes one line of ICCID, serial number, IMEI and Bluetooth MAC, each followed by a semicolon. A
// field that cannot be read stays empty but keeps its semicolon, so the positions hold: without a
// serial number the line has two semicolons after the ICCID.
int load_sn_info() {
    std::array<char, kSnListBuf> line{};
    auto append = [&line](const char* text) {
        size_t used = strlen(line.data());
        // Bounded by what is left of the 160 bytes, so a line that grows too long is cut short,
        // not written past the end.
        snprintf(line.data() + used, line.size() - used, "%s", text);
    };

    std::array<char, kIccidBuf> iccid{};
    if (get_iccid(iccid.data()) > kSnListField) append(iccid.data());
    append(";");

    std::array<char, sizeof(modem_info_t::sn)> sn{};
    if (get_sn(sn.data()) > kSnListField) {
        append(sn.data());
        // The serial number is also cached for get_modem_info and get_nxm910_version; a failed
        // read leaves the earlier one.
        std::lock_guard guard(lte.identity_lock);
        copy_text(lte.modem_info.sn, sn.data(), sizeof lte.modem_info.sn);
    }
    append(";");

    std::array<char, kIdBuf> imei{};
    if (get_imei(imei.data()) > kSnListField) append(imei.data());
    append(";");

    std::array<uint8_t, kMacBytes> mac{};
    // An address whose first three bytes are all zero counts as unknown, even if the query
    // reported success.
    if (iot_get_bt_mac(reinterpret_cast<char*>(mac.data())) == 1 && (mac[0] || mac[1] || mac[2])) {
        std::array<char, 18> text{};
        snprintf(text.data(), text.size(), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        append(text.data());
    }
    append(";");
    return rewrite_buf2file(kSnListPath, line.data());
}

// Returns at once, before the SIM has been checked; a failed check shows only as the reboot in
// check_sim_handle.
int wakeup_check_sim_online() {
    start_detached_thread("check-sim", check_sim_handle);
    return 1;
}
