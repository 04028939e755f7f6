// Data calls on the modem's eight data profiles: the profile slots, their preparation and the
// data-service events. The data service is reached through its own modem client ("dsi"), whose
// callback thread delivers the call events.
#include "modem/wwan/nx_wwan.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "modem/nx_link_client.h"
#include "modem/nx_text.h"
#include "modem/platform/nx_log/src/nx_log.h"
#include "modem/qmi/wds/src/nx_qmi_wds.h"

namespace {

constexpr int kProfiles = 8;
constexpr int kDsiClientAttempts = 2;
constexpr const char* kTechAutomatic = "AUTOMATIC";
constexpr const char* kFamilyIp = "IP";
constexpr const char* kFamilyIpv4v6 = "IPV4V6";

// Where the data service puts the raw address inside a socket-address block.
constexpr size_t kBlockAddressAt = 8;

// State and parameters of one profile's data call, stored at index profile - 1. The parameters are
// kept here because the start request sends them from the slot, not from the modem's profile.
struct Slot {
    std::mutex mutex;  // state and call parameters
    bool has_handle = false;
    int state = NX_WWAN_IDLE;
    std::string tech = kTechAutomatic;
    std::string family = kFamilyIp;
    int profile_index = 0;  // call parameter 1
    std::string apn;        // call parameter 2
    std::string user;       // 3
    std::string password;   // 4
};

// Lock order: wwan.mutex before a slot's mutex, as NX_WWAN_Initialize takes them. Code that holds
// a slot's mutex must not take wwan.mutex, or the two can deadlock.
struct Wwan {
    std::mutex mutex;  // the flags below and the once-per-process profile check
    bool initialised = false;
    bool profiles_checked = false;
    nx_conn_state_handler_t handler = nullptr;
    void* user = nullptr;
    std::array<Slot, kProfiles> slots;
};
Wwan wwan;

bool valid_profile(int profile) { return profile >= 1 && profile <= kProfiles; }

Slot& slot_of(int profile) { return wwan.slots[static_cast<size_t>(profile - 1)]; }

// The state is stored before the handler runs, so a handler that queries the profile finds the new
// state unless another change has followed.
void set_state_and_notify(int profile, int state) {
    {
        std::lock_guard lock(slot_of(profile).mutex);
        slot_of(profile).state = state;
    }
    nx_conn_state_handler_t handler = nullptr;
    void* user = nullptr;
    {
        // Handler and user pointer are copied under one lock so that they belong together. The
        // call itself is made with no lock held, which lets the handler use this layer's functions
        // without blocking on its own thread.
        std::lock_guard lock(wwan.mutex);
        handler = wwan.handler;
        user = wwan.user;
    }
    if (handler) handler(profile, state, user);
}

// Runs on the client's callback thread. Events with another name, too few fields or a profile
// outside 1 to 8 are dropped.
void on_dsi_event(const nx::link::Message& m) {
    namespace ind = nx::link::ind;
    if (m.name != ind::kDsiEvent || m.fields.size() < 2) return;
    std::optional<long long> profile = nx::link::to_number(m.fields[0]);
    if (!profile || !valid_profile(static_cast<int>(*profile))) return;
    const int p = static_cast<int>(*profile);
    const std::string& event = m.fields[1];
    if (event == ind::kNetConnected) {
        printf("nx_wwan: profile %d: network connected\n", p);
        set_state_and_notify(p, NX_WWAN_CONNECTED);
    } else if (event == ind::kNetNoNet) {
        printf("nx_wwan: profile %d: no network\n", p);
        set_state_and_notify(p, NX_WWAN_IDLE);
    } else if (event == ind::kQosFlow) {
        // Logged only: a QoS event changes no state and calls no handler.
        printf("nx_wwan: profile %d: QoS flow event\n", p);
    }
}

// Built on first use and never destroyed, so a thread still running at process exit does not meet
// a dead client.
nx::ServiceClient& dsi_client() {
    static auto* client = new nx::ServiceClient("dsi", kDsiClientAttempts, nx::link::ind::kDsiEvent, on_dsi_event);
    return *client;
}

// Profiles 1-8 of the modem each carry the PDP context of their own index. Called with wwan.mutex held.
bool check_modem_profiles() {
    for (int p = 1; p <= kProfiles; ++p) {
        std::optional<nx::WdsProfile> profile = nx::wds_query_profile(p);
        // A matching profile is left alone, which keeps its APN and account. If profile 3 answers
        // with context 1, it is deleted and created again with context 3; one that cannot be
        // queried is created without a delete.
        if (profile && profile->pdp_context == p) continue;
        if (profile && !nx::wds_delete_profile(p)) return false;
        if (!nx::wds_create_profile(p, p)) return false;
        nx_log(NX_LOG_INFO, "profile %d made anew with PDP context %d\n", p, p);
    }
    return true;
}

// The preparation before any per-profile operation.
bool ensure_slot(int profile) {
    if (!valid_profile(profile)) return false;
    {
        std::lock_guard lock(wwan.mutex);
        if (!wwan.initialised) return false;
        if (!wwan.profiles_checked) {
            // The flag is set only after all eight profiles pass, so after a failure the next
            // operation starts again at profile 1. Holding the lock across these requests makes
            // other callers wait instead of repairing the same profiles at the same time.
            if (!check_modem_profiles()) return false;
            wwan.profiles_checked = true;
        }
    }
    Slot& s = slot_of(profile);
    std::lock_guard lock(s.mutex);
    // Defaults are filled in once; later calls must leave the slot as it is.
    if (!s.has_handle) {
        s.has_handle = true;
        s.tech = kTechAutomatic;
        s.family = kFamilyIp;
        s.profile_index = profile;
    }
    return true;
}

// A snapshot: an event may change the state as soon as the lock is released, so callers still have
// to handle a failing request.
bool connected(int profile) {
    if (!valid_profile(profile)) return false;
    std::lock_guard lock(slot_of(profile).mutex);
    return slot_of(profile).state == NX_WWAN_CONNECTED;
}

// One address set of the data service into the IPv4 or IPv6 half.
void fill_addresses(st_nx_wwan_addr* addr, const std::vector<std::string>& f) {
    // Field 0 is the address family; fields 1 to 4 are interface, gateway, first and second DNS,
    // in the order of `blocks` below.
    if (f.size() < 5) return;
    std::optional<long long> family = nx::link::to_number(f[0]);
    if (!family || (*family != AF_INET && *family != AF_INET6)) return;
    const int af = static_cast<int>(*family);
    std::array<uint8_t*, 4> blocks = af == AF_INET
                                         ? std::array{addr->v4_iface, addr->v4_gateway, addr->v4_dns1, addr->v4_dns2}
                                         : std::array{addr->v6_iface, addr->v6_gateway, addr->v6_dns1, addr->v6_dns2};
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto ss_family = static_cast<uint16_t>(af);
        memcpy(blocks[i], &ss_family, sizeof ss_family);
        inet_pton(af, f[i + 1].c_str(), blocks[i] + kBlockAddressAt);
    }
    if (af == AF_INET)
        addr->v4_valid = 1;
    else
        addr->v6_valid = 1;
}

}  // namespace

// Must succeed before the operations that go through ensure_slot. It sends nothing to the modem; a
// second call returns -1 and leaves the slots untouched.
int NX_WWAN_Initialize() {
    std::lock_guard lock(wwan.mutex);
    if (wwan.initialised) return -1;
    wwan.initialised = true;
    for (Slot& s : wwan.slots) {
        std::lock_guard slot_lock(s.mutex);
        s.has_handle = false;
        s.state = NX_WWAN_IDLE;
    }
    return 0;
}

// Holds one handler: a new one replaces the last, and null ends the notifications. It may be set
// before NX_WWAN_Initialize.
int NX_WWAN_AddConnStateEventHandler(nx_conn_state_handler_t handler, void* user) {
    std::lock_guard lock(wwan.mutex);
    wwan.handler = handler;
    wwan.user = user;
    return 0;
}

int NX_WWAN_GetAPN(int profile, char* apn, int apn_size, char* user, int user_size, char* password, int password_size) {
    if (!ensure_slot(profile)) return -1;
    // The answer comes from the modem's profile, not from the slot's copies. An output passed as
    // null is skipped.
    std::optional<nx::WdsProfile> settings = nx::wds_query_profile(profile);
    if (!settings) return -1;
    nx::copy_text(apn, apn_size, settings->apn);
    nx::copy_text(user, user_size, settings->user);
    nx::copy_text(password, password_size, settings->password);
    return 0;
}

// Stores the settings in the slot for the next data call and writes them to the modem's profile. A
// null user or password keeps the slot's earlier value, and a null user also leaves the account
// out of the modem request.
int NX_WWAN_SetAPN(int profile, const char* apn, const char* user, const char* password) {
    if (!apn || !ensure_slot(profile)) return -1;
    {
        Slot& s = slot_of(profile);
        std::lock_guard lock(s.mutex);
        s.apn = apn;
        if (user) s.user = user;
        if (password) s.password = password;
    }
    return nx::wds_modify_profile(profile, apn, user != nullptr, user ? user : "", password ? password : "") ? 0 : -1;
}

// Returning 0 means only that the modem accepted the request; the connected state comes later with
// an event.
int NX_WWAN_StartDataCall(int profile) {
    if (!ensure_slot(profile)) return -1;
    Slot& s = slot_of(profile);
    // Held across the request, so an event that follows its answer at once waits for the state below.
    std::lock_guard lock(s.mutex);
    // Only a connected profile is refused; a start during connecting is sent again.
    if (s.state == NX_WWAN_CONNECTED) return -1;
    // Waiting here with the slot locked does not block the answer: an event handler stuck on this
    // mutex occupies the callback thread, while the answer arrives on the reader thread.
    if (!dsi_client().request(nx::link::req::kDsiStart,
                              {std::to_string(s.profile_index), s.apn, s.user, s.password}))
        return -1;
    s.state = NX_WWAN_CONNECTING;
    return 0;
}

// Sent whatever the current state is. The slot stays in disconnecting until an event changes it,
// and the lock spans the request for the same reason as in NX_WWAN_StartDataCall.
int NX_WWAN_StopDataCall(int profile) {
    if (!ensure_slot(profile)) return -1;
    Slot& s = slot_of(profile);
    std::lock_guard lock(s.mutex);
    if (!dsi_client().request(nx::link::req::kDsiStop, {std::to_string(s.profile_index)})) return -1;
    s.state = NX_WWAN_DISCONNECTING;
    return 0;
}

int NX_WWAN_GetDeviceName(int profile, char* out, int size) {
    // No ensure_slot is needed, since only a connected event can make this check pass.
    if (!out || !connected(profile)) return -1;
    auto fields = dsi_client().request(nx::link::req::kDsiDevice, {std::to_string(profile)});
    if (!fields || fields->empty()) return -1;
    nx::copy_text(out, size, fields->front());
    return 0;
}

int NX_WWAN_GetIPAddr(int profile, st_nx_wwan_addr* addr) {
    if (!addr) return -1;
    // Cleared before the connection check, so a profile that is not connected leaves neither half
    // marked valid.
    addr->v4_valid = 0;
    addr->v6_valid = 0;
    if (!connected(profile)) return -1;
    std::string family;
    {
        std::lock_guard lock(slot_of(profile).mutex);
        family = slot_of(profile).family;
    }
    // "IPV4V6" asks for sets 0 and 1, any other family for set 0 alone. The family inside each
    // answer, not the set number, decides which half is filled.
    const int sets = family == kFamilyIpv4v6 ? 2 : 1;
    for (int set = 0; set < sets; ++set) {
        auto fields = dsi_client().request(nx::link::req::kDsiAddr, {std::to_string(profile), std::to_string(set)});
        if (!fields) return -1;
        // An answer with too few fields or an unknown family marks nothing and the call still
        // returns 0, so callers must look at the valid flags.
        fill_addresses(addr, *fields);
    }
    return 0;
}
