// LTE bring-up and supervision, the modem AT channel and time synchronisation.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "platform/platform.h"
#include "support/upcall.h"

// ---- LTE bring-up and supervision (lte_handle.cpp) --------------------------------------------

// Frees the MQTT session before a re-dial; installed by the cloud link.
extern Upcall<void()> lte_release_session;

inline constexpr int kLteProfile = 1;  // the one data profile the box dials
inline constexpr const char* kSnListPath = "/iot/conf/sn_list.txt";

// Registration and dial state (`reg_cs_ok`).
enum RegDialState : int {
    REG_NONE = 0,        // not registered
    REG_REGISTERED = 1,  // registered since the last dial: a re-dial is due
    REG_REDIALED = 2,    // re-dial done after registration
    REG_CONNECTED = 3,   // data call connected
};

// Network standard classes (`network_standard_value`).
enum NetworkStandard : int { NET_NONE = 0, NET_2G = 1, NET_3G = 2, NET_LTE = 3 };

struct modem_info_t {  // 35 bytes
    char sn[32];
    uint8_t lte_calibration;
    uint8_t pcba_test1;
    uint8_t pcba_test2;
};
static_assert(sizeof(modem_info_t) == 35);

int init_lte_common();
int init_lte();
int release_lte();
void check_lte_network();
int get_lte_data_status();
void lte_connect_ctl(int flag);
void RegStateHandlerFunc(int state);
void nx_wwan_connstate_cb_func(int profile, int state, void* user);
void setup_wwan_iproute();

int get_imei(char* out);
void load_imei();
int get_modem_imei(char* out);
int get_imsi(char* out);
int get_iccid(char* out);
int get_lte_cellinfo(int* mcc, int* mnc, uint32_t* cell_id, uint32_t* tac, int* signal);
int load_csq();
int get_lte_csq(uint8_t* out);
int load_network_standard();
int get_network_standard();
int get_modem_info(modem_info_t* out);
int get_nxm910_version();
uint8_t char2hex(char high, char low);
int load_sn_info();
// A detached thread of the cellular subsystem; its handle.
pthread_t start_detached_thread(const char* name, void* (*body)(void*));

// One row of the APN table. Operator rows take the CDMA operator's user name and password from
// the settings; every other row dials without credentials.
struct ApnItem {
    std::string_view mccmnc;
    std::string_view apn;
    bool operator_pair;
};
// The first row whose MCC-MNC begins the IMSI, or nullptr.
const ApnItem* find_apn_item(const char* imsi);

// What one supervision pass does once no data call is up, from the counts before the pass.
bool lte_redial_due(int invalid_count, int reg_cs_ok);
bool lte_airplane_due(int new_invalid_count);

VELORA_EXPORT void set_dial_mqtt_success();
VELORA_EXPORT int wakeup_check_sim_online();
VELORA_EXPORT int get_lte_mccmnc(int* mcc, int* mnc);

// ---- modem AT channel (lte_handle_at.cpp) ---------------------------------------------------

inline constexpr const char* kAtDevice = "/dev/smd7";

int exec_at(const char* cmd, char* reply, int size);
int get_csq(uint8_t* out);
int get_standard();
int network_set_airplane_on();
int network_set_airplane_off();
// The radio as the modem reports it to "AT+CFUN?": 1 on, 0 off (airplane mode or another reduced
// function), -1 no readable answer.
int network_get_radio();
// Start-up: an instance that ended between airplane on and off (a restart inside the cellular
// re-attach, or in low power) leaves the modem's radio off, which only the re-dial ladder's
// airplane toggles would undo minutes later. Turns it on unless the modem says it is; 1 when it
// had to.
int network_radio_on_at_start();
int get_sn(char* out);

// AT-reply codecs: text in, typed result out.
struct CsqReading {
    int values = 0;  // numbers read after "+CSQ:" (0 when it is missing)
    int rssi = 0;
};
CsqReading parse_csq(const char* reply);
int parse_network_standard(const char* reply);  // -1: no "PSRAT" in the reply
int parse_lctsn(const char* reply, char* out);  // serial-number length, or 0

VELORA_EXPORT int lte_restart();
VELORA_EXPORT int check_modem();
VELORA_EXPORT int exec_at_timeout(const char* cmd, char* reply, int size, int seconds);

// ---- time synchronisation (lte_handle_sntp.cpp) ---------------------------------------------

inline constexpr uint16_t kNtpPort = 123;
inline constexpr size_t kSntpRequestSize = 48;
inline constexpr size_t kSntpReplyMin = 48;
inline constexpr int64_t kNtpUnixOffset = 2208988800;  // seconds from 1900 to 1970

using SntpPacket = std::array<uint8_t, kSntpRequestSize>;
SntpPacket build_sntp_request(time_t now);

enum class SntpVerdict { Accept, Short, BadMode, WrongOriginate };
struct SntpReply {
    SntpVerdict verdict;
    uint32_t transmit_seconds;  // the server's transmit time stamp, seconds since 1900
};
// Checks a reply against the request it answers.
SntpReply check_sntp_reply(std::span<const uint8_t> reply, const SntpPacket& request);

// "host" or "host:port" (default port 123).
struct NtpServer {
    std::string_view host;
    uint16_t port;
};
std::optional<NtpServer> parse_ntp_server(std::string_view entry);

pthread_t load_sntp();
int sntp_start(const char* server, int hours);
