// The parts of the simulated bike behind the GD32: motor controller, display, battery packs 1 to 3,
// the GD32 itself and the wheel-hub lock. Pure model: frames in, answer frames out, device time
// given by the caller; the line, its faults and the timers live in bike_gd32.
//
// Units are the parts' own and passed on raw: odometer in metres, range in decimetres, powers in
// watts, pack voltage in millivolts, current in milliamperes (negative while discharging),
// temperature in degrees Celsius, capacities in units of 10 mAh.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "serial/bus_frame.h"

namespace sim {

using Frame = std::vector<uint8_t>;

// "MOTOR", "BATTERY2", ... or "0x42" for an address the bus does not know.
std::string node_name(NodeAddress address);

inline constexpr size_t kPackCount = 3;
inline constexpr uint8_t kSocMax = 100;

struct Pack {
    bool present = false;
    uint8_t soc = 80;                  // state of charge, percent
    uint16_t temperature = 25;         // degrees Celsius
    uint16_t full_capacity = 1400;     // 10 mAh
    uint16_t cycle_count = 42;
    uint16_t last_charged = 3;         // days ago
    uint8_t health = 97;               // percent
    uint8_t charging = 0;              // main-battery charging state: 0 idle, 1 charging, 2 full
    uint8_t error = 0;
    uint16_t standby_time = 0;         // last value the box set (0xF533)
    bool main_power_out = false;       // the display enabled the main output (0xF107 to pack 1)

    uint16_t voltage_mv() const { return static_cast<uint16_t>(36000 + soc * 60); }
    uint16_t remaining_capacity() const { return static_cast<uint16_t>(full_capacity * soc / kSocMax); }
};

// The parts that answer on the bus, each of which can be made to keep quiet.
enum class Part : uint8_t { MOTOR, DISPLAY, BATTERY1, BATTERY2, BATTERY3, GD32 };
inline constexpr size_t kPartCount = 6;
// "motor", "display", "battery1".."battery3", "gd32"; nullopt for another word.
std::optional<Part> part_named(std::string_view name);
std::string_view part_name(Part p);

class Bike {
public:
    Bike();

    // Answers of every addressed part to one frame from the box (none for broadcasts, for parts
    // that are switched off and for the hub lock). A true `wrong_id` answers with another id.
    std::vector<Frame> on_frame(const BusFrameView& frame, bool wrong_id);

    // One device second passed: riding moves the bike on and drains the packs. Returns the
    // display's status broadcast while the bike is on.
    std::vector<Frame> tick_second();

    // Model inputs. `set_powered` is the bike's power, switched by `bike-power`; switching sends the
    // display's broadcast of the new state.
    std::vector<Frame> set_powered(bool on);
    bool powered() const { return powered_; }
    // The power key, driven by the BLE chip's key line. A press switches the bike on or off when
    // the display is asked its system status while the key is still held, as the box's power
    // request does; a press let go without that question (the motor update holds the key through
    // the whole update) leaves the power as it was.
    void set_key_line(bool pressed);
    bool key_held() const { return key_held_; }
    void set_riding(bool on);
    void set_lock(bool on) { lock_ = on; }
    void set_light(bool on) { light_ = on; }
    // Pack index 0..2; `soc` only when given (0..100).
    void add_pack(size_t index, int soc);
    void remove_pack(size_t index);
    void set_motor_error(uint16_t code) { motor_error_ = code; }
    void set_pack_error(size_t index, uint8_t code) { packs_[index].error = code; }
    // A silent part hears its frames and answers none of them (a pack still present, a motor
    // that lost its bus transceiver).
    void set_silent(Part p, bool on) { silent_[static_cast<size_t>(p)] = on; }
    bool silent(Part p) const { return silent_[static_cast<size_t>(p)]; }

    const Pack& pack(size_t index) const { return packs_[index]; }
    int16_t pack_current(size_t index) const;
    uint32_t range_dm() const;
    nlohmann::json state() const;

private:
    std::vector<Frame> motor(const BusFrameView& f);
    std::vector<Frame> display(const BusFrameView& f);
    std::vector<Frame> battery(size_t index, const BusFrameView& f);
    std::vector<Frame> gd32(const BusFrameView& f);
    void heard_broadcast(const BusFrameView& f);
    Frame status_broadcast(bool wrong_id) const;
    Frame answer(const BusFrameView& request, std::span<const uint8_t> data) const;
    bool moving() const { return powered_ && riding_; }
    size_t packs_present() const;

    bool powered_ = false;
    bool key_held_ = false;
    bool press_pending_ = false;  // held since a press, and the display not asked yet
    bool riding_ = false;
    bool lock_ = false;
    bool light_ = false;
    unsigned shutting_down_s_ = 0;  // seconds the display still reports "off" after switching off
    uint32_t odometer_m_ = 123456;
    double odometer_frac_m_ = 0;
    double drain_m_ = 0;           // metres ridden since the last percent was drawn
    uint8_t support_level_ = 2;
    uint16_t motor_error_ = 0;
    std::array<uint8_t, 24> motor_serial_{};
    std::array<Pack, kPackCount> packs_{};
    std::array<bool, kPartCount> silent_{};
    bool wrong_id_ = false;  // for the answer being built

    // What the box told the bus in its broadcasts and one-way commands.
    uint8_t heard_csq_ = 0;
    uint8_t heard_gps_fix_ = 0;
    uint16_t heard_gps_snr_ = 0;
    unsigned theft_notices_ = 0;
    unsigned password_skips_ = 0;
    unsigned broadcasts_ = 0;
};

}  // namespace sim
