// The BLE microcontroller on "/dev/ttyHSL2" and the rider's phone behind it. The chip answers the
// box's polls and requests (frames to BLE_MCU), drives the bike's key line, takes the box's control
// frames (0x5E ...), hands the phone's frames to the box unchanged and passes the box's phone-app
// packets ("AT>" ...) and data control frames on to the phone, which keeps what it got for `phone-last`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble/mcu_frame.h"
#include "serial/bus_frame.h"
#include "dfu_target.h"
#include "serial_device.h"

namespace sim {

class Simulator;

// What the chip measures and reports: the box's backup battery and the main battery status byte.
struct BleReadings {
    uint16_t backup_mv = 4000;  // 0x0FA0 on the line
    bool backup_charging = false;
    uint8_t main_status = 1;

    nlohmann::json to_json() const;
};

class BleMcu final : public SerialDevice {
public:
    // Called with the new level whenever the key line changes.
    using KeyLineOutput = std::function<void(bool set)>;

    BleMcu(std::string line, EventLoop& loop, KeyLineOutput key_line);

    void phone_connect();
    void phone_disconnect();
    bool phone_connected() const { return phone_connected_; }
    // Hands a frame the app sent to the box unchanged, as the chip does; false while no phone is connected.
    bool phone_send(std::span<const uint8_t> frame);
    // The last `last` things the phone received, oldest first, with totals.
    nlohmann::json phone_log(size_t last) const;

    // The last `last` control frames from the box, oldest first, with counts per command.
    nlohmann::json control_log(size_t last) const;

    bool key_line() const { return key_line_; }
    // Sets or releases the key line as a request from the box does.
    void set_key_line(bool set);
    nlohmann::json key_state() const;

    BleReadings& readings() { return readings_; }

    // The Secure DFU bootloader the chip runs after the box's switch request, until it has taken a
    // new application.
    DfuTarget& dfu() { return dfu_; }
    const DfuTarget& dfu() const { return dfu_; }
    bool in_bootloader() const { return in_bootloader_; }
    void set_bootloader(bool on);

protected:
    void on_bytes(std::span<const uint8_t> bytes) override;
    nlohmann::json model_state() const override;

private:
    // What the parser made of the bytes at the front of the buffer.
    enum class Parse { NEED_MORE, TAKEN, NOISE };

    Parse parse_bus_frame_at(std::span<const uint8_t> bytes, size_t& used);
    Parse parse_control_frame_at(std::span<const uint8_t> bytes, size_t& used);
    Parse parse_phone_packet_at(std::span<const uint8_t> bytes, size_t& used);

    void on_frame(const BusFrameView& frame);
    void on_control_frame(std::span<const uint8_t> frame, const McuCtlFrame& ctl);
    void to_phone(nlohmann::json entry);
    void answer(const BusFrameView& request, std::span<const uint8_t> data);
    void restart();
    void on_dfu_bytes(std::span<const uint8_t> bytes);

    KeyLineOutput key_line_output_;
    BleReadings readings_;
    bool key_line_ = false;
    uint64_t key_sets_ = 0;
    uint64_t key_releases_ = 0;
    bool phone_connected_ = false;
    uint64_t phone_connects_ = 0;
    uint64_t phone_sent_ = 0;
    uint64_t phone_received_ = 0;
    uint64_t phone_dropped_ = 0;  // meant for the phone while none was connected
    std::deque<nlohmann::json> phone_log_;
    std::deque<nlohmann::json> control_log_;
    std::map<std::string, uint64_t> control_counts_;
    uint64_t control_frames_ = 0;
    uint64_t bad_control_frames_ = 0;
    struct Watchdog {
        bool enabled = false;
        unsigned timeout = 0;
        unsigned last_ping = 0;
        uint64_t pings = 0;
    } watchdog_;
    uint64_t restarts_ = 0;
    uint64_t sleep_notices_ = 0;
    uint16_t sleep_threshold_ = 0;
    std::vector<uint8_t> name_;
    std::vector<uint8_t> name_prefix_;

    std::vector<uint8_t> pending_;  // bytes of a frame or packet still arriving
    HostClock::time_point last_byte_{};
    uint64_t frames_in_ = 0;
    uint64_t bad_frames_ = 0;
    uint64_t noise_bytes_ = 0;
    struct Count {
        uint64_t asked = 0;
        uint64_t answered = 0;
    };
    std::map<std::string, Count> polls_;  // "BOX 0xF41A": requester and id
    std::deque<std::string> recent_polls_;
    DfuTarget dfu_;
    bool in_bootloader_ = false;
};

// "C47E5A": the bytes as upper-case hex digits, as the BLE verbs show them.

// The chip as velora-sim wires it: its key line is the power key of the bike on "ttyHSL1".
std::unique_ptr<SerialDevice> make_ble_mcu(std::string line, EventLoop& loop, Simulator& sim);

}  // namespace sim
