/*
 * Models the parts on the bike bus: motor, display, up to three battery packs and the GD32.
 * Bike::on_frame picks the part by destination address, and the part's handler picks the reply by
 * message id, building it with answer. The parts share one set of state, so a light switched
 * through the display also shows at the motor, and riding lowers the charge the packs report.
 * tick_second must run once per device second, as it moves the odometer, drains the packs and
 * counts down the display's shutdown. Setters change the state at once, and state() reports it as
 * JSON.
 */
#include "bike_parts.h"
#include "serial/message_ids.h"
#include "support/byte_codec.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

// Message ids the parts answer or listen to.
namespace msg {
// Ids are not unique to a part: motor, display and batteries each answer this one with their own
// data, so the destination has to be resolved before the id.
constexpr MsgId kSoftwareVersion = MsgId::SOFTWARE_VERSION;
constexpr MsgId kBootVersion = MsgId::BOOT_VERSION;
constexpr MsgId kSerialNumber = MsgId::SERIAL_NUMBER;
constexpr MsgId kHardwareVersion = MsgId::HARDWARE_VERSION;
constexpr MsgId kProtocol = MsgId::HMI_UART_PROTOCOL;
constexpr MsgId kOdometer = MsgId::ODOMETER;
constexpr MsgId kSupportLevel = MsgId::SUPPORT_LEVEL;
constexpr MsgId kLight = MsgId::MOTOR_LIGHT;
constexpr MsgId kLock = MsgId::MOTOR_LOCK;
constexpr MsgId kRange = MsgId::RANGE;
constexpr MsgId kRiderPower = MsgId::RIDER_POWER;
constexpr MsgId kMotorPower = MsgId::MOTOR_POWER;
constexpr MsgId kError = MsgId::ERROR;
constexpr MsgId kDisplayStatus = MsgId::DISPLAY_STATUS;
constexpr MsgId kSystemStatus = MsgId::SYSTEM_STATUS;
constexpr MsgId kGpsSignal = MsgId::GPS_SIGNAL;
constexpr MsgId kLteSignal = MsgId::LTE_SIGNAL;
constexpr MsgId kGdAppVersion = MsgId::GD32_APP_VERSION;
constexpr MsgId kGdBootVersion = MsgId::GD32_BOOT_VERSION;
constexpr MsgId kModel = MsgId::MODEL;
constexpr MsgId kBranch = MsgId::BRANCH;
constexpr MsgId kTheft = MsgId::THEFT;
constexpr MsgId kGpsFix = MsgId::GPS_VALID;
constexpr MsgId kManufacturer = MsgId::BATTERY_MANUFACTURER;
constexpr MsgId kPackModel = MsgId::BATTERY_MODEL;
constexpr MsgId kManufactureDate = MsgId::BATTERY_MANUFACTURE_DATE;
constexpr MsgId kTemperature = MsgId::BATTERY_TEMPERATURE;
constexpr MsgId kPackVoltage = MsgId::BATTERY_VOLTAGE;
constexpr MsgId kCurrent = MsgId::BATTERY_CURRENT;
constexpr MsgId kStateOfCharge = MsgId::BATTERY_SOC;
constexpr MsgId kRemainingCapacity = MsgId::BATTERY_REMAINING;
constexpr MsgId kFullCapacity = MsgId::BATTERY_FULL_CAPACITY;
constexpr MsgId kCycleCount = MsgId::BATTERY_CYCLE_COUNT;
constexpr MsgId kLastCharged = MsgId::BATTERY_LAST_CHARGE;
constexpr MsgId kHealth = MsgId::BATTERY_HEALTH;
constexpr MsgId kCharging = MsgId::BATTERY_CHARGING;
constexpr MsgId kStandbyTime = MsgId::BATTERY_STANDBY_TIME;
constexpr MsgId kSkipPassword = MsgId::SKIP_PASSWORD;
}  // namespace msg

// A wrong answer keeps its data and flips one bit of the id: no id of the bus has that bit set
// next to its own, so the box can neither mistake it nor fold it in.
constexpr uint16_t kWrongIdBit = 0x0080;

// Status broadcast: data byte 0 tells the power state, the rest is the display's own.
constexpr uint8_t kSystemOn = 2;
constexpr uint8_t kSystemOff = 0;
// How long a display that was switched off still answers a status query (with "off").
constexpr unsigned kShutdownSeconds = 5;

// 20 km/h in metres per second, so one tick adds about 5.56 m.
constexpr double kRideSpeedMps = 20.0 / 3.6;
// At the riding speed one percent of charge lasts about 90 ticks (500 / 5.56).
constexpr double kMetresPerPercent = 500.0;
constexpr uint32_t kRangeDmPerPercent = 6000;  // 60 km from one full pack
constexpr uint16_t kRideMotorPowerW = 250;
constexpr uint16_t kRideRiderPowerW = 120;
// The riding and idle currents are totals for the whole bike, which pack_current splits among the
// packs present.
constexpr int kRideCurrentMa = -7000;
constexpr int kIdleCurrentMa = -150;
// Per pack, unlike the two above: pack_current multiplies it by the pack count before dividing, so
// each pack shows -5.
constexpr int kStandbyCurrentMa = -5;

constexpr std::array<uint8_t, 4> kMotorSoftware = {0x01, 0x02, 0x00, 0x05};
constexpr std::array<uint8_t, 4> kMotorBoot = {0x01, 0x00, 0x00, 0x02};
constexpr std::string_view kMotorModel = "VDM-250W-M2";
constexpr std::string_view kMotorBranch = "velora-drive/release-2.5";
constexpr std::string_view kMotorSerial = "MC24A0001234567890ABCDEF";  // 24 bytes
constexpr std::array<uint8_t, 4> kDisplaySoftware = {0x02, 0x01, 0x00, 0x03};
constexpr std::string_view kDisplayModel = "VDP-C240";
constexpr std::string_view kDisplayBranch = "velora-hmi/release-2.1";
constexpr std::array<uint8_t, 4> kGdApp = {0x03, 0x00, 0x01, 0x07};
constexpr std::array<uint8_t, 4> kGdBoot = {0x03, 0x00, 0x00, 0x01};
constexpr std::string_view kPackManufacturer = "VELOCELL";
constexpr std::string_view kPackModelText = "VB36-14A";
constexpr std::array<uint8_t, 4> kPackDate = {0xE7, 0x07, 5, 17};  // 2023-05-17
constexpr std::array<uint8_t, 4> kPackProtocol = {0x01, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kPackSoftware = {0x01, 0x04, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kPackHardware = {0x02, 0x00, 0x00, 0x00};
constexpr size_t kPackTextBytes = 10;
constexpr size_t kSerialBytes = 24;

// Indexed like packs_, and must agree with the battery cases in Bike::on_frame, which pair the
// same addresses with indexes 0 to 2.
constexpr std::array<NodeAddress, kPackCount> kPackAddress = {NodeAddress::BATTERY1, NodeAddress::BATTERY2,
                                                              NodeAddress::BATTERY3};

struct NodeName {
    NodeAddress address;
    std::string_view name;
};
// The size is written out, so a new row needs a new count. A count larger than the rows would add
// zeroed entries that match address 0 with an empty name.
constexpr std::array<NodeName, 12> kNodeNames = {{
    {NodeAddress::MOTOR, "MOTOR"},
    {NodeAddress::DISPLAY, "DISPLAY"},
    {NodeAddress::APP, "APP"},
    {NodeAddress::BATTERY1, "BATTERY1"},
    {NodeAddress::BOX, "BOX"},
    {NodeAddress::BLE_MCU, "BLE_MCU"},
    {NodeAddress::GD32, "GD32"},
    {NodeAddress::HUB_LOCK, "HUB_LOCK"},
    {NodeAddress::BATTERY2, "BATTERY2"},
    {NodeAddress::BATTERY3, "BATTERY3"},
    {NodeAddress::UPDATER, "UPDATER"},
    {NodeAddress::BROADCAST, "BROADCAST"},
}};


using Bytes = std::vector<uint8_t>;

// Low byte first, and anything above 16 bits is dropped. A current of -150, cast to uint16_t, is
// 0xFF6A and goes out as 6A FF.
Bytes u16(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
// Low byte first: a range of 300000 dm is 0x000493E0 and goes out as E0 93 04 00.
Bytes u32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}
// The text's own bytes, or padded with zeros to `width`.
Bytes text(std::string_view t, size_t width = 0) {
    // Pads but never cuts: the 8 characters of the pack model gain two zeros at width 10, while a
    // text longer than the width keeps its full length.
    Bytes out(t.begin(), t.end());
    if (out.size() < width) out.resize(width, 0);
    return out;
}

// Lets a handler echo an optional second byte without checking the length of the message first.
uint8_t byte_or_zero(std::span<const uint8_t> data, size_t i) { return i < data.size() ? data[i] : 0; }

}  // namespace

namespace {
// The order must follow the values of Part, because part_named casts an index into Part and
// part_name uses a Part as the index.
constexpr std::array<std::string_view, kPartCount> kPartNames = {"motor", "display", "battery1", "battery2", "battery3", "gd32"};

// Index 0 gives "VB36P1-230517-0000000001", exactly the 24 bytes of kSerialBytes. That holds as
// long as the pack number has one digit.
std::string pack_serial(size_t i) {
    const std::string n = std::to_string(i + 1);
    return "VB36P" + n + "-230517-000000000" + n;
}

}  // namespace

// The match is exact, including case, and an unknown name gives nullopt, which the control verb
// turns into its usage text.
std::optional<Part> part_named(std::string_view name) {
    for (size_t i = 0; i < kPartNames.size(); ++i)
        if (kPartNames[i] == name) return static_cast<Part>(i);
    return std::nullopt;
}

std::string_view part_name(Part p) { return kPartNames[static_cast<size_t>(p)]; }

// An address missing from the table still gets a printable name, its hex value, so the traffic
// counters can use it as a key.
std::string node_name(NodeAddress address) {
    for (const NodeName& n : kNodeNames)
        if (n.address == address) return std::string(n.name);
    std::array<char, 8> buf{};
    snprintf(buf.data(), buf.size(), "0x%02X", wire(address));
    return buf.data();
}

Bike::Bike() {
    // Copies the whole text without a bound, so motor_serial_ must hold at least its 24 bytes.
    std::copy(kMotorSerial.begin(), kMotorSerial.end(), motor_serial_.begin());
    packs_[0].present = true;
}

size_t Bike::packs_present() const {
    return static_cast<size_t>(std::count_if(packs_.begin(), packs_.end(), [](const Pack& p) { return p.present; }));
}

int16_t Bike::pack_current(size_t index) const {
    // Also guards the division below: once this pack is present, packs_present() is at least 1.
    if (!packs_[index].present) return 0;
    // With two packs, riding gives each -7000 / 2 = -3500 and idling -75. Moving is tested first,
    // then power.
    int total = moving() ? kRideCurrentMa : powered_ ? kIdleCurrentMa : kStandbyCurrentMa * static_cast<int>(packs_present());
    return static_cast<int16_t>(total / static_cast<int>(packs_present()));
}

// Sums the packs present: charges of 50 and 80 percent give 130 * 6000 = 780000 dm, or 78 km.
uint32_t Bike::range_dm() const {
    uint32_t range = 0;
    for (const Pack& p : packs_)
        if (p.present) range += p.soc * kRangeDmPerPercent;
    return range;
}

// Only records the wish to ride; distance and charge change later, in tick_second.
void Bike::set_riding(bool on) { riding_ = on; }

void Bike::add_pack(size_t index, int soc) {
    packs_[index].present = true;
    // A negative soc keeps the charge the pack had. The cap comes before the cast, which would
    // otherwise turn 300 into 44.
    if (soc >= 0) packs_[index].soc = static_cast<uint8_t>(std::min<int>(soc, kSocMax));
}

// Only hides the pack. Its charge, error and other values stay and are back when add_pack is
// called again.
void Bike::remove_pack(size_t index) { packs_[index].present = false; }

// Sends the reply back along the request's path: the requester becomes the destination and the
// addressed part the source.
Frame Bike::answer(const BusFrameView& request, std::span<const uint8_t> data) const {
    Frame out(data.size() + kFrameOverhead);
    // Flipping the bit turns 0x010D into 0x018D. wrong_id_ holds the setting of the frame being
    // handled, as on_frame stored it.
    MsgId id = wrong_id_ ? static_cast<MsgId>(wire(request.id) ^ kWrongIdBit) : request.id;
    // The buffer starts at the full size and is then cut to the length build_bus_frame reports.
    out.resize(build_bus_frame(request.src, request.dst, id, data, out));
    return out;
}

// The id fault is a parameter here, not read from wrong_id_, so the broadcasts nobody asked for
// keep their true id whatever the last frame left in that member.
Frame Bike::status_broadcast(bool wrong_id) const {
    const std::array<uint8_t, 4> data = {powered_ ? kSystemOn : kSystemOff, 0, 0, 0};
    const MsgId id = wrong_id ? static_cast<MsgId>(wire(msg::kSystemStatus) ^ kWrongIdBit) : msg::kSystemStatus;
    Frame out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(NodeAddress::BROADCAST, NodeAddress::DISPLAY, id, data, out));
    return out;
}

std::vector<Frame> Bike::set_powered(bool on) {
    // Setting the same state again announces nothing, and a repeated "off" does not restart the
    // shutdown countdown.
    if (on == powered_) return {};
    powered_ = on;
    // Switching on cancels a countdown still running. Switching off starts it, and tick_second
    // takes it down to zero.
    shutting_down_s_ = on ? 0 : kShutdownSeconds;
    ++broadcasts_;
    return {status_broadcast(false)};
}

void Bike::set_key_line(bool pressed) {
    // Only the change from released to pressed counts, so a key held down through many status
    // queries toggles the power once.
    if (pressed && !key_held_) press_pending_ = true;
    // A key released before the display has been queried is forgotten, and the power stays as it
    // was.
    if (!pressed) press_pending_ = false;
    key_held_ = pressed;
}

std::vector<Frame> Bike::tick_second() {
    // Runs whether or not the bike is powered, since the countdown matters only after the
    // switch-off.
    if (shutting_down_s_ > 0) --shutting_down_s_;
    if (moving()) {
        odometer_frac_m_ += kRideSpeedMps;
        auto whole = static_cast<uint32_t>(odometer_frac_m_);
        odometer_m_ += whole;
        // The fraction is carried over so that no distance is lost: the first tick adds 5 m and
        // keeps 0.56, the second reaches 6.11 and adds 6.
        odometer_frac_m_ -= whole;
        drain_m_ += kRideSpeedMps;
        // Distance beyond a full step stays in drain_m_ for the next percent.
        for (; drain_m_ >= kMetresPerPercent; drain_m_ -= kMetresPerPercent) {
            // An absent pack ranks as -1, below even an empty one that is present. Among equals
            // max_element returns the first, so packs at 80 and 80 go to 79 and 80, then 79 and
            // 79, and stay level.
            auto fullest = std::max_element(packs_.begin(), packs_.end(), [](const Pack& a, const Pack& b) {
                return (a.present ? a.soc : -1) < (b.present ? b.soc : -1);
            });
            // With no pack fitted max_element still returns an element, hence the test for
            // present. The test for charge keeps the unsigned value from wrapping below 0.
            if (fullest->present && fullest->soc > 0) --fullest->soc;
        }
    }
    if (!powered_) return {};
    ++broadcasts_;
    return {status_broadcast(false)};
}

std::vector<Frame> Bike::on_frame(const BusFrameView& f, bool wrong_id) {
    // Must be set before any handler runs, because answer and the display's status reply read it.
    wrong_id_ = wrong_id;
    // A silent part still takes what it is told; only its answers are lost.
    auto unless_silent = [this](Part p, std::vector<Frame> answers) {
        // The handler has already run by now, as its result is the argument, so a silent part's
        // state changes all the same.
        return silent(p) ? std::vector<Frame>{} : answers;
    };
    switch (static_cast<NodeAddress>(f.dst)) {
        case NodeAddress::MOTOR: return unless_silent(Part::MOTOR, motor(f));
        case NodeAddress::DISPLAY: return unless_silent(Part::DISPLAY, display(f));
        case NodeAddress::BATTERY1: return unless_silent(Part::BATTERY1, battery(0, f));
        case NodeAddress::BATTERY2: return unless_silent(Part::BATTERY2, battery(1, f));
        case NodeAddress::BATTERY3: return unless_silent(Part::BATTERY3, battery(2, f));
        case NodeAddress::GD32: return unless_silent(Part::GD32, gd32(f));
        // Broadcasts are taken in but never answered.
        case NodeAddress::BROADCAST: heard_broadcast(f); return {};
        default: return {};  // the hub lock keeps quiet; nothing else sits on this bus
    }
}

std::vector<Frame> Bike::motor(const BusFrameView& f) {
    // Without power the motor also ignores writes: a light, lock or serial number sent now is
    // lost, and theft notices are not counted.
    if (!powered_) return {};
    const bool moving_now = moving();
    switch (f.id) {
        case msg::kOdometer: return {answer(f, u32(odometer_m_))};
        case msg::kError: return {answer(f, u16(motor_error_))};
        case msg::kSupportLevel: return {answer(f, Bytes{support_level_})};
        case msg::kMotorPower: return {answer(f, u16(moving_now ? kRideMotorPowerW : 0))};
        case msg::kRiderPower: return {answer(f, u16(moving_now ? kRideRiderPowerW : 0))};
        case msg::kRange: return {answer(f, u32(range_dm()))};
        case msg::kDisplayStatus: {
            // Bytes 2 and 3 carry the display's mode in their top bits, byte 5 its state.
            const Bytes status = {0x00, 0x00, 0x40, 0x80, 0x00, static_cast<uint8_t>(moving_now ? 0x02 : 0x01)};
            return {answer(f, status)};
        }
        case msg::kLight:
            // Empty data is a query and changes nothing; otherwise bit 0 of the first byte is the
            // new state. Data 03 05 switches the light on and is answered with 01 05.
            if (!f.data.empty()) light_ = f.data[0] & 1;
            return {answer(f, Bytes{light_, byte_or_zero(f.data, 1)})};
        case msg::kLock:
            // Same scheme as the light: the write is applied first, so the answer carries the new
            // state.
            if (!f.data.empty()) lock_ = f.data[0] & 1;
            return {answer(f, Bytes{lock_, byte_or_zero(f.data, 1)})};
        case msg::kSoftwareVersion: return {answer(f, kMotorSoftware)};
        case msg::kBootVersion: return {answer(f, kMotorBoot)};
        case msg::kSerialNumber:
            if (!f.data.empty()) {
                // Cleared first, so a shorter serial number leaves no tail of the old one. A
                // longer one is cut to the array's size.
                motor_serial_.fill(0);
                std::copy_n(f.data.begin(), std::min(f.data.size(), motor_serial_.size()), motor_serial_.begin());
            }
            return {answer(f, motor_serial_)};
        case msg::kModel: return {answer(f, text(kMotorModel))};
        case msg::kBranch: return {answer(f, text(kMotorBranch))};
        case msg::kTheft: ++theft_notices_; return {};
        default: return {};
    }
}

std::vector<Frame> Bike::display(const BusFrameView& f) {
    // Comes before the power checks, because a display that is off must still be able to take the
    // key and switch on.
    if (f.id == msg::kSystemStatus && f.data.empty() && press_pending_) {
        // The display takes the held key: its broadcast of the new state is the answer.
        press_pending_ = false;
        // Asks for the opposite of the current state, so set_powered never returns empty here and
        // the query gets its answer.
        return set_powered(!powered_);
    }
    // After a switch-off this holds for the remaining shutdown seconds; from then on a status
    // query gets no answer until the bike is powered again.
    if (f.id == msg::kSystemStatus && f.data.empty() && (powered_ || shutting_down_s_ > 0)) {
        // The power request's answer is the status broadcast itself.
        ++broadcasts_;
        return {status_broadcast(wrong_id_)};
    }
    if (!powered_) return {};
    switch (f.id) {
        case msg::kLight:
            // Writes the same light_ the motor handler uses, so either part reports what the other
            // was told.
            if (!f.data.empty()) light_ = f.data[0] & 1;
            return {answer(f, Bytes{light_, byte_or_zero(f.data, 1)})};
        case msg::kSkipPassword:
            // An empty request is dropped without being counted, which also keeps the read of
            // f.data[0] below within bounds.
            if (f.data.empty()) return {};
            ++password_skips_;
            return {answer(f, Bytes{f.data[0], byte_or_zero(f.data, 1)})};
        case msg::kSoftwareVersion: return {answer(f, kDisplaySoftware)};
        case msg::kModel: return {answer(f, text(kDisplayModel))};
        case msg::kBranch: return {answer(f, text(kDisplayBranch))};
        default: return {};
    }
}

std::vector<Frame> Bike::battery(size_t i, const BusFrameView& f) {
    Pack& p = packs_[i];
    // Presence is the only condition: a pack answers with the bike switched off too.
    if (!p.present) return {};
    switch (f.id) {
        case msg::kTemperature: return {answer(f, u16(p.temperature))};
        case msg::kPackVoltage: return {answer(f, u16(p.voltage_mv()))};
        // The cast keeps the two's complement bits of a negative current, so the receiver has to
        // read the value as signed.
        case msg::kCurrent: return {answer(f, u16(static_cast<uint16_t>(pack_current(i))))};
        case msg::kStateOfCharge: return {answer(f, u16(p.soc))};
        case msg::kRemainingCapacity: return {answer(f, u16(p.remaining_capacity()))};
        case msg::kFullCapacity: return {answer(f, u16(p.full_capacity))};
        case msg::kCycleCount: return {answer(f, u16(p.cycle_count))};
        case msg::kLastCharged: return {answer(f, u16(p.last_charged))};
        case msg::kHealth: return {answer(f, Bytes{p.health})};
        case msg::kCharging: return {answer(f, Bytes{p.charging})};
        case msg::kError: return {answer(f, u16(p.error))};
        case msg::kManufacturer: return {answer(f, text(kPackManufacturer, kPackTextBytes))};
        case msg::kPackModel: return {answer(f, text(kPackModelText, kPackTextBytes))};
        case msg::kManufactureDate: return {answer(f, kPackDate)};
        case msg::kSerialNumber: return {answer(f, text(pack_serial(i), kSerialBytes))};
        case msg::kProtocol: return {answer(f, kPackProtocol)};
        case msg::kSoftwareVersion: return {answer(f, kPackSoftware)};
        case msg::kHardwareVersion: return {answer(f, kPackHardware)};
        case msg::kStandbyTime:
            // Both bytes are needed; a shorter message leaves the last value in place. Neither
            // case is answered.
            if (f.data.size() >= 2) p.standby_time = static_cast<uint16_t>(f.data[0] | f.data[1] << 8);
            return {};
        case msg::kSystemStatus:  // the display's main-power-output command
            // The sender is checked so that the same id from another node does not switch the
            // output. Any first byte other than kSystemOn turns it off.
            if (f.src == NodeAddress::DISPLAY && !f.data.empty()) p.main_power_out = f.data[0] == kSystemOn;
            return {};
        default: return {};
    }
}

// Does not look at powered_, so versions can be read while the bike is off. Both boot version ids
// give the same answer.
std::vector<Frame> Bike::gd32(const BusFrameView& f) {
    switch (f.id) {
        case msg::kGdAppVersion: return {answer(f, kGdApp)};
        case msg::kGdBootVersion:
        case msg::kBootVersion: return {answer(f, kGdBoot)};
        default: return {};
    }
}

void Bike::heard_broadcast(const BusFrameView& f) {
    // Every case below reads the first byte, so an empty broadcast must leave before the switch.
    if (f.data.empty()) return;
    switch (f.id) {
        case msg::kLteSignal: heard_csq_ = f.data[0]; break;
        case msg::kGpsFix: heard_gps_fix_ = f.data[0]; break;
        // A one-byte message counts as the low byte: 2C alone gives 44, and 2C 01 gives 300.
        case msg::kGpsSignal: heard_gps_snr_ = static_cast<uint16_t>(f.data[0] | byte_or_zero(f.data, 1) << 8); break;
        default: break;
    }
}

nlohmann::json Bike::state() const {
    nlohmann::json packs = nlohmann::json::array();
    // Absent packs are listed too, with the values they kept, so a pack's position in the array is
    // always its index.
    for (size_t i = 0; i < kPackCount; ++i) {
        const Pack& p = packs_[i];
        packs.push_back({{"address", node_name(kPackAddress[i])},
                         {"present", p.present},
                         {"soc", p.soc},
                         {"voltage", p.voltage_mv()},
                         {"current", pack_current(i)},
                         {"temperature", p.temperature},
                         {"full_capacity", p.full_capacity},
                         {"remaining_capacity", p.remaining_capacity()},
                         {"charging", p.charging},
                         {"error", p.error},
                         {"standby_time", p.standby_time},
                         {"main_power_out", p.main_power_out},
                         {"silent", silent(static_cast<Part>(static_cast<size_t>(Part::BATTERY1) + i))},
                         {"manufacturer", kPackManufacturer},
                         {"model", kPackModelText},
                         {"manufacture_date", hex_encode(kPackDate)},
                         {"serial_number", pack_serial(i)},
                         {"protocol", hex_encode(kPackProtocol)},
                         {"software_version", hex_encode(kPackSoftware)},
                         {"hardware_version", hex_encode(kPackHardware)},
                         {"health", p.health},
                         {"cycle_count", p.cycle_count},
                         {"last_charged", p.last_charged}});
    }
    // Stops at the first zero so the padding stays out of the JSON. A serial number that fills the
    // array has none, and find then returns the end.
    std::string serial(motor_serial_.begin(), std::find(motor_serial_.begin(), motor_serial_.end(), 0));
    // Read once, so the moving flag and both power figures in the report agree.
    const bool moving_now = moving();
    return {{"power", powered_},
            {"key", {{"held", key_held_}, {"press_pending", press_pending_}}},
            {"riding", riding_},
            {"moving", moving_now},
            {"odometer", odometer_m_},
            {"range", range_dm()},
            {"support_level", support_level_},
            {"motor_power", moving_now ? kRideMotorPowerW : 0},
            {"rider_power", moving_now ? kRideRiderPowerW : 0},
            {"lock", lock_},
            {"light", light_},
            {"motor_error", motor_error_},
            {"motor_serial", serial},
            {"theft_notices", theft_notices_},
            {"password_skips", password_skips_},
            {"status_broadcasts", broadcasts_},
            {"heard", {{"csq", heard_csq_}, {"gps_fix", heard_gps_fix_}, {"gps_snr", heard_gps_snr_}}},
            {"batteries", packs},
            {"motor", {{"software_version", hex_encode(kMotorSoftware)},
                       {"boot_version", hex_encode(kMotorBoot)},
                       {"model", kMotorModel},
                       {"branch", kMotorBranch},
                       {"silent", silent(Part::MOTOR)}}},
            {"display", {{"software_version", hex_encode(kDisplaySoftware)},
                         {"model", kDisplayModel},
                         {"branch", kDisplayBranch},
                         {"silent", silent(Part::DISPLAY)}}},
            {"gd32", {{"app_version", hex_encode(kGdApp)}, {"boot_version", hex_encode(kGdBoot)}, {"silent", silent(Part::GD32)}}}};
}

}  // namespace sim
