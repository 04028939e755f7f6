/*
 * Keeps the state of the simulated modem and plays out on the event loop whatever takes time:
 * searching for a network, restarting and connecting data calls. Those delayed steps check the
 * state again when they fire, because a reset, a power-off or a newer call may have come in
 * between. Losing registration also ends the data calls, and both kinds of change are reported
 * through optional callbacks. Provisioned items and profiles are saved to a file as they change
 * and read back in the constructor; power, radio, cell and calls are not kept.
 */
#include "modem_model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "modem/nx_link.h"
#include "platform/platform.h"

namespace sim {
namespace {

// Device milliseconds the network and the modem take.
constexpr unsigned kConnectDelayMs = 500;    // a data call comes up (or fails)
constexpr unsigned kRegisterDelayMs = 1000;  // the radio is on again: network search
constexpr unsigned kResetMs = 3000;          // the modem restarts after at+RESET

constexpr int kSearching = 2;
// Comes in through set_network_state and counts as registered, so calls survive a change to it.
constexpr int kRoaming = 5;
constexpr int kNoSignal = 99;

// One length byte and eight of content, enough for the type nibble and 15 digits.
constexpr size_t kEfImsiBytes = 9;
constexpr size_t kEfIccidBytes = 10;
// Stands for a digit that is not there: the end of an odd count, the third digit of a two-digit
// MNC, or a character that is no digit.
constexpr uint8_t kFiller = 0xF;
constexpr uint8_t kImsiTypeOdd = 0x9;   // identity type IMSI, odd number of digits
constexpr uint8_t kImsiTypeEven = 0x1;  // identity type IMSI, even number of digits

// Path and file id joined, in upper-case hex, which is the form read_sim_file builds before it
// compares.
constexpr std::string_view kImsiFile = "3F007FFF6F07";
constexpr std::string_view kIccidFile = "3F002FE2";

// The items the box provisions, with the value it needs and one it must correct.
struct Item {
    std::string_view key;
    std::string_view product;
    std::string_view wrong;
};
// The last three have the same value in both columns, so switching between the two sets changes
// only the first two.
constexpr std::array<Item, 5> kNvItems = {{
    {"850", "0001", "0002"},   // service domain: packet-switched only
    {"5596", "0000", "0001"},  // GNSS item
    {"50003", "1", "1"},       // calibration done
    {"50004", "1", "1"},       // board test 1 passed
    {"50005", "1", "1"},       // board test 2 passed
}};
constexpr std::array<Item, 2> kEfsItems = {{
    {"/nv/item_files/modem/mmode/ue_usage_setting", "01", "00"},
    {"/nv/item_files/ims/IMS_enable", "00", "01"},
}};
constexpr int kBurstProduct = 0;
constexpr int kBurstWrong = 1;
// A stray profile beyond the box's eight that repeats the last one's PDP context.
constexpr int kStrayProfile = 9;
constexpr int kStrayContext = 8;
constexpr int kBoxProfiles = 8;

std::string upper(std::string_view s) {
    std::string out(s);
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

uint8_t digit(char c) { return static_cast<uint8_t>(c >= '0' && c <= '9' ? c - '0' : kFiller); }

// Packs two digits to a byte, the first in the low nibble, as SIM files hold them: 8, 9, 0, 1
// becomes 0x98, 0x10. An odd count gets the filler as its last high nibble. The size is a minimum:
// shorter results are padded with 0xFF, longer ones are not cut.
std::vector<uint8_t> pack_nibbles(const std::vector<uint8_t>& nibbles, size_t size) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < nibbles.size(); i += 2) {
        uint8_t lo = nibbles[i];
        uint8_t hi = i + 1 < nibbles.size() ? nibbles[i + 1] : kFiller;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    out.resize(std::max(out.size(), size), 0xFF);
    return out;
}

nlohmann::json profile_json(const ModemProfile& p) {
    return {{"pdp_context", p.pdp_context}, {"pdp_type", p.pdp_type}, {"apn", p.apn}, {"user", p.user},
            {"password", p.password}};
}

}  // namespace

// Packs the network code into three bytes with the digits of each pair swapped. The digit count
// has to be passed in because the number alone cannot tell 01 from 001: MCC 001 with MNC 01 gives
// 00 F1 10, and with MNC 001 it gives 00 11 00.
std::array<uint8_t, 3> encode_plmn(int mcc, int mnc, int mnc_digits) {
    const uint8_t m1 = static_cast<uint8_t>(mcc / 100 % 10), m2 = static_cast<uint8_t>(mcc / 10 % 10),
                  m3 = static_cast<uint8_t>(mcc % 10);
    uint8_t n1, n2, n3;
    if (mnc_digits == 3) {
        n1 = static_cast<uint8_t>(mnc / 100 % 10);
        n2 = static_cast<uint8_t>(mnc / 10 % 10);
        n3 = static_cast<uint8_t>(mnc % 10);
    } else {
        n1 = static_cast<uint8_t>(mnc / 10 % 10);
        n2 = static_cast<uint8_t>(mnc % 10);
        n3 = kFiller;
    }
    return {static_cast<uint8_t>(m2 << 4 | m1), static_cast<uint8_t>(n3 << 4 | m3), static_cast<uint8_t>(n2 << 4 | n1)};
}

// The type nibble goes before the digits and tells whether their count is odd. Fifteen digits make
// 16 nibbles, so the length byte is 8 and the file is full. Six digits make 7 nibbles, so the
// length is 4, the last high nibble is filler and four 0xFF bytes follow.
std::vector<uint8_t> encode_ef_imsi(std::string_view imsi) {
    std::vector<uint8_t> nibbles{imsi.size() % 2 ? kImsiTypeOdd : kImsiTypeEven};
    for (char c : imsi) nibbles.push_back(digit(c));
    // Size 0 asks for no padding, because the length byte must count the real content only.
    std::vector<uint8_t> content = pack_nibbles(nibbles, 0);
    // The length byte, the content, then 0xFF filler up to the file's size.
    std::vector<uint8_t> ef(std::max(content.size() + 1, kEfImsiBytes), 0xFF);
    ef[0] = static_cast<uint8_t>(content.size());
    std::copy(content.begin(), content.end(), ef.begin() + 1);
    return ef;
}

// Has no length byte, unlike the IMSI file. Twenty digits fill the ten bytes exactly; nineteen
// leave the filler in the last high nibble.
std::vector<uint8_t> encode_ef_iccid(std::string_view iccid) {
    std::vector<uint8_t> nibbles;
    for (char c : iccid) nibbles.push_back(digit(c));
    return pack_nibbles(nibbles, kEfIccidBytes);
}

ModemModel::ModemModel(EventLoop& loop, ModemOptions options, std::string state_path)
    : loop_(loop), options_(std::move(options)), state_path_(std::move(state_path)), imsi_readable_(options_.imsi) {
    // Product values come first and the saved file goes over them, so an item missing from the
    // file keeps its product value. Profile 1 is likewise only a default, replaced when the file
    // has profiles.
    apply_items(false);
    profiles_[1] = ModemProfile{1, "IP", "", "", ""};
    load();
}

ModemModel::~ModemModel() { *alive_ = false; }

// The loop may run a task after the model is gone. Each task therefore holds a share of the flag
// that the destructor clears, and tests it before using the model.
void ModemModel::after_device_ms(unsigned ms, std::function<void()> task) {
    auto delay = platform::clock::host_duration(std::chrono::milliseconds(ms));
    loop_.after(std::chrono::duration_cast<HostClock::duration>(delay), [alive = alive_, task = std::move(task)] {
        if (*alive) task();
    });
}

void ModemModel::serving_changed() {
    if (on_serving_changed) on_serving_changed();
}

// ---- identity, SIM -------------------------------------------------------------------------------

void ModemModel::set_imsi(std::optional<std::string> imsi) {
    imsi_readable_ = std::move(imsi);
    // With no new IMSI the configured one stays in the options; only reading it stops.
    if (imsi_readable_) options_.imsi = *imsi_readable_;
}

std::optional<std::vector<uint8_t>> ModemModel::read_sim_file(std::string_view path_hex, std::string_view file_hex) const {
    // The two parts are joined before comparing, so it makes no difference where the caller splits
    // them: "3f00" and "2fe2" find the ICCID.
    const std::string file = upper(path_hex) + upper(file_hex);
    // An unreadable IMSI falls through to the same empty result as an unknown file.
    if (file == kImsiFile && imsi_readable_) return encode_ef_imsi(*imsi_readable_);
    if (file == kIccidFile) return encode_ef_iccid(options_.iccid);
    return std::nullopt;
}

// ---- power, radio, registration -------------------------------------------------------------------

int ModemModel::registration_state() const {
    // The modem's own condition outranks the network's. network_state_ is left alone by a reset or
    // power cycle and shows through again once the search is over.
    if (!powered_ || !radio_on_ || resetting_) return kNotRegistered;
    if (searching_) return kSearching;
    return network_state_;
}

bool ModemModel::registered() const {
    int s = registration_state();
    return s == kRegistered || s == kRoaming;
}

void ModemModel::set_network_state(int state) {
    network_state_ = state;
    // Tests the combined state, not the new value alone, so going from registered to roaming keeps
    // the calls.
    if (!registered()) drop_calls();
    serving_changed();
}

void ModemModel::register_later() {
    searching_ = true;
    after_device_ms(kRegisterDelayMs, [this] {
        // Radio off, reset and power-off all clear searching_, so a search they cut short ends
        // here without a notice.
        if (!searching_ || !radio_on_ || !powered_ || resetting_) return;
        searching_ = false;
        serving_changed();
    });
}

void ModemModel::set_radio(bool on) {
    if (on == radio_on_) return;
    radio_on_ = on;
    // Switching on sends no notice yet; that follows when the search ends.
    if (on) {
        register_later();
        return;
    }
    searching_ = false;
    drop_calls();
    serving_changed();
}

void ModemModel::reset() {
    // Set before the calls are dropped and the notice goes out, so a listener that asks for the
    // state during the callback already sees "not registered".
    resetting_ = true;
    searching_ = false;
    drop_calls();
    serving_changed();
    after_device_ms(kResetMs, [this] {
        // power_on clears the flag, so after a power cycle within the three seconds this older
        // task does nothing.
        if (!resetting_) return;
        resetting_ = false;
        // A restart also ends airplane mode.
        radio_on_ = true;
        echo_ = true;  // the shipped setting comes back with a restart
        // When power went off during the restart, the search is left to power_on.
        if (powered_) register_later();
    });
}

void ModemModel::power_off() {
    if (!powered_) return;
    powered_ = false;
    searching_ = false;
    drop_calls();
    serving_changed();
}

void ModemModel::power_on() {
    if (powered_) return;
    powered_ = true;
    radio_on_ = true;
    resetting_ = false;
    echo_ = true;
    register_later();
}

// ---- cell, signal -------------------------------------------------------------------------------

void ModemModel::set_cell(int mcc, int mnc, int mnc_digits, uint32_t cell_id, uint32_t tac) {
    cell_.mcc = mcc;
    cell_.mnc = mnc;
    cell_.mnc_digits = mnc_digits;
    cell_.cell_id = cell_id;
    cell_.tac = tac;
    serving_changed();  // a new cell is a serving-system update
}

// The stored value is hidden, not lost, while unregistered, and shows again after registration.
int ModemModel::csq() const { return registered() ? csq_ : kNoSignal; }

void ModemModel::set_signal(int csq, std::optional<int32_t> rsrp) {
    csq_ = csq;
    if (rsrp) rsrp_ = *rsrp;
}

// ---- profiles -------------------------------------------------------------------------------------

std::optional<ModemProfile> ModemModel::profile(int index) const {
    auto it = profiles_.find(index);
    if (it == profiles_.end()) return std::nullopt;
    return it->second;
}

bool ModemModel::create_profile(int index, int pdp_context) {
    // An index in use is refused, not overwritten; callers that want to replace a profile delete
    // it first.
    if (index < 1 || index > kMaxProfiles || profiles_.contains(index)) return false;
    profiles_[index] = ModemProfile{pdp_context, "IP", "", "", ""};
    save();
    return true;
}

bool ModemModel::delete_profile(int index) {
    if (!profiles_.erase(index)) return false;
    save();
    return true;
}

// Accepts 0x20 to 0x7E, and empty text too. Bytes from 0x80 up fail whether char is signed, where
// they are negative, or unsigned, where they are above the limit.
bool ModemModel::storable_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool ModemModel::modify_profile(int index, std::string apn, std::optional<std::pair<std::string, std::string>> account) {
    auto it = profiles_.find(index);
    if (it == profiles_.end()) return false;
    // All texts are checked before the first one is stored, so a refusal leaves the profile whole.
    // Without an account the old user and password stay.
    if (!storable_text(apn) || (account && (!storable_text(account->first) || !storable_text(account->second))))
        return false;
    it->second.apn = std::move(apn);
    if (account) {
        it->second.user = std::move(account->first);
        it->second.password = std::move(account->second);
    }
    save();
    return true;
}

bool ModemModel::define_context(int cid, std::string pdp_type, std::string apn) {
    if (cid < 1 || cid > kMaxProfiles || !storable_text(pdp_type) || !storable_text(apn)) return false;
    // Makes the profile if it is missing. An existing one keeps its user and password, and its
    // context number becomes the same as its index.
    ModemProfile& p = profiles_[cid];
    p.pdp_context = cid;
    p.pdp_type = std::move(pdp_type);
    p.apn = std::move(apn);
    save();
    return true;
}

// ---- data calls -----------------------------------------------------------------------------------

std::string ModemModel::start_call(int owner, int profile, std::string apn) {
    // An empty result means the request was accepted, not that the call is up; success or failure
    // follows through on_call_event.
    if (!powered_) return "modem off";
    if (!profiles_.contains(profile)) return "no such profile";
    // Entries stay in the map after a call ends, which is why other methods test for idle and not
    // just for presence.
    Call& call = calls_[profile];
    if (call.state != CallState::idle) return "call in progress";
    call = Call{CallState::connecting, owner, std::move(apn), ++call_generation_};
    after_device_ms(kConnectDelayMs, [this, profile, generation = call.generation] {
        Call& c = calls_[profile];
        // Generations tell a restarted call from the one this timer was made for. If a call starts
        // as 1, is stopped (2) and starts again as 3, the first timer finds 3 instead of 1 and
        // leaves the new call to its own timer.
        if (c.generation != generation || c.state != CallState::connecting) return;
        // Judged when the delay is over, so registration lost or refusal switched on in the
        // meantime makes the call fail.
        if (registered() && !refuse_calls_) {
            c.state = CallState::connected;
            if (on_call_event) on_call_event(c.owner, profile, nx::link::ind::kNetConnected);
        } else {
            end_call(profile, true);
        }
    });
    return "";
}

void ModemModel::end_call(int profile, bool tell) {
    Call& c = calls_[profile];
    c.state = CallState::idle;
    // The new number keeps a pending connect timer from matching this entry again.
    c.generation = ++call_generation_;
    // The owner is copied into the task below, because by the time it runs another client may have
    // started a call on this profile.
    if (!tell) return;
    // After the answer of the request that ended it, as the data service reports.
    after_device_ms(0, [this, owner = c.owner, profile] {
        if (on_call_event) on_call_event(owner, profile, nx::link::ind::kNetNoNet);
    });
}

bool ModemModel::stop_call(int, int profile) {
    // Uses find so that asking about an unknown profile adds no entry. Stopping a call that is
    // idle or was never started also succeeds.
    auto it = calls_.find(profile);
    if (it != calls_.end() && it->second.state != CallState::idle) end_call(profile, true);
    return true;
}

bool ModemModel::call_connected(int profile) const {
    auto it = calls_.find(profile);
    return it != calls_.end() && it->second.state == CallState::connected;
}

// end_call looks up keys that already exist, so the map does not change shape during the loop, and
// its events come later from the event loop, so no callback runs in the middle.
void ModemModel::drop_calls() {
    for (auto& [profile, call] : calls_)
        if (call.state != CallState::idle) end_call(profile, true);
}

void ModemModel::set_refuse_calls(bool on) { refuse_calls_ = on; }

// Ends the calls without an event, as their owner is no longer there to hear it. Calls still
// connecting are included.
void ModemModel::client_gone(int owner) {
    for (auto& [profile, call] : calls_)
        if (call.owner == owner && call.state != CallState::idle) end_call(profile, false);
}

// ---- NV and EFS items -------------------------------------------------------------------------------

std::optional<std::string> ModemModel::nv_item(std::string_view item) const {
    auto it = nv_.find(item);
    if (it == nv_.end()) return std::nullopt;
    return it->second;
}

void ModemModel::set_nv_item(std::string_view item, std::string value) {
    // Keys outside kNvItems are stored as well, and apply_items later leaves those alone.
    nv_[std::string(item)] = std::move(value);
    save();
}

std::optional<std::string> ModemModel::efs_item(std::string_view path) const {
    auto it = efs_.find(path);
    if (it == efs_.end()) return std::nullopt;
    return it->second;
}

void ModemModel::set_efs_item(std::string_view path, std::string value) {
    efs_[std::string(path)] = std::move(value);
    save();
}

void ModemModel::set_nv_burst(int value) {
    nv_burst_ = value;
    save();
}

// Puts the listed items to one of the two sets. The wrong set also adds profile 9, while the
// product set removes every profile above 8, whoever made it. It does not save: the constructor
// runs it before load, and saving there would overwrite the file with defaults.
void ModemModel::apply_items(bool wrong) {
    for (const Item& i : kNvItems) nv_[std::string(i.key)] = std::string(wrong ? i.wrong : i.product);
    for (const Item& i : kEfsItems) efs_[std::string(i.key)] = std::string(wrong ? i.wrong : i.product);
    nv_burst_ = wrong ? kBurstWrong : kBurstProduct;
    if (wrong)
        profiles_[kStrayProfile] = ModemProfile{kStrayContext, "IP", "", "", ""};
    else
        std::erase_if(profiles_, [](const auto& entry) { return entry.first > kBoxProfiles; });
}

void ModemModel::set_product_items() {
    apply_items(false);
    save();
}

void ModemModel::set_wrong_items() {
    apply_items(true);
    save();
}

// The same object is shown to users and written to the file, so load depends on these key names.
// Profile indexes become text because JSON keys are strings.
nlohmann::json ModemModel::items_json() const {
    nlohmann::json profiles = nlohmann::json::object();
    for (const auto& [index, p] : profiles_) profiles[std::to_string(index)] = profile_json(p);
    return {{"nv", nv_}, {"efs", efs_}, {"nvburs", nv_burst_}, {"profiles", profiles}};
}

void ModemModel::save() const {
    // An empty path means the state is not kept on disk.
    if (state_path_.empty()) return;
    // Written beside the real file first, so a process stopped in the middle of writing leaves the
    // former state in place.
    const std::string tmp = state_path_ + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        // Bytes that are not UTF-8 (an APN of a data call, say) are replaced rather than losing the file.
        out << items_json().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!out) return;
    }
    // The stream was closed, and so flushed, at the end of the block above; only then may the new
    // file take the old one's name.
    std::rename(tmp.c_str(), state_path_.c_str());
}

void ModemModel::load() {
    if (state_path_.empty()) return;
    std::ifstream in(state_path_);
    if (!in) return;
    // With exceptions off, broken text gives a discarded value, which is no object either, so one
    // test covers both cases.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) {
        printf("sim: modem: ignoring unreadable %s\n", state_path_.c_str());
        return;
    }
    // Merged key by key over the defaults; values that are not strings are skipped.
    if (j.contains("nv") && j["nv"].is_object())
        for (auto& [k, v] : j["nv"].items())
            if (v.is_string()) nv_[k] = v.get<std::string>();
    if (j.contains("efs") && j["efs"].is_object())
        for (auto& [k, v] : j["efs"].items())
            if (v.is_string()) efs_[k] = v.get<std::string>();
    if (j.contains("nvburs") && j["nvburs"].is_number_integer()) nv_burst_ = j["nvburs"].get<int>();
    if (j.contains("profiles") && j["profiles"].is_object()) {
        // Profiles are replaced, not merged; otherwise a deleted profile 1 would come back at the
        // next start.
        profiles_.clear();
        for (auto& [k, v] : j["profiles"].items()) {
            // atoi gives 0 for text that is no number, and the range test then drops the entry.
            int index = atoi(k.c_str());
            if (index < 1 || index > kMaxProfiles || !v.is_object()) continue;
            ModemProfile p;
            p.pdp_context = v.value("pdp_context", index);
            p.pdp_type = v.value("pdp_type", std::string("IP"));
            p.apn = v.value("apn", std::string());
            p.user = v.value("user", std::string());
            p.password = v.value("password", std::string());
            profiles_[index] = p;
        }
    }
    printf("sim: modem: NV state restored from %s\n", state_path_.c_str());
}

nlohmann::json ModemModel::state_json() const {
    nlohmann::json calls = nlohmann::json::object();
    for (const auto& [profile, c] : calls_) {
        if (c.state == CallState::idle) continue;
        calls[std::to_string(profile)] = {{"state", c.state == CallState::connected ? "connected" : "connecting"},
                                          {"apn", c.apn}};
    }
    nlohmann::json j = items_json();
    j["power"] = powered_ ? "on" : "off";
    j["radio"] = radio_on_ ? "on" : "off";
    j["resetting"] = resetting_;
    j["registration"] = registration_state();
    j["registered"] = registered();
    j["imei"] = options_.imei;
    // Null tells an unreadable IMSI apart from any real value.
    j["imsi"] = imsi_readable_ ? nlohmann::json(*imsi_readable_) : nlohmann::json(nullptr);
    j["iccid"] = options_.iccid;
    j["cell"] = {{"mcc", cell_.mcc}, {"mnc", cell_.mnc}, {"mnc_digits", cell_.mnc_digits}, {"cell_id", cell_.cell_id},
                 {"tac", cell_.tac}};
    j["csq"] = csq();
    // Given as stored, even while unregistered, unlike the signal value before it.
    j["rsrp"] = rsrp_;
    j["calls"] = calls;
    j["refuse_calls"] = refuse_calls_;
    j["echo"] = echo_;
    j["at_stalled"] = at_stalled_;
    j["requests"] = requests_;
    return j;
}

}  // namespace sim
