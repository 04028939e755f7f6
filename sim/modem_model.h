// The simulated LTE modem's state and behaviour, shared by its AT port and its services socket:
// identity and SIM, radio and registration, serving cell and signal, the data profiles and data
// calls, and the NV/EFS items the box provisions. What happens is told to the services side through
// two callbacks (serving-system changes, data-call events).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_loop.h"

namespace sim {

// Set from `velora-sim run` options.
struct ModemOptions {
    std::string imei = "864100040012345";
    std::string meid;  // empty, as on an LTE-only module
    std::string esn;
    std::string imsi = "460011234567890";
    std::string iccid = "89860121801234567890";
    std::string serial = "MN81E2207A0012345";  // the module serial number of AT+LCTSN
};

struct ModemProfile {
    int pdp_context = 0;
    std::string pdp_type = "IP";
    std::string apn;
    std::string user;
    std::string password;
};

struct ModemCell {
    int mcc = 460;
    int mnc = 1;
    int mnc_digits = 2;
    uint32_t cell_id = 0x0A1B2C3;
    uint32_t tac = 0x5A1F;
    std::string description = "CHN-UNICOM";
};

// The PLMN identity of 3GPP (three bytes of BCD digits, filler F for a two-digit MNC).
std::array<uint8_t, 3> encode_plmn(int mcc, int mnc, int mnc_digits);
// EF IMSI (9 bytes: length, then the digits after the identity type) and EF ICCID (10 bytes,
// nibble-swapped, F-filled) as the SIM holds them.
std::vector<uint8_t> encode_ef_imsi(std::string_view imsi);
std::vector<uint8_t> encode_ef_iccid(std::string_view iccid);

class ModemModel {
public:
    static constexpr int kMaxProfiles = 16;
    static constexpr int kRegistered = 1;
    static constexpr int kNotRegistered = 0;

    // `state_path`: where the non-volatile part (NV and EFS items, burst mode, profiles) is kept
    // between simulator runs; empty to keep it in memory only.
    ModemModel(EventLoop& loop, ModemOptions options, std::string state_path);
    ~ModemModel();
    ModemModel(const ModemModel&) = delete;
    ModemModel& operator=(const ModemModel&) = delete;

    // ---- what the services side hears --------------------------------------------------------
    std::function<void()> on_serving_changed;
    std::function<void(int owner, int profile, std::string_view event)> on_call_event;

    // ---- identity, SIM ----------------------------------------------------------------------
    const ModemOptions& identity() const { return options_; }
    void set_imsi(std::optional<std::string> imsi);  // nullopt: the IMSI file cannot be read
    // Raw content of an elementary file under a folder path (hex of the folder ids, e.g. "3F007FFF").
    std::optional<std::vector<uint8_t>> read_sim_file(std::string_view path_hex, std::string_view file_hex) const;

    // ---- power, radio, registration -------------------------------------------------------------
    bool powered() const { return powered_; }
    bool radio_on() const { return radio_on_; }
    int registration_state() const;  // as the network reports it now
    bool registered() const;
    // The network's state while the radio is up (1 registered, 5 roaming, 0 none, ...). Every call
    // tells the services side, even when nothing changed, as a modem reports each serving-system update.
    void set_network_state(int state);
    void set_radio(bool on);  // AT+CFUN
    void reset();             // at+RESET: registration and calls drop, back after a moment
    void power_off();         // at+Poweroff
    void power_on();          // the box is started again

    // ---- cell, signal -----------------------------------------------------------------------
    const ModemCell& cell() const { return cell_; }
    void set_cell(int mcc, int mnc, int mnc_digits, uint32_t cell_id, uint32_t tac);
    int csq() const;
    int32_t rsrp() const { return rsrp_; }
    void set_signal(int csq, std::optional<int32_t> rsrp);

    // ---- profiles ----------------------------------------------------------------------------
    const std::map<int, ModemProfile>& profiles() const { return profiles_; }
    std::optional<ModemProfile> profile(int index) const;
    bool create_profile(int index, int pdp_context);
    bool delete_profile(int index);
    // Refuses (false) an APN or account that is not printable ASCII: it could not be kept in the state file.
    bool modify_profile(int index, std::string apn, std::optional<std::pair<std::string, std::string>> account);
    static bool storable_text(std::string_view s);
    bool define_context(int cid, std::string pdp_type, std::string apn);  // AT+CGDCONT=cid,...; false: refused

    // ---- data calls ----------------------------------------------------------------------------
    struct CallInfo {
        std::string device = "rmnet_data0";
        std::string address = "10.72.0.2";
        std::string gateway = "10.72.0.1";
        std::string dns1 = "10.72.0.53";
        std::string dns2 = "10.72.0.54";
    };
    // "" when accepted; else why not. The outcome follows as a call event.
    std::string start_call(int owner, int profile, std::string apn);
    bool stop_call(int owner, int profile);
    bool call_connected(int profile) const;
    const CallInfo& call_info() const { return call_info_; }
    void drop_calls();                 // the network ends every call
    void set_refuse_calls(bool on);    // calls end with "no network" instead of connecting
    void client_gone(int owner);       // the box's process ended: its calls end without events

    // ---- AT port state ------------------------------------------------------------------------
    bool echo() const { return echo_; }
    void set_echo(bool on) { echo_ = on; }
    bool at_stalled() const { return at_stalled_; }
    void set_at_stalled(bool on) { at_stalled_ = on; }

    // ---- NV and EFS items ---------------------------------------------------------------------
    std::optional<std::string> nv_item(std::string_view item) const;
    void set_nv_item(std::string_view item, std::string value);
    std::optional<std::string> efs_item(std::string_view path) const;
    void set_efs_item(std::string_view path, std::string value);
    int nv_burst() const { return nv_burst_; }
    void set_nv_burst(int value);
    void set_product_items();  // what the box needs
    void set_wrong_items();    // what a box must correct (and reboot for)
    nlohmann::json items_json() const;

    // ---- bookkeeping -----------------------------------------------------------------------------
    void count_request(std::string_view name) { ++requests_[std::string(name)]; }
    nlohmann::json state_json() const;

private:
    enum class CallState { idle, connecting, connected };
    struct Call {
        CallState state = CallState::idle;
        int owner = 0;
        std::string apn;
        uint64_t generation = 0;  // a later start or stop makes a pending outcome stale
    };

    void after_device_ms(unsigned ms, std::function<void()> task);
    void serving_changed();
    void end_call(int profile, bool tell);
    void register_later();
    void apply_items(bool wrong);
    void save() const;
    void load();

    EventLoop& loop_;
    ModemOptions options_;
    std::string state_path_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    bool powered_ = true;
    bool radio_on_ = true;
    bool resetting_ = false;
    bool searching_ = false;  // radio back on, not yet registered
    int network_state_ = kRegistered;
    std::optional<std::string> imsi_readable_;  // set from options; nullopt when unreadable
    ModemCell cell_;
    int csq_ = 24;
    int32_t rsrp_ = -85;

    std::map<int, ModemProfile> profiles_;
    std::map<int, Call> calls_;
    uint64_t call_generation_ = 0;
    CallInfo call_info_;
    bool refuse_calls_ = false;

    bool echo_ = true;
    bool at_stalled_ = false;
    std::map<std::string, std::string, std::less<>> nv_;
    std::map<std::string, std::string, std::less<>> efs_;
    int nv_burst_ = 0;

    std::map<std::string, uint64_t> requests_;
};

}  // namespace sim
