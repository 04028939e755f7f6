// The INI file store and every persisted setting of the box.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/libiot_path.h"  // parse_so_libiot: the pure part of get_so_libiot

// ---- INI store ----------------------------------------------------------------------------------
inline constexpr const char* kSettingsPath = "iot/conf/iot.ini";
inline constexpr const char* kSettingsSection = "IotCfg";

int iniFileLoad(const char* path);
void iniFileFree();
int iniGetValue(const char* section, const char* key, char* out, int size, const char* def);
int iniGetString(const char* section, const char* key, char* out, int size, const char* def);
int iniGetInt(const char* section, const char* key, int def);
double iniGetDouble(const char* section, const char* key, double def);
// A change refuses a line that a lookup would not read back as written (more than 63 characters
// of content, a value cut by a comment mark, a line taken for a section): 0, nothing written.
int iniSetString(const char* section, const char* key, const char* value);
// Several keys of one section in one replacement of the file: all of them or none.
struct IniChange {
    const char* key;
    const char* value;  // nullptr deletes the key line
};
int iniSetStrings(const char* section, std::span<const IniChange> changes);
int iniSetInt(const char* section, const char* key, int value, int base);
// The value a lookup finds for `key` in the settings text `text` (the file's bytes), without the
// store: for programs beside the service that read the same file. nullopt when absent or empty.
std::optional<std::string> iniTextValue(std::string_view text, const char* section, const char* key);
int rewrite_buf2file(const char* path, const char* text);
int write_buf2file(const char* path, const void* bytes, int count);
int read_file2buf(const char* path, void* buffer, int count);
int get_filesize(const char* path);

// ---- settings -----------------------------------------------------------------------------------
struct mqtt_conf {
    char hostip[64];
    uint16_t port;
    int32_t keepalive;
    char user_name[32];
    char user_pass[32];
};

int init_iotconfig();
int check_factory_booting();
int get_mqttinfo(mqtt_conf* conf);
int get_test_mqttinfo(mqtt_conf* conf);
int get_official_mqttinfo(mqtt_conf* conf);
// How a broker change is made: PLAIN rewrites the keys; ON_TRIAL also keeps the broker the box had
// (see "broker change on trial" below) in the same replacement of the file.
enum class BrokerChange : uint8_t { PLAIN, ON_TRIAL };
// The broker record as one change: host and port, and the account when `user` / `pass` are not
// nullptr, in one replacement of the settings file. Refuses (0, nothing written) a port outside
// 1..65535, an account text over 31 characters (the connection record holds no more) and any text
// the file would not give back unchanged.
int set_mqtt_broker(const char* host, int port, const char* user, const char* pass,
                    BrokerChange how = BrokerChange::PLAIN);
// Host and port as the current broker, and as the official one too when `official`, in one
// replacement of the settings file; the same refusals as set_mqtt_broker.
int set_broker_address(const char* host, int port, bool official, BrokerChange how = BrokerChange::PLAIN);
int set_domain_name(const char* host);
int set_port_number(int port);
int set_user_name(const char* name);
int set_user_pass(const char* pass);
int set_test_domain_name(const char* host);
int set_test_port_number(int port);
int set_official_domain_name(const char* host);
int set_official_port_number(int port);
int get_mqtt_report_interval();
int set_mqtt_report_interval(int seconds);
int get_tidyData_report_interval();
int set_tidyData_report_interval(int seconds);
int get_battery_report_interval();
int set_battery_report_interval(int seconds);
int get_lowpower_threshold();
int set_lowpower_threshold(int seconds);
int get_backupbattery_interval();
int set_backupbattery_interval(int v);
int get_backupbattery_capacity();
int set_backupbattery_capacity(int v);
int get_backup_bms_model(char* out);
int set_backup_bms_model(const char* text);
int get_order_number(char* out);
int set_order_number(const char* text);
int get_stolen_mode();
int set_stolen_mode(int v);
int get_auto_lock_status();
int set_auto_lock_status(int v);
bool get_enable_check_nv();
int set_enable_check_nv();
int get_systerm_backup();
int set_systerm_backup(int v);
int get_sensor_level();
int set_sensor_level(int v);
int get_gps_interval();
int set_gps_interval(int v);
int get_sleep_interval();
int set_sleep_interval(int v);
int get_lowPower_mode();
int set_lowPower_mode(int v);
int get_lte_reboot_timeout();
int set_lte_reboot_timeout(int v);
int get_bt_auth_timeout();
int set_bt_auth_timeout(int v);
// Device minutes a freshly switched library has to become healthy before it is given up (key
// "TrialCommitMinutes", default 10), and that a restart waits for the end of a ride (key
// "SafeRestartMinutes", default 30). 1 to 1440; anything else reads as the default.
int get_trial_commit_minutes();
int get_safe_restart_minutes();
// The outbox: keep tidy and battery records while offline (OutboxReports, 1 or 0; default 1), its
// bound on flash (OutboxMaxBytes, default 524288; the setter refuses below 4096) and its drain pace
// (OutboxDrainRate, records per second, default 5; the setter refuses outside 1..100).
int get_outbox_reports();
int set_outbox_reports(int v);
int get_outbox_max_bytes();
int set_outbox_max_bytes(int v);
int get_outbox_drain_rate();
int set_outbox_drain_rate(int v);

// ---- small files beside the settings ------------------------------------------------------------
inline constexpr const char* kLibPathFile = "/iot/conf/libiot.ini";
inline constexpr const char* kDefaultLibPath = "/iot/lib/libVelora.so";
inline constexpr const char* kAuthFile = "/iot/conf/auth.bin";
inline constexpr const char* kDebugIniFile = "/media/ram/iotdebug.ini";

int get_so_libiot(char* out, int size);  // the reading rules are shared with velora-launcher
int set_so_libiot(const char* path);
int save_auth_data(const void* data, int len);
int load_auth_data(void* out, int size);
int get_lte_ftm_mode();
int get_modem_ftm_mode();
int set_foc_status(int v);
int get_foc_status();
int set_led_status(int v);
int get_led_status();
int set_bottom_led_status(int v);
int get_bottom_led_status();
int set_usb_debugauth(int v);

// ---- cellular settings: time servers and the CDMA operator's APN account ------------------------
// Keys "NtpServer1" to "NtpServer10": one time server each, "host" or "host:port" (port 123 by
// default); an absent key keeps its built-in server. Keys "CdmaApnUser" and "CdmaApnPass": the
// account of the CDMA operator's APN rows, empty when absent; neither is ever printed or logged.
inline constexpr int kNtpServerCount = 10;

int get_ntp_server(int index, char* out, int size);  // index 0..9; 1 with the entry, 0 for a bad index
int get_cdma_apn_user(char* out, int size);          // 1 when set, else 0 with out empty
int get_cdma_apn_pass(char* out, int size);
// ---- end of cellular settings -------------------------------------------------------------------

// ---- wheel-hub lock: key agreement and lock command words ---------------------------------------
// Shared with the wheel-hub lock, which must hold the same values: the generator and the modulus
// of the key agreement (both below 65536, modulus at least 2) and the two 32-bit command words.
// Keys "HubLockGenerator", "HubLockModulus", "HubLockWordLock", "HubLockWordUnlock"; decimal or
// 0x-hexadecimal. An absent or unusable value keeps the built-in one.
struct HubLockSettings {
    uint32_t generator;
    uint32_t modulus;
    uint32_t lock_word;    // requested state non-zero
    uint32_t unlock_word;  // requested state zero
};
inline constexpr HubLockSettings kHubLockDefaults{
    .generator = 7,
    .modulus = 65521,  // the largest prime below 65536
    .lock_word = 0x4B434F4C,    // "LOCK" in its four bytes, low first
    .unlock_word = 0x4B4C4E55,  // "UNLK"
};
inline constexpr const char* kHubLockGeneratorKey = "HubLockGenerator";
inline constexpr const char* kHubLockModulusKey = "HubLockModulus";
inline constexpr const char* kHubLockWordLockKey = "HubLockWordLock";
inline constexpr const char* kHubLockWordUnlockKey = "HubLockWordUnlock";

// Read afresh from the settings store.
HubLockSettings get_hub_lock_settings();
// The same rules over the text of a settings file.
HubLockSettings hub_lock_settings_from_text(std::string_view ini_text);
// ---- end of wheel-hub lock settings -------------------------------------------------------------

// ---- broker change on trial ---------------------------------------------------------------------
// A broker change from outside (the cloud, the phone, the bike bus) is on trial until the box is
// online on the new broker: the change keeps the broker the box had in the "MqttFallback..." keys
// (host, port, account, and the official pair when the change rewrites it), and a box that has not
// reached the new broker after "BrokerTrialConnects" connects goes back to it. A change to the broker
// the box already has, or one from a box without a complete broker record, is not on trial.
inline constexpr int kBrokerTrialConnectsDefault = 4;
inline constexpr int kBrokerTrialConnectsMin = 1;
inline constexpr int kBrokerTrialConnectsMax = 60;
// Stored values outside 1..60 read as the nearest bound; the setter writes them so.
int get_broker_trial_connects();
int set_broker_trial_connects(int connects);
// A broker host the box may be sent to: a host name of RFC 1123 labels (letters, digits, inner
// hyphens, 1 to 63 characters each, the last one not all digits) or a dotted-quad IPv4 literal.
bool broker_host_valid(std::string_view host);
// The broker on trial (host and port of the current record) and the one to go back to (host and
// port); 1 while a change is on trial, 0 otherwise (the records are then left as they were).
int get_broker_trial(mqtt_conf* trying, mqtt_conf* fallback);
// The change worked: the fallback keys go. 1 when a trial ended here.
int keep_broker_on_trial();
// The change failed: the fallback values become the current ones again and the fallback keys go,
// in one replacement of the file. 1 when done.
int revert_broker_on_trial();
// ---- end of broker change on trial --------------------------------------------------------------
