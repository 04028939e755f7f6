// The GD32 on the bike-bus line ("/dev/ttyHSL1"): takes the box's frames off the pty, relays each
// to the parts of the simulated bike it addresses and sends their answers back through the line's
// faults. It also keeps the bike's one-second clock (riding, the display's status broadcast) and
// counts, per destination and id, what the box asked and what was answered, for `status`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bike_parts.h"
#include "bootloader.h"
#include "hub_lock.h"
#include "serial_device.h"

namespace sim {

class BikeBus final : public SerialDevice {
public:
    BikeBus(std::string line, EventLoop& loop);
    ~BikeBus() override;

    Bike& bike() { return bike_; }
    HubLock& hub_lock() { return hub_lock_; }
    // The bike's power: `bike-power` switches it directly; the display announces each change on the
    // bus at once. The BLE chip's key line is the power key (see Bike::set_key_line).
    void set_power(bool on) { emit(bike_.set_powered(on)); }
    void set_key_line(bool pressed) { bike_.set_key_line(pressed); }
    bool powered() const { return bike_.powered(); }
    // The bootloaders of the motor controller, display and GD32; `flash_state` for `status`.
    Bootloaders& bootloaders() { return boot_; }
    nlohmann::json flash_state() const;

protected:
    void on_bytes(std::span<const uint8_t> bytes) override;
    nlohmann::json model_state() const override;

private:
    struct Count {
        uint64_t asked = 0;
        uint64_t answered = 0;
    };

    void emit(const std::vector<Frame>& frames);
    void schedule_tick(unsigned second);
    void relay(const BusFrameView& frame);

    Bike bike_;
    Bootloaders boot_;
    HubLock hub_lock_;
    HostClock::time_point started_ = HostClock::now();
    std::vector<uint8_t> pending_;  // bytes of a frame still arriving
    HostClock::time_point last_byte_{};
    uint64_t frames_in_ = 0;
    uint64_t bad_frames_ = 0;
    std::map<std::string, Count> polls_;  // "MOTOR 0x010D"
    std::map<std::string, uint64_t> senders_;  // "BOX 0x010D": frames by source and id
    // Cleared on destruction so a tick still queued in the loop does nothing.
    std::shared_ptr<bool> ticking_ = std::make_shared<bool>(true);
};

}  // namespace sim
