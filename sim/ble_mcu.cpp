/*
 * Models the BLE chip at the far end of a serial line, together with the phone connected to it.
 * Bytes from the box enter at on_bytes, which gathers them in pending_ and cuts out bus frames,
 * control frames and phone packets by their start byte. Bus and control frames are then answered
 * or change the chip's state, while phone traffic ends in a log if a phone is connected. A
 * switch-to-boot message hands the line to dfu_ until that asks for a restart. The control verbs
 * work on the same phone, key line and readings as the frames do, and counters and bounded logs
 * record what happened.
 */
#include "ble_mcu.h"
#include "serial/message_ids.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "ble/mcu_frame.h"
#include "bike_gd32.h"
#include "bike_parts.h"
#include "platform/platform.h"
#include "simulator.h"
#include "support/byte_codec.h"

namespace sim {
namespace {

// Message ids the chip answers or takes in.
namespace msg {
constexpr MsgId kBackupVoltage = MsgId::BACKUP_VOLTAGE;
constexpr MsgId kKeyLine = MsgId::KEY_LINE;
constexpr MsgId kMainBatteryStatus = MsgId::MAIN_BATTERY_STATUS;
constexpr MsgId kVersion = MsgId::BLE_APP_VERSION;
constexpr MsgId kMac = MsgId::BLE_MAC;
constexpr MsgId kEeprom = MsgId::BLE_EEPROM;
constexpr MsgId kPhoneConnection = MsgId::BLE_CONNECT;
constexpr MsgId kBackupCharging = MsgId::BACKUP_CHARGING;
constexpr MsgId kSleep = MsgId::LOW_POWER_THRESHOLD;
constexpr MsgId kName = MsgId::BLE_NAME;
constexpr MsgId kNamePrefix = MsgId::BLE_NAME_PREFIX;
constexpr MsgId kSwitchToBoot = MsgId::BOOT_MESSAGE;  // data 0x20: restart into the DFU bootloader
constexpr uint8_t kSwitchToBootCode = 0x20;
}  // namespace msg

// Control frames and phone-app packets are decoded with the box's own codec (ble/mcu_frame.h);
// the byte layouts themselves are pinned by the codec's tests and the link tests.
constexpr uint8_t cmd(McuCtlCommand c) { return static_cast<uint8_t>(c); }
// These four values are the first parameter byte of a watchdog control frame; two value bytes
// follow it.
constexpr uint8_t kWatchdogTimeout = 0xA0;
constexpr uint8_t kWatchdogEnable = 0xB1;
constexpr uint8_t kWatchdogDisable = 0xB0;
constexpr uint8_t kWatchdogPing = 0xFF;

// The box sends frames of at most a few hundred bytes here; a longer declared length is noise.
constexpr size_t kMaxFrameBytes = 4096;
// The length field of a bus frame is not read until this many bytes have arrived.
constexpr size_t kBusHeaderBytes = 7;
// Bytes that stop arriving for this long are given up, as the box's own reader does.
constexpr std::chrono::seconds kFrameSilence{2};

// Limits for the logs only; the counters beside them go on counting after old entries are dropped.
constexpr size_t kLogEntries = 64;
constexpr size_t kRecentPolls = 16;

// Reported until dfu_ has an application version of its own to give.
constexpr std::array<uint8_t, 4> kVersionBytes = {0x01, 0x02, 0x00, 0x07};
// No byte of the MAC answer frame, checksum included, is 0x02: the box's reader hunts for that
// start byte and would swallow the frames after it.
constexpr std::array<uint8_t, 6> kMacBytes = {0xC4, 0x7E, 0x5A, 0x11, 0x3D, 0x90};
constexpr std::array<uint8_t, 8> kEepromBytes = {0x56, 0x4C, 0x01, 0x00, 0x3C, 0x00, 0x0E, 0x10};
constexpr std::string_view kDefaultName = "VELORA-3D90";
constexpr std::string_view kDefaultPrefix = "VELORA";

constexpr std::string_view kBikeLine = "ttyHSL1";

std::string id_text(MsgId id) {
    std::array<char, 8> buf{};
    snprintf(buf.data(), buf.size(), "0x%04X", wire(id));
    return buf.data();
}

// Key of one row in polls_. on_frame and answer must build it from the same source and id, or a
// question and its answer would be counted in different rows.
std::string poll_key(NodeAddress src, MsgId id) { return node_name(src) + " " + id_text(id); }

// Appends first and then drops from the front, so the newest entries stay and the oldest go.
template <typename T>
void keep_last(std::deque<T>& log, T entry, size_t limit) {
    log.push_back(std::move(entry));
    while (log.size() > limit) log.pop_front();
}

// Copies the newest `last` entries, oldest of them first: of 64 entries with last = 16, the first
// 48 are skipped. The comparison guards the unsigned subtraction, which would wrap for last = 100
// and skip everything.
template <typename T>
nlohmann::json tail(const std::deque<T>& log, size_t last) {
    nlohmann::json out = nlohmann::json::array();
    const size_t skip = log.size() > last ? log.size() - last : 0;
    for (size_t i = skip; i < log.size(); ++i) out.push_back(log[i]);
    return out;
}

std::string_view watchdog_name(uint8_t sub) {
    switch (sub) {
        case kWatchdogTimeout: return "timeout";
        case kWatchdogEnable: return "enable";
        case kWatchdogDisable: return "disable";
        case kWatchdogPing: return "ping";
        default: return "unknown";
    }
}

}  // namespace

nlohmann::json BleReadings::to_json() const {
    return {{"backup_voltage", backup_mv}, {"backup_charging", backup_charging}, {"main_status", main_status}};
}

BleMcu::BleMcu(std::string line, EventLoop& loop, KeyLineOutput key_line)
    : SerialDevice(std::move(line), loop),
      key_line_output_(std::move(key_line)),
      name_(kDefaultName.begin(), kDefaultName.end()),
      name_prefix_(kDefaultPrefix.begin(), kDefaultPrefix.end()) {}

// ---- the phone --------------------------------------------------------------------------------

void BleMcu::phone_connect() {
    // A repeated connect is ignored, so phone_connects_ counts changes of state and not calls.
    if (phone_connected_) return;
    phone_connected_ = true;
    ++phone_connects_;
    printf("sim: ble: phone connected\n");
}

void BleMcu::phone_disconnect() {
    if (!phone_connected_) return;
    phone_connected_ = false;
    printf("sim: ble: phone disconnected\n");
}

// The bytes go onto the line exactly as given, without a check or a wrapper, so a malformed frame
// can be used to test the box. False means no phone is connected, and then nothing is sent or
// counted.
bool BleMcu::phone_send(std::span<const uint8_t> frame) {
    if (!phone_connected_) return false;
    ++phone_sent_;
    send(frame);
    return true;
}

void BleMcu::to_phone(nlohmann::json entry) {
    if (!phone_connected_) {
        ++phone_dropped_;
        return;
    }
    // seq is the running number of received entries, not the place in the log: after 70 entries
    // the oldest one kept has seq 7.
    entry["seq"] = ++phone_received_;
    keep_last(phone_log_, std::move(entry), kLogEntries);
}

nlohmann::json BleMcu::phone_log(size_t last) const {
    return {{"connected", phone_connected_}, {"sent", phone_sent_},   {"received", phone_received_},
            {"dropped", phone_dropped_},     {"last", tail(phone_log_, last)}};
}

// ---- key line ---------------------------------------------------------------------------------

void BleMcu::set_key_line(bool set) {
    // Only a change passes, so setting a held key again neither adds to the counters nor reaches
    // the bike as a second press.
    if (set == key_line_) return;
    key_line_ = set;
    ++(set ? key_sets_ : key_releases_);
    printf("sim: ble: key line %s\n", set ? "set" : "released");
    // Called last, when key_line_ already holds the new state. The output may be empty, in which
    // case the chip just tracks the line.
    if (key_line_output_) key_line_output_(set);
}

nlohmann::json BleMcu::key_state() const {
    return {{"key_line", key_line_}, {"sets", key_sets_}, {"releases", key_releases_}};
}

nlohmann::json BleMcu::control_log(size_t last) const {
    return {{"count", control_frames_}, {"bad", bad_control_frames_}, {"commands", control_counts_},
            {"frames", tail(control_log_, last)}};
}

// ---- the line ---------------------------------------------------------------------------------

void BleMcu::on_bytes(std::span<const uint8_t> bytes) {
    if (in_bootloader_) return on_dfu_bytes(bytes);
    const auto now = HostClock::now();
    // A partial frame is dropped after the silence; otherwise the start of the next frame would be
    // taken as its missing end. The limit is converted because the times compared come from the
    // host clock.
    if (!pending_.empty() && now - last_byte_ > platform::clock::host_duration(kFrameSilence)) pending_.clear();
    last_byte_ = now;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());

    size_t at = 0;  // start of the unread bytes
    while (at < pending_.size()) {
        // The parsers and the handlers they call read straight from pending_ through this view, so
        // pending_ must not change until they have returned.
        const std::span<const uint8_t> rest = std::span<const uint8_t>(pending_).subspan(at);
        size_t used = 0;
        Parse p = Parse::NOISE;
        if (rest[0] == kFrameStart)
            p = parse_bus_frame_at(rest, used);
        else if (rest[0] == kMcuCtlStart)
            p = parse_control_frame_at(rest, used);
        else if (rest[0] == kAppPacketPrefix[0])
            p = parse_phone_packet_at(rest, used);
        // The incomplete piece stays at the front of pending_ and is parsed again from its start
        // byte when more bytes arrive.
        if (p == Parse::NEED_MORE) break;
        if (p == Parse::NOISE) {
            // Not what it looked like: look for the next start inside it.
            ++noise_bytes_;
            // Only one byte is skipped, even when a whole frame failed its check, because a good
            // frame may begin inside the bytes the bad one claimed.
            ++at;
            continue;
        }
        at += used;
        if (in_bootloader_) {
            // The frame switched the chip into its bootloader: what follows is its to read.
            const std::vector<uint8_t> after(pending_.begin() + static_cast<std::ptrdiff_t>(at), pending_.end());
            pending_.clear();
            if (!after.empty()) on_dfu_bytes(after);
            return;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

BleMcu::Parse BleMcu::parse_bus_frame_at(std::span<const uint8_t> bytes, size_t& used) {
    if (bytes.size() < kBusHeaderBytes) return Parse::NEED_MORE;
    // The length is sent low byte first and counts the data alone, so the overhead is added. Bytes
    // 0x34 0x12 give 0x1234 = 4660, which is over the limit. That test comes before the wait for
    // more bytes, or a false start would hold up the line for data that never comes.
    const size_t total = (bytes[kFrameLenOffset] | bytes[kFrameLenOffset + 1] << 8) + kFrameOverhead;
    if (total > kMaxFrameBytes) {
        ++bad_frames_;
        return Parse::NOISE;
    }
    if (bytes.size() < total) return Parse::NEED_MORE;
    auto frame = parse_bus_frame(bytes.first(total));
    if (!frame) {
        ++bad_frames_;
        return Parse::NOISE;
    }
    used = total;
    on_frame(*frame);
    return Parse::TAKEN;
}

BleMcu::Parse BleMcu::parse_control_frame_at(std::span<const uint8_t> bytes, size_t& used) {
    if (bytes.size() <= kMcuCtlLengthOffset) return Parse::NEED_MORE;
    // Here the length byte covers the whole frame, so no upper limit is needed: it cannot exceed
    // 255.
    const size_t total = bytes[kMcuCtlLengthOffset];
    // A wrong second byte or too small a length means this was no control frame, so it counts as
    // noise and not as a bad frame. The minimum also keeps a length of 0 from being taken as a
    // frame that uses up no bytes.
    if (bytes[1] != 0x00 || total < kMcuCtlOverhead) return Parse::NOISE;
    if (bytes.size() < total) return Parse::NEED_MORE;
    const auto frame = parse_mcu_ctl_frame(bytes.first(total));
    if (!frame) {
        ++bad_control_frames_;
        return Parse::NOISE;
    }
    used = total;
    on_control_frame(bytes.first(total), *frame);
    return Parse::TAKEN;
}

BleMcu::Parse BleMcu::parse_phone_packet_at(std::span<const uint8_t> bytes, size_t& used) {
    // The prefix is compared as far as it has arrived: a wrong byte is noise at once, while a
    // matching but short start waits for more.
    for (size_t i = 0; i < kAppPacketPrefix.size(); ++i) {
        if (i == bytes.size()) return Parse::NEED_MORE;
        if (bytes[i] != kAppPacketPrefix[i]) return Parse::NOISE;
    }
    if (bytes.size() < kAppPacketHeader) return Parse::NEED_MORE;
    // Unlike in a control frame, the length byte leaves out the packet's own overhead.
    const size_t total = bytes[kAppPacketLengthOffset] + kAppPacketOverhead;
    if (bytes.size() < total) return Parse::NEED_MORE;
    const auto inner = parse_app_packet(bytes.first(total));
    if (!inner) return Parse::NOISE;
    used = total;

    nlohmann::json entry = {{"kind", "frame"}, {"hex", hex_encode(*inner)}, {"packet", hex_encode(bytes.first(total))}};
    // The phone gets the content whether or not it is a proper bus frame. A broken one is logged
    // with "valid" false and its raw hex, so that a test can see what the box really sent.
    if (auto f = parse_bus_frame(*inner)) {
        entry["valid"] = true;
        entry["dst"] = node_name(f->dst);
        entry["src"] = node_name(f->src);
        entry["id"] = id_text(f->id);
        entry["length"] = f->declared_length;
        entry["data"] = hex_encode(f->data);
    } else {
        entry["valid"] = false;
    }
    to_phone(std::move(entry));
    return Parse::TAKEN;
}

// ---- frames to the chip -----------------------------------------------------------------------

void BleMcu::answer(const BusFrameView& request, std::span<const uint8_t> data) {
    // The answer swaps the direction, goes back to whoever asked and keeps the request's id. The
    // buffer is sized for the full frame and then cut to the length built.
    Frame out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(request.src, NodeAddress::BLE_MCU, request.id, data, out));
    ++polls_[poll_key(request.src, request.id)].answered;
    send(out);
}

void BleMcu::on_frame(const BusFrameView& f) {
    ++frames_in_;
    const std::string key = poll_key(f.src, f.id);
    // Counted before the address is checked, so frames meant for other nodes show up in polls_ as
    // asked but not answered.
    ++polls_[key].asked;
    keep_last(recent_polls_, key, kRecentPolls);
    if (f.dst != NodeAddress::BLE_MCU) return;  // nothing else listens on this line

    // Answers go back to the requester: the box, or a phone or bike part the box forwarded for.
    const auto pair = [](uint8_t first) { return std::array<uint8_t, 2>{first, 0}; };
    switch (f.id) {
        case msg::kBackupVoltage: {
            // The voltage goes high byte first: 3700 mV is 0x0E74 and is sent as 0x0E 0x74. The
            // sleep threshold below uses the opposite order.
            const std::array<uint8_t, 2> mv = {static_cast<uint8_t>(readings_.backup_mv >> 8),
                                               static_cast<uint8_t>(readings_.backup_mv & 0xff)};
            answer(f, mv);
            break;
        }
        case msg::kBackupCharging: answer(f, pair(readings_.backup_charging ? 1 : 0)); break;
        case msg::kMainBatteryStatus: answer(f, pair(readings_.main_status)); break;
        case msg::kPhoneConnection: answer(f, pair(phone_connected_ ? 1 : 0)); break;
        case msg::kKeyLine:
            // A request with data sets the line and one without only asks. The change is made
            // before the answer, so the answer reports the new state.
            if (!f.data.empty()) set_key_line(f.data[0] != 0);
            answer(f, pair(key_line_ ? 1 : 0));
            break;
        case msg::kSleep:
            // Two bytes or more set the threshold, low byte first (0x2C 0x01 is 300), and are
            // echoed in full. A shorter request changes nothing and gets the stored threshold.
            if (f.data.size() >= 2) {
                ++sleep_notices_;
                sleep_threshold_ = static_cast<uint16_t>(f.data[0] | f.data[1] << 8);
                printf("sim: ble: ready to sleep, threshold %u\n", sleep_threshold_);
                answer(f, f.data);
            } else {
                const std::array<uint8_t, 2> le = {static_cast<uint8_t>(sleep_threshold_ & 0xff),
                                                   static_cast<uint8_t>(sleep_threshold_ >> 8)};
                answer(f, le);
            }
            break;
        case msg::kVersion: answer(f, dfu_.app_version().value_or(kVersionBytes)); break;
        case msg::kSwitchToBoot:
            if (f.data.empty() || f.data[0] != msg::kSwitchToBootCode) break;
            // The answer goes out while the application still runs. Once set_bootloader has
            // returned, on_bytes sees the flag and passes the remaining bytes to dfu_.
            answer(f, f.data);
            set_bootloader(true);
            break;
        case msg::kMac: answer(f, kMacBytes); break;
        case msg::kEeprom: answer(f, kEepromBytes); break;
        case msg::kName:
        case msg::kNamePrefix:
            // An empty name is ignored and gets no answer; any other is stored and echoed.
            if (f.data.empty()) break;
            (f.id == msg::kName ? name_ : name_prefix_).assign(f.data.begin(), f.data.end());
            answer(f, f.data);
            break;
        default: break;  // the IMEI answer and anything else: recorded above, nothing to say
    }
}

void BleMcu::on_control_frame(std::span<const uint8_t> frame, const McuCtlFrame& ctl) {
    const uint8_t command = ctl.command;
    const std::span<const uint8_t> params = ctl.params;
    nlohmann::json entry = {{"seq", ++control_frames_}, {"hex", hex_encode(frame)}};
    std::string name;
    switch (command) {
        case cmd(McuCtlCommand::FORWARD):
            name = "data";
            entry["data"] = hex_encode(params);
            // Without a phone this is counted as dropped, yet the control log below still records
            // the frame.
            to_phone({{"kind", "data"}, {"data", hex_encode(params)}});
            break;
        case cmd(McuCtlCommand::MAC_REQUEST): {
            name = "mac";
            // The box reads the MAC at offsets 5 to 10 of the answer: one zero byte, then the six.
            std::array<uint8_t, 1 + kMacBytes.size()> mac_params{};
            std::copy(kMacBytes.begin(), kMacBytes.end(), mac_params.begin() + 1);
            std::array<uint8_t, mac_params.size() + kMcuCtlOverhead> out{};
            send(std::span(out).first(build_mcu_ctl_frame(command, mac_params, out)));
            break;
        }
        case cmd(McuCtlCommand::DISCONNECT):
            name = "disconnect";
            phone_disconnect();
            break;
        case cmd(McuCtlCommand::REBOOT):
            name = "restart";
            restart();
            break;
        case cmd(McuCtlCommand::WATCHDOG):
            name = "watchdog";
            // A shorter watchdog frame is logged by name but changes no state. The value is read
            // high byte first, so 0x01 0x2C is 300, and it is logged even for enable and disable,
            // which make no use of it.
            if (params.size() >= 3) {
                const unsigned value = static_cast<unsigned>(params[1] << 8 | params[2]);
                entry["watchdog"] = watchdog_name(params[0]);
                entry["value"] = value;
                switch (params[0]) {
                    case kWatchdogTimeout: watchdog_.timeout = value; break;
                    case kWatchdogEnable: watchdog_.enabled = true; break;
                    case kWatchdogDisable: watchdog_.enabled = false; break;
                    case kWatchdogPing:
                        ++watchdog_.pings;
                        watchdog_.last_ping = value;
                        break;
                    default: break;
                }
            }
            break;
        default: {
            // An unknown command is named by its code, such as "0x7F", so each one gets its own
            // count.
            std::array<char, 8> buf{};
            snprintf(buf.data(), buf.size(), "0x%02X", command);
            name = buf.data();
            break;
        }
    }
    entry["command"] = name;
    ++control_counts_[name];
    keep_last(control_log_, std::move(entry), kLogEntries);
}

// A restart drops the phone and lets go of the key line, as the chip's outputs fall back to rest.
void BleMcu::restart() {
    ++restarts_;
    printf("sim: ble: restart\n");
    // Both calls do nothing if there is no phone or the key is already released. Names, readings,
    // watchdog values and counters survive the restart, and a held key is released towards the
    // bike as well.
    phone_disconnect();
    set_key_line(false);
}

void BleMcu::set_bootloader(bool on) {
    if (on == in_bootloader_) return;
    in_bootloader_ = on;
    printf("sim: ble: %s\n", on ? "restart into the DFU bootloader" : "restart into the application");
    // Only the way into the bootloader drops the phone. The key line keeps its state in both
    // directions, so a key held during an update stays held.
    if (on) phone_disconnect();
}

void BleMcu::on_dfu_bytes(std::span<const uint8_t> bytes) {
    const auto now = HostClock::now();
    // dfu_ must hear of the silence before it gets the new bytes, so that they are not joined to
    // an old partial message. last_byte_ is shared with on_bytes, so bytes right behind the
    // switching frame do not count as following a gap.
    if (now - last_byte_ > platform::clock::host_duration(kFrameSilence)) dfu_.line_idle();
    last_byte_ = now;
    std::vector<uint8_t> out;
    dfu_.feed(bytes, out);
    if (!out.empty()) send(out);  // paced with the line when velora-sim runs with --pace
    // Asked after sending, so the bootloader's last answer is on its way before the application
    // takes over the line.
    if (dfu_.take_restart()) set_bootloader(false);
}

// Snapshot of the whole model for reading only. The version is chosen by the same rule as in the
// answer to a version request, so the two agree.
nlohmann::json BleMcu::model_state() const {
    nlohmann::json polls = nlohmann::json::object();
    for (const auto& [key, c] : polls_) polls[key] = {{"asked", c.asked}, {"answered", c.answered}};
    return {{"key_line", key_line_},
            {"key_sets", key_sets_},
            {"key_releases", key_releases_},
            {"phone",
             {{"connected", phone_connected_},
              {"connects", phone_connects_},
              {"sent", phone_sent_},
              {"received", phone_received_},
              {"dropped", phone_dropped_}}},
            {"readings", readings_.to_json()},
            {"version", hex_encode(dfu_.app_version().value_or(kVersionBytes))},
            {"bootloader", in_bootloader_},
            {"dfu", dfu_.to_json()},
            {"mac", hex_encode(kMacBytes)},
            {"name", std::string(name_.begin(), name_.end())},
            {"name_prefix", std::string(name_prefix_.begin(), name_prefix_.end())},
            {"sleep", {{"notices", sleep_notices_}, {"threshold", sleep_threshold_}}},
            {"watchdog",
             {{"enabled", watchdog_.enabled},
              {"timeout", watchdog_.timeout},
              {"pings", watchdog_.pings},
              {"last_ping", watchdog_.last_ping}}},
            {"restarts", restarts_},
            {"control", {{"frames", control_frames_}, {"bad", bad_control_frames_}, {"commands", control_counts_}}},
            {"frames_in", frames_in_},
            {"bad_frames", bad_frames_},
            {"noise_bytes", noise_bytes_},
            {"polls", polls},
            {"recent_polls", recent_polls_}};
}

std::unique_ptr<SerialDevice> make_ble_mcu(std::string line, EventLoop& loop, Simulator& sim) {
    // The bike is looked up at each key change, so the two devices can be created in either order.
    // If no bike bus is found, the press is still counted by the chip but goes no further. The
    // lambda holds a reference, so the Simulator must outlive the chip.
    return std::make_unique<BleMcu>(std::move(line), loop, [&sim](bool set) {
        // The key line is the bike's power key; what a press does is the bike's business.
        if (auto* bus = dynamic_cast<BikeBus*>(sim.device(kBikeLine))) bus->set_key_line(set);
    });
}

}  // namespace sim
