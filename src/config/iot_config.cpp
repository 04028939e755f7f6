// Every persisted setting: typed getters and setters over section "IotCfg" of the INI store, the
// broker connection record, and the small single-purpose files beside the settings.
#include "config/iot_config.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "platform/platform.h"
#include "support/device_api.h"
#include "support/nuvix_common.h"

namespace {

// A numeric key: the text a getter parses when the key is absent or has no value, and the result
// when the stored text is empty after quote removal (a value of just a pair of quotes).
struct NumericKey {
    // Numbers are kept as text in the store, so the fallback is text as well and takes the same
    // parsing path as a stored value.
    const char* key;
    const char* fallback;
    // Can differ from the fallback: ReportingInterval gives 3600 when the key is absent but 10
    // when it holds only a pair of quotes, and stolenMode gives 1 and 0.
    int empty;
};

constexpr NumericKey kReportingInterval{"ReportingInterval", "3600", 10};
constexpr NumericKey kTidyDataInterval{"TidyDataInterval", "30", 10};
constexpr NumericKey kBatteryReportInterval{"BatteryReportInterval", "3600", 10};
constexpr NumericKey kLowPowerThreshold{"LowPowerThreshold", "21600", 0};
constexpr NumericKey kBackupBatteryInterval{"BackupBatteryInterval", "200", 200};
constexpr NumericKey kBackupBatteryCapacity{"BackupBatteryCapacity", "0", 0};
constexpr NumericKey kStolenMode{"stolenMode", "1", 0};
constexpr NumericKey kAutoLock{"autoLock", "0", 0};
constexpr NumericKey kCheckNv{"checknv", "1", 0};
constexpr NumericKey kBleAuth{"BleAuth", "10", 10};
constexpr NumericKey kSensorLevel{"SensorLevel", "1", 1};
constexpr NumericKey kGpsInterval{"GPSInterval", "10", 10};
constexpr NumericKey kSleepInterval{"SleepInterval", "180", 180};
constexpr NumericKey kLowPowerMode{"lowPowerMode", "0", 0};
constexpr NumericKey kLteTimeout{"LteTimeout", "10800", 10800};
constexpr NumericKey kBtAuthTimeout{"BTAuthTimeout", "5", 5};
constexpr NumericKey kTrialCommitMinutes{"TrialCommitMinutes", "10", 10};
constexpr NumericKey kSafeRestartMinutes{"SafeRestartMinutes", "30", 30};
constexpr int kBoundMinutesMax = 24 * 60;  // a bound beyond a day is no bound
constexpr NumericKey kOutboxReports{"OutboxReports", "1", 1};
constexpr NumericKey kOutboxMaxBytes{"OutboxMaxBytes", "524288", 524288};
constexpr NumericKey kOutboxDrainRate{"OutboxDrainRate", "5", 5};

constexpr int kIntervalReads = 3;     // interval getters retry an empty read this often
// get_lowpower_threshold lifts such a value to this floor, while set_lowpower_threshold refuses to
// store it.
constexpr int kLowPowerFloor = 3600;  // a threshold below this (but not 0) is not allowed
constexpr int kLteTimeoutMin = 300;
constexpr int kBtAuthTimeoutMin = 2;
constexpr int kBtAuthTimeoutMax = 15;
constexpr int kBtAuthTimeoutDefault = 5;
constexpr int kSensorApplyMax = 9;
constexpr int kOutboxBytesMin = 4096;  // below this not even a few records fit
constexpr int kOutboxRateMin = 1;
constexpr int kOutboxRateMax = 100;  // levels the sensor itself accepts

// Also the room that callers of get_text_setting must provide, since that function copies with
// this cap and is given no size.
constexpr size_t kTextBuf = 64;  // setters' buffer: callers pass at most 63 characters
constexpr size_t kAccountMax = sizeof(mqtt_conf::user_pass) - 1;  // what the connection record holds
// One limit checks both name and password. If the fields differed in size, a name could pass
// set_account_checked and still be cut when get_mqttinfo copies it.
static_assert(sizeof(mqtt_conf::user_name) == sizeof(mqtt_conf::user_pass));
constexpr int kPortMin = 1;
constexpr int kPortMax = 65535;
constexpr size_t kHostBuf = 65;
constexpr const char* kDashes = "---------------------------------------------------";  // 51

constexpr const char* kFocTag = "/iot/conf/foc.tag";
constexpr const char* kLedTag = "/iot/conf/led.tag";
constexpr const char* kBottomLedTag = "/iot/conf/btnled.tag";
constexpr const char* kModeCfg = "/etc/mode.cfg";
// Tag files hold a number as plain text, so one longer than eight characters would read back cut:
// 123456789 comes back as 12345678.
constexpr size_t kTagRead = 8;
constexpr size_t kDebugIniRead = 16;
constexpr int kAuthMax = 128;

struct Settings {
    // Set by init_iotconfig alone. set_enable_check_nv writes the key but leaves this copy as it
    // is, so check_factory_booting keeps answering with the start-up state.
    std::atomic<int> factory_boot{0};  // checknv as read at start-up
};
Settings settings;

using File = UniqueFile;

// Copies at most cap - 1 characters and terminates.
void copy_cstr(char* dst, size_t cap, const char* src) {
    // cap must be at least 1, because cap - 1 is unsigned and would wrap at 0. strnlen also keeps
    // the scan within the cap when src is longer than dst.
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// strtol stops at the first character that does not fit, so "30s" gives 30 and "off" gives 0.
// Callers cannot tell such a 0 from a stored one.
int parse_decimal(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// An absent key goes through the fallback text: SleepInterval without an entry parses "180". Text
// that is no number gives 0, neither the fallback nor the empty result.
int read_number(const NumericKey& k) {
    std::array<char, kTextBuf> buf{};
    iniGetString(kSettingsSection, k.key, buf.data(), static_cast<int>(buf.size()), k.fallback);
    return buf[0] ? parse_decimal(buf.data()) : k.empty;
}

int read_interval(const NumericKey& k) {
    std::array<char, kTextBuf> buf{};
    // Only an empty result is read again. Text that is no number counts as an answer on the first
    // pass and is returned as 0.
    for (int i = 0; i < kIntervalReads; ++i) {
        iniGetString(kSettingsSection, k.key, buf.data(), static_cast<int>(buf.size()), k.fallback);
        if (buf[0]) return parse_decimal(buf.data());
    }
    return k.empty;
}

// True when the key is present with a non-empty value.
bool read_text(const char* key, std::span<char> out) {
    // There is no default here, unlike in read_number, so the caller learns that a setting is
    // missing. The answer rests on the first character, so out must hold at least one.
    iniGetString(kSettingsSection, key, out.data(), static_cast<int>(out.size()), nullptr);
    return out[0] != '\0';
}

int write_number(const char* key, int v) {
    std::array<char, kTextBuf> buf{};
    // An int needs at most 11 characters with its sign, so the text always fits the buffer.
    snprintf(buf.data(), buf.size(), "%d", v);
    return iniSetString(kSettingsSection, key, buf.data());
}

// A text longer than the setters' buffer is refused, not cut: a cut value is not what was asked.
int write_text(const char* key, const char* text) {
    // The bounded scan stops after 64 characters: 63 are accepted, 64 are refused before the store
    // is touched.
    if (!text || strnlen(text, kTextBuf) >= kTextBuf) return 0;
    return iniSetString(kSettingsSection, key, text);
}

// Leaves out untouched unless the key has a value.
int get_text_setting(const char* key, char* out) {
    // Reading into a local buffer first is what lets the caller preset out with a default and keep
    // it when 0 comes back.
    std::array<char, kTextBuf> buf{};
    if (!out || !read_text(key, buf)) return 0;
    copy_cstr(out, kTextBuf, buf.data());
    return 1;
}

// Prints the key and not the refused value, since the password setter reports its failures through
// here too.
void print_set_failed(const char* key) { printf("set_%s_failed  \r", key); }

int set_text_checked(const char* key, const char* text) {
    if (write_text(key, text)) return 1;
    print_set_failed(key);
    return 0;
}

int set_number_checked(const char* key, int v) {
    if (write_number(key, v)) return 1;
    print_set_failed(key);
    return 0;
}

// Broker texts are read back through quote stripping and trimming, and the file's comment marks
// cut a value: a text with any of them, or an empty one, would not come back as it was written.
bool plain_text(const char* text, size_t max) {
    if (!text || !*text) return false;
    // Looking one character past the limit is enough to see that a text is too long, without
    // scanning the rest of it.
    const std::string_view t(text, strnlen(text, max + 1));
    if (t.size() > max || t.front() == ' ' || t.back() == ' ') return false;
    // Only printable ASCII passes. A space inside the text is allowed, as just the two ends are
    // exposed to trimming: "my user" passes, "user " does not.
    return std::all_of(t.begin(), t.end(), [](char c) {
        return c >= 0x20 && c <= 0x7E && c != '#' && c != ';' && c != '"' && c != '\'';
    });
}

bool port_ok(int port) { return port >= kPortMin && port <= kPortMax; }

// Checks only that the text survives being stored and read back. Whether it has the form of a host
// name or address is the question broker_host_valid answers.
int set_host_checked(const char* key, const char* host) {
    if (plain_text(host, kTextBuf - 1)) return set_text_checked(key, host);
    print_set_failed(key);
    return 0;
}

int set_port_checked(const char* key, int port) {
    if (port_ok(port)) return set_number_checked(key, port);
    print_set_failed(key);
    return 0;
}

int set_account_checked(const char* key, const char* text) {
    if (plain_text(text, kAccountMax)) return set_text_checked(key, text);
    print_set_failed(key);
    return 0;
}

int read_host_port(mqtt_conf* conf, const char* host_key, const char* port_key) {
    // Cleared before the first read, so a missing host leaves an empty one and not the text of an
    // earlier call. If only the port is missing, the new host is already in place beside the old
    // port, so conf counts only when 1 is returned.
    memset(conf->hostip, 0, sizeof conf->hostip);
    std::array<char, kHostBuf> host{};
    if (!read_text(host_key, host)) {
        printf("read_%s_failed  ", host_key);
        return 0;
    }
    copy_cstr(conf->hostip, sizeof conf->hostip, host.data());
    printf("%s\r\n", kDashes);
    printf("mqtt_conf->hostip: %s\r\n", conf->hostip);
    printf("%s\r\n", kDashes);

    std::array<char, kTextBuf> port{};
    if (!read_text(port_key, port)) {
        printf("read_%s_failed  ", port_key);
        return 0;
    }
    // The narrowing relies on the stored port lying within 1 to 65535, the range that port_ok
    // enforces in the setters.
    conf->port = static_cast<uint16_t>(parse_decimal(port.data()));
    printf("\n mqtt_conf->port:%d\n", conf->port);
    return 1;
}

// Reads up to max bytes from the start of a small file; returns the count (0 when it is missing).
size_t read_head(const char* box_path, void* buf, size_t max) {
    // A missing file and an empty one look the same to the caller: both give 0 and leave buf as it
    // was.
    File f(fopen(platform::target_path(box_path).c_str(), "rb"));
    return f ? fread(buf, 1, max, f.get()) : 0;
}

// The zeroed buffer makes a missing or empty file parse as 0, the same result as a file that holds
// "0".
int read_number_file(const char* box_path, size_t max) {
    std::array<char, kDebugIniRead + 1> buf{};  // stays terminated: max <= kDebugIniRead
    read_head(box_path, buf.data(), std::min(max, kDebugIniRead));
    return parse_decimal(buf.data());
}

int write_number_file(const char* box_path, int v) {
    std::array<char, kTextBuf> buf{};
    snprintf(buf.data(), buf.size(), "%d", v);
    return rewrite_buf2file(box_path, buf.data());
}

// ---- broker change on trial ----
constexpr NumericKey kBrokerTrialConnects{"BrokerTrialConnects", "4", kBrokerTrialConnectsDefault};

// Each broker key a change may rewrite, and the key that keeps its value while the change is on trial.
struct FallbackKey {
    const char* key;
    const char* fallback;
    bool record;  // part of the connection record: kept on every trial
};
// MqttPing is not listed because neither set_mqtt_broker nor set_broker_address writes it, so it
// stays valid across a trial and a revert. A key that a broker change starts to write needs an
// entry here to be restored.
constexpr std::array<FallbackKey, 6> kFallbackKeys{{
    {"MqttHost", "MqttFallbackHost", true},
    {"MqttPort", "MqttFallbackPort", true},
    {"MqttUserName", "MqttFallbackUserName", true},
    {"MqttUserPass", "MqttFallbackUserPass", true},
    {"MqttOfficialHost", "MqttFallbackOfficialHost", false},
    {"MqttOfficialPort", "MqttFallbackOfficialPort", false},
}};
// Serves as the mark because MqttHost belongs to the record and must have a value before a trial
// can start, so each trial stores this key.
constexpr const char* kTrialMark = "MqttFallbackHost";  // present while a change is on trial

using Text = std::array<char, kTextBuf>;

// A change's keys with the fallback entries of a trial added; the texts live here too.
struct ChangeList {
    // Room for two entries per key. A revert can fill it completely, with one restore and one
    // removal for each of the six keys, and add does not check the bound.
    std::array<IniChange, 2 * kFallbackKeys.size()> changes{};
    size_t n = 0;
    // One slot per fallback key, at the same index. Entries in changes point into these slots, so
    // a copied list would still refer to the texts of the first one.
    std::array<Text, kFallbackKeys.size()> kept{};
    // Stores the pointers, not the characters: value must stay alive until iniSetStrings has run.
    // A null value stands for removing the key.
    void add(const char* key, const char* value) { changes[n++] = {key, value}; }
    std::span<const IniChange> view() const { return {changes.data(), n}; }
};

// Searches only the first count entries, which are the requested change, so that fallback entries
// appended later are not taken for part of it. Null means the change does not touch the key.
const char* changed_value(const ChangeList& list, size_t count, const char* key) {
    for (size_t i = 0; i < count; ++i)
        if (strcmp(list.changes[i].key, key) == 0) return list.changes[i].value;
    return nullptr;
}

// Adds the fallback entries of a change on trial to the first `count` entries of `list`. A trial
// already running keeps the broker it falls back to (the last one the box reached) and only gains
// the keys it did not keep yet.
void add_fallback(ChangeList& list) {
    // Taken before anything is appended, because list.n grows in the loop below.
    const size_t count = list.n;
    Text current{};
    const bool on_trial = read_text(kTrialMark, current);
    // The five keys are the ones get_mqttinfo insists on, ping included. If one has no value, this
    // returns without adding anything and the change is still written, just without a way back.
    if (!on_trial) {
        // Nothing to go back to without a whole record; nothing on trial when nothing changes.
        for (const char* key : {"MqttHost", "MqttPort", "MqttPing", "MqttUserName", "MqttUserPass"})
            if (!read_text(key, current)) return;
        // Compares only the keys the change names; one that has no stored value yet counts as
        // different. Sending the present host and port again therefore starts no trial.
        bool differs = false;
        for (const FallbackKey& k : kFallbackKeys) {
            const char* value = changed_value(list, count, k.key);
            if (value && (!read_text(k.key, current) || strcmp(current.data(), value) != 0)) differs = true;
        }
        if (!differs) return;
    }
    for (size_t i = 0; i < kFallbackKeys.size(); ++i) {
        const FallbackKey& k = kFallbackKeys[i];
        // The official pair is kept only if this change rewrites it. Otherwise a revert would put
        // back keys that the trial had not altered.
        if (!k.record && !changed_value(list, count, k.key)) continue;
        // Example: the box runs on a, tries b, then is told to try c. MqttHost goes from b to c
        // while MqttFallbackHost stays a; overwriting it here would make b, which may never have
        // been reached, the broker to return to.
        if (on_trial && read_text(k.fallback, current)) continue;
        // The value goes into the key's own slot, as current is overwritten on each pass while the
        // list still needs the pointer. A key without a value gets no fallback entry, so a revert
        // leaves it alone.
        if (!read_text(k.key, list.kept[i])) continue;
        list.add(k.fallback, list.kept[i].data());
    }
}

int write_broker_change(ChangeList& list, BrokerChange how) {
    // Must come before the write, as the fallback values are read from the keys that the write
    // replaces. Other modes add nothing and leave the entries of a running trial in place.
    if (how == BrokerChange::ON_TRIAL) add_fallback(list);
    // The new values and their fallbacks go to the store in a single call, so a trial is not
    // started by one write and made revertible by another.
    if (iniSetStrings(kSettingsSection, list.view())) return 1;
    print_set_failed("MqttBroker");
    return 0;
}

// Host and port of a pair of keys, without the connection lines get_mqttinfo prints.
bool read_pair_quiet(mqtt_conf* conf, const char* host_key, const char* port_key) {
    // Both keys are read before conf is touched, so a failure leaves it unchanged, unlike in
    // read_host_port. A null conf only asks whether the pair exists.
    Text host{}, port{};
    if (!read_text(host_key, host) || !read_text(port_key, port)) return false;
    if (conf) {
        memset(conf->hostip, 0, sizeof conf->hostip);
        copy_cstr(conf->hostip, sizeof conf->hostip, host.data());
        conf->port = static_cast<uint16_t>(parse_decimal(port.data()));
    }
    return true;
}

bool all_digits(std::string_view s) {
    // The empty case matters to ipv4_literal: std::all_of is true for an empty range, so "10..0.1"
    // would otherwise get past the digit test.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four decimal parts of 0 to 255, without leading zeros (which some readers take for octal).
bool ipv4_literal(std::string_view host) {
    int parts = 0;
    for (size_t at = 0; at <= host.size(); ++parts) {
        const size_t dot = std::min(host.find('.', at), host.size());
        const std::string_view part = host.substr(at, dot - at);
        // The length test comes before the conversion, so parse_decimal sees three digits at most
        // and cannot overflow.
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0') || parse_decimal(std::string(part).c_str()) > 255)
            return false;
        at = dot + 1;
    }
    return parts == 4;
}

bool host_label(std::string_view label) {
    // The limit DNS sets for a single label. As an underscore is not among the accepted characters
    // either, "my_host" is refused.
    constexpr size_t kLabelMax = 63;
    if (label.empty() || label.size() > kLabelMax || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

// ---- start-up and connection records ------------------------------------------------------------

int init_iotconfig() {
    if (!iniFileLoad(kSettingsPath)) {
        printf("%d/%s iniFileLoad failed.\n", 1009, "init_iotconfig");
        mlog(LOG_ERROR, "%d/%s iniFileLoad failed.\n", 1010, "init_iotconfig");
        return 0;
    }
    printf("%d/%s \n", 1013, "init_iotconfig");
    // Has to follow the load, since it reads the store. After a failed load the flag keeps its
    // earlier value, 0 on the first call.
    settings.factory_boot = get_enable_check_nv() ? 1 : 0;
    return 1;
}

int check_factory_booting() { return settings.factory_boot; }

int get_mqttinfo(mqtt_conf* conf) {
    // Fields are filled in as they are read, so a missing later key leaves conf partly new.
    // Callers may use the record only when 1 is returned.
    if (!conf || !read_host_port(conf, "MqttHost", "MqttPort")) return 0;

    std::array<char, kTextBuf> buf{};
    if (!read_text("MqttPing", buf)) {
        printf("read_MqttPing_failed  ");
        return 0;
    }
    conf->keepalive = parse_decimal(buf.data());

    // Cleared before the read, so a missing key leaves an empty name and not that of an earlier
    // record.
    memset(conf->user_name, 0, sizeof conf->user_name);
    if (!read_text("MqttUserName", buf)) {
        printf("read_MqttUserName_failed  ");
        return 0;
    }
    copy_cstr(conf->user_name, sizeof conf->user_name, buf.data());

    // The password is never printed or logged.
    memset(conf->user_pass, 0, sizeof conf->user_pass);
    if (!read_text("MqttUserPass", buf)) {
        printf("read_MqttUserPass_failed  ");
        return 0;
    }
    copy_cstr(conf->user_pass, sizeof conf->user_pass, buf.data());
    return 1;
}

// Fills only host and port, as does the official variant below. Keepalive, user name and password
// keep whatever conf already holds.
int get_test_mqttinfo(mqtt_conf* conf) { return conf ? read_host_port(conf, "MqttTestHost", "MqttTestPort") : 0; }

int get_official_mqttinfo(mqtt_conf* conf) {
    return conf ? read_host_port(conf, "MqttOfficialHost", "MqttOfficialPort") : 0;
}

int set_mqtt_broker(const char* host, int port, const char* user, const char* pass, BrokerChange how) {
    // Every part is checked before anything is written, so a bad password cannot leave the new
    // host stored with the old account. The first failing part is the one reported; a null user or
    // pass is not a failure.
    const char* refused = !plain_text(host, kTextBuf - 1)           ? "MqttHost"
                          : !port_ok(port)                          ? "MqttPort"
                          : user && !plain_text(user, kAccountMax)  ? "MqttUserName"
                          : pass && !plain_text(pass, kAccountMax)  ? "MqttUserPass"
                                                                    : nullptr;
    if (refused) {
        print_set_failed(refused);
        return 0;
    }
    // Must outlive the list, which only points at this text; the same holds for the host, user and
    // pass of the caller.
    std::array<char, kTextBuf> port_text{};
    snprintf(port_text.data(), port_text.size(), "%d", port);
    ChangeList list;
    list.add("MqttHost", host);
    list.add("MqttPort", port_text.data());
    // A null name or password adds no entry, so the stored one stays in use with the new host.
    if (user) list.add("MqttUserName", user);
    if (pass) list.add("MqttUserPass", pass);
    return write_broker_change(list, how);
}

int set_broker_address(const char* host, int port, bool official, BrokerChange how) {
    if (!plain_text(host, kTextBuf - 1) || !port_ok(port)) {
        // When both parts are bad, the port is the one named.
        print_set_failed(!port_ok(port) ? "MqttPort" : "MqttHost");
        return 0;
    }
    std::array<char, kTextBuf> port_text{};
    snprintf(port_text.data(), port_text.size(), "%d", port);
    ChangeList list;
    list.add("MqttHost", host);
    list.add("MqttPort", port_text.data());
    if (official) {
        list.add("MqttOfficialHost", host);
        list.add("MqttOfficialPort", port_text.data());
    }
    return write_broker_change(list, how);
}

// ---- broker change on trial ---------------------------------------------------------------------

int get_broker_trial_connects() {
    // Clamped on reading as well as on writing, because the text in the store need not have come
    // from the setter.
    return std::clamp(read_number(kBrokerTrialConnects), kBrokerTrialConnectsMin, kBrokerTrialConnectsMax);
}

int set_broker_trial_connects(int connects) {
    return write_number(kBrokerTrialConnects.key, std::clamp(connects, kBrokerTrialConnectsMin, kBrokerTrialConnectsMax));
}

bool broker_host_valid(std::string_view host) {
    constexpr size_t kHostMax = kTextBuf - 1;  // what the settings line holds
    if (host.empty() || host.size() > kHostMax) return false;
    // Valid addresses are settled first, because the final test below refuses any name that ends
    // in an all-digit label.
    if (ipv4_literal(host)) return true;
    std::string_view last;
    for (size_t at = 0; at <= host.size();) {
        const size_t dot = std::min(host.find('.', at), host.size());
        last = host.substr(at, dot - at);
        if (!host_label(last)) return false;
        at = dot + 1;
    }
    return !all_digits(last);  // all-digit names are addresses, and this one is not a valid one
}

int get_broker_trial(mqtt_conf* trying, mqtt_conf* fallback) {
    mqtt_conf now{}, back{};
    // Without the fallback pair no change is on trial and 0 is returned. Both pairs are read into
    // locals first, so the outputs are set together or not at all, and either may be null.
    if (!read_pair_quiet(&back, kTrialMark, "MqttFallbackPort") || !read_pair_quiet(&now, "MqttHost", "MqttPort")) return 0;
    if (trying) *trying = now;
    if (fallback) *fallback = back;
    return 1;
}

int keep_broker_on_trial() {
    ChangeList list;
    Text value{};
    // Removes only the fallback entries. The broker keys already hold the new values, so dropping
    // the way back is all that confirming takes.
    for (const FallbackKey& k : kFallbackKeys)
        if (read_text(k.fallback, value)) list.add(k.fallback, nullptr);
    // An empty list means nothing was on trial: 0 is returned without a write. A failed write
    // gives 0 too.
    return list.n > 0 && iniSetStrings(kSettingsSection, list.view()) ? 1 : 0;
}

int revert_broker_on_trial() {
    ChangeList list;
    for (size_t i = 0; i < kFallbackKeys.size(); ++i) {
        const FallbackKey& k = kFallbackKeys[i];
        // Each kept value needs its own slot until the write. Keys without a fallback entry are
        // skipped and stay as they are.
        if (!read_text(k.fallback, list.kept[i])) continue;
        // Restoring and removing are paired in one list: with MqttPort 8883 and MqttFallbackPort
        // 1883, the write leaves MqttPort 1883 and no fallback key, which also ends the trial.
        list.add(k.key, list.kept[i].data());
        list.add(k.fallback, nullptr);
    }
    return list.n > 0 && iniSetStrings(kSettingsSection, list.view()) ? 1 : 0;
}

// These setters write one key at a time and add no fallback entries. Changing host and port
// together, or on trial, goes through set_mqtt_broker or set_broker_address.
int set_domain_name(const char* host) { return set_host_checked("MqttHost", host); }
int set_port_number(int port) { return set_port_checked("MqttPort", port); }
int set_test_domain_name(const char* host) { return set_host_checked("MqttTestHost", host); }
int set_test_port_number(int port) { return set_port_checked("MqttTestPort", port); }
int set_official_domain_name(const char* host) { return set_host_checked("MqttOfficialHost", host); }
int set_official_port_number(int port) { return set_port_checked("MqttOfficialPort", port); }
int set_user_name(const char* name) { return set_account_checked("MqttUserName", name); }
int set_user_pass(const char* pass) { return set_account_checked("MqttUserPass", pass); }

// ---- report intervals ---------------------------------------------------------------------------

int get_mqtt_report_interval() { return read_interval(kReportingInterval); }
// The interval setters store the number as given; choosing a sensible range is up to the caller.
int set_mqtt_report_interval(int seconds) { return write_number(kReportingInterval.key, seconds); }
int get_tidyData_report_interval() { return read_interval(kTidyDataInterval); }
int set_tidyData_report_interval(int seconds) { return write_number(kTidyDataInterval.key, seconds); }
int get_battery_report_interval() { return read_interval(kBatteryReportInterval); }
int set_battery_report_interval(int seconds) { return write_number(kBatteryReportInterval.key, seconds); }

// ---- other numeric settings ---------------------------------------------------------------------

int get_lowpower_threshold() {
    int v = read_number(kLowPowerThreshold);
    // A stored 1800 is reported as 3600, while 0 passes through unchanged as a value of its own.
    return (v > 0 && v < kLowPowerFloor) ? kLowPowerFloor : v;
}

int set_lowpower_threshold(int seconds) {
    // Refused, not raised: asking for 1800 returns 0 and the stored threshold stays as it was.
    if (seconds > 0 && seconds < kLowPowerFloor) return 0;
    return write_number(kLowPowerThreshold.key, seconds);
}

int get_backupbattery_interval() { return read_number(kBackupBatteryInterval); }
int set_backupbattery_interval(int v) { return write_number(kBackupBatteryInterval.key, v); }

int get_backupbattery_capacity() { return read_number(kBackupBatteryCapacity); }
int set_backupbattery_capacity(int v) { return write_number(kBackupBatteryCapacity.key, v); }

int get_stolen_mode() { return read_number(kStolenMode); }
int set_stolen_mode(int v) { return write_number(kStolenMode.key, v); }

int get_auto_lock_status() { return read_number(kAutoLock); }
int set_auto_lock_status(int v) { return write_number(kAutoLock.key, v); }

// Only the exact value 1 counts. An absent key parses the fallback "1", so a store without the
// entry also reports true.
bool get_enable_check_nv() { return read_number(kCheckNv) == 1; }

int set_enable_check_nv() {
    std::array<char, kTextBuf> buf{};
    // Reads without a default, so that an absent key is not mistaken for a stored 1 and does get
    // written. Hence 0 is returned both when the key is already 1 and when the write fails.
    if (iniGetString(kSettingsSection, kCheckNv.key, buf.data(), static_cast<int>(buf.size()), nullptr) &&
        parse_decimal(buf.data()) == 1)
        return 0;
    return write_number(kCheckNv.key, 1);
}

// Kept under the key BleAuth, which is the name to look for in the settings file.
int get_systerm_backup() { return read_number(kBleAuth); }
int set_systerm_backup(int v) { return write_number(kBleAuth.key, v); }

int get_sensor_level() { return read_number(kSensorLevel); }
int set_sensor_level(int v) {
    const int written = write_number(kSensorLevel.key, v);
    // Levels up to 9 go to the sensor at once, whether or not the write worked; a higher one is
    // only stored. The return value speaks for the write alone.
    if (v <= kSensorApplyMax) iot_set_measure_gsensor(v, 10, 60);
    return written;
}

int get_gps_interval() { return read_number(kGpsInterval); }
int set_gps_interval(int v) { return write_number(kGpsInterval.key, v); }

int get_sleep_interval() { return read_number(kSleepInterval); }
int set_sleep_interval(int v) { return write_number(kSleepInterval.key, v); }

int get_lowPower_mode() { return read_number(kLowPowerMode); }
int set_lowPower_mode(int v) { return write_number(kLowPowerMode.key, v); }

int get_lte_reboot_timeout() { return read_number(kLteTimeout); }
int set_lte_reboot_timeout(int v) {
    // A low value is raised, not refused: 60 is stored as 300. There is no upper limit.
    return write_number(kLteTimeout.key, v < kLteTimeoutMin ? kLteTimeoutMin : v);
}

int get_bt_auth_timeout() { return read_number(kBtAuthTimeout); }
int set_bt_auth_timeout(int v) {
    return write_number(kBtAuthTimeout.key,
                        (v < kBtAuthTimeoutMin || v > kBtAuthTimeoutMax) ? kBtAuthTimeoutDefault : v);
}

// A bound of 0 or less, or beyond a day, is taken as the default: a bound must end.
int get_trial_commit_minutes() {
    const int v = read_number(kTrialCommitMinutes);
    // Both ends matter: 1440 is accepted, while 1441 and 0 give 10. The default is parsed from the
    // fallback text, so it is defined in one place.
    return v > 0 && v <= kBoundMinutesMax ? v : parse_decimal(kTrialCommitMinutes.fallback);
}
int get_safe_restart_minutes() {
    const int v = read_number(kSafeRestartMinutes);
    return v > 0 && v <= kBoundMinutesMax ? v : parse_decimal(kSafeRestartMinutes.fallback);
}
int get_outbox_reports() { return read_number(kOutboxReports); }
// Any non-zero value is stored as 1.
int set_outbox_reports(int v) { return write_number(kOutboxReports.key, v != 0 ? 1 : 0); }
int get_outbox_max_bytes() { return read_number(kOutboxMaxBytes); }
// Too small a size is refused with 0 and the stored one stays, so the caller can notice, unlike
// with the LTE timeout, which is raised silently.
int set_outbox_max_bytes(int v) { return v < kOutboxBytesMin ? 0 : write_number(kOutboxMaxBytes.key, v); }
int get_outbox_drain_rate() { return read_number(kOutboxDrainRate); }
int set_outbox_drain_rate(int v) {
    return v < kOutboxRateMin || v > kOutboxRateMax ? 0 : write_number(kOutboxDrainRate.key, v);
}

// ---- text settings ------------------------------------------------------------------------------

int get_backup_bms_model(char* out) { return get_text_setting("BackupBatteryModel", out); }
int set_backup_bms_model(const char* text) { return set_text_checked("BackupBatteryModel", text); }
int get_order_number(char* out) { return get_text_setting("OrderNumber", out); }
int set_order_number(const char* text) { return set_text_checked("OrderNumber", text); }

// ---- small files beside the settings ------------------------------------------------------------

int get_so_libiot(char* out, int size) {
    std::array<char, kLibPathMaxRead> raw{};
    size_t n = read_head(kLibPathFile, raw.data(), kLibPathMaxRead);
    // The file may fill raw to its last byte without a NUL, so the count goes along with the
    // buffer.
    return parse_so_libiot(raw.data(), static_cast<int>(n), out, size);
}

int set_so_libiot(const char* path) {
    if (!path) return 0;
    if (!rewrite_buf2file(kLibPathFile, path)) {
        printf(" fp == NULL \r");
        return 0;
    }
    return 1;
}

int save_auth_data(const void* data, int len) { return write_buf2file(kAuthFile, data, len); }

int load_auth_data(void* out, int size) {
    if (!out || size <= 0) return 0;
    // Reads at most 128 bytes even into a larger buffer and adds no NUL; the returned count is the
    // only measure of how much of out is valid.
    return static_cast<int>(read_head(kAuthFile, out, static_cast<size_t>(std::min(size, kAuthMax))));
}

// Both mode getters read the same number from the same file, so they agree as long as the file
// does not change between the calls.
int get_lte_ftm_mode() { return read_number_file(kDebugIniFile, kDebugIniRead); }
int get_modem_ftm_mode() { return read_number_file(kDebugIniFile, kDebugIniRead); }

int set_foc_status(int v) { return write_number_file(kFocTag, v); }
// A tag file that does not exist yet reads as 0, as the LED tags do.
int get_foc_status() { return read_number_file(kFocTag, kTagRead); }
int set_led_status(int v) { return write_number_file(kLedTag, v); }
int get_led_status() { return read_number_file(kLedTag, kTagRead); }
int set_bottom_led_status(int v) { return write_number_file(kBottomLedTag, v); }
int get_bottom_led_status() { return read_number_file(kBottomLedTag, kTagRead); }

int set_usb_debugauth(int v) { return rewrite_buf2file(kModeCfg, v == 1 ? "9" : "12"); }

// ---- cellular settings: time servers and the CDMA operator's APN account ------------------------

namespace {

// Public time servers in the order the time thread tries them: four names, five addresses, a name.
constexpr std::array<const char*, kNtpServerCount> kDefaultNtpServers = {
    "pool.ntp.org",  "time.google.com", "time.cloudflare.com", "time.windows.com", "162.159.200.1",
    "216.239.35.0",  "216.239.35.4",    "129.6.15.28",         "129.6.15.29",      "time.nist.gov",
};

int get_account_setting(const char* key, char* out, int size) {
    if (!out || size <= 0) return 0;
    // Unlike get_text_setting, this takes the caller's size and may overwrite out even when it
    // returns 0.
    return iniGetString(kSettingsSection, key, out, size, "") && out[0] ? 1 : 0;
}

}  // namespace

int get_ntp_server(int index, char* out, int size) {
    if (!out || size <= 0 || index < 0 || index >= kNtpServerCount) return 0;
    std::array<char, kTextBuf> key{};
    // The index counts from 0 and the keys from 1: index 3 reads NtpServer4 and falls back to
    // "time.windows.com".
    snprintf(key.data(), key.size(), "NtpServer%d", index + 1);
    iniGetString(kSettingsSection, key.data(), out, size, kDefaultNtpServers[static_cast<size_t>(index)]);
    // Says that the index and buffer were usable, not that the settings name a server for this
    // slot.
    return 1;
}

int get_cdma_apn_user(char* out, int size) { return get_account_setting("CdmaApnUser", out, size); }
int get_cdma_apn_pass(char* out, int size) { return get_account_setting("CdmaApnPass", out, size); }
// ---- end of cellular settings -------------------------------------------------------------------

// ---- wheel-hub lock -----------------------------------------------------------------------------

namespace {

// A whole number within `limit`, else nullopt.
std::optional<uint32_t> parse_setting_word(const std::string& text, uint64_t limit) {
    if (text.empty()) return std::nullopt;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good value.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose: "0x1F" is 31, "31" is 31, and "037" is octal and also 31.
    const unsigned long long v = strtoull(text.c_str(), &end, 0);
    // The end checks refuse text without digits and trailing characters such as "12ab". The minus
    // sign needs its own test because strtoull accepts it and wraps: "-18446744073709551615" would
    // come out as 1.
    if (errno != 0 || end == text.c_str() || *end != '\0' || text.front() == '-' || v > limit) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// The lookup is a parameter so that the live store and a plain INI text go through the same rules
// and defaults.
template <typename Lookup>
HubLockSettings hub_lock_settings_with(Lookup lookup) {
    // Starts from the defaults and replaces each field on its own, so one bad entry does not
    // discard the valid ones beside it.
    HubLockSettings s = kHubLockDefaults;
    constexpr uint64_t kBelow16 = 0xFFFF;
    constexpr uint64_t kWord = 0xFFFFFFFF;
    if (auto v = lookup(kHubLockGeneratorKey); v)
        if (auto n = parse_setting_word(*v, kBelow16)) s.generator = *n;
    // Values below 2 keep the default: division by 0 is undefined, and modulo 1 every result is 0.
    if (auto v = lookup(kHubLockModulusKey); v)
        if (auto n = parse_setting_word(*v, kBelow16); n && *n >= 2) s.modulus = *n;
    if (auto v = lookup(kHubLockWordLockKey); v)
        if (auto n = parse_setting_word(*v, kWord)) s.lock_word = *n;
    if (auto v = lookup(kHubLockWordUnlockKey); v)
        if (auto n = parse_setting_word(*v, kWord)) s.unlock_word = *n;
    return s;
}

}  // namespace

HubLockSettings get_hub_lock_settings() {
    return hub_lock_settings_with([](const char* key) -> std::optional<std::string> {
        std::array<char, kTextBuf> buf{};
        // A key with an empty value is treated like an absent one, which leaves the default in
        // force.
        if (!read_text(key, buf)) return std::nullopt;
        return std::string(buf.data());
    });
}

// Works on the given text alone, without reading or changing the loaded settings.
HubLockSettings hub_lock_settings_from_text(std::string_view ini_text) {
    return hub_lock_settings_with(
        [ini_text](const char* key) { return iniTextValue(ini_text, kSettingsSection, key); });
}
