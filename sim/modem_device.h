// The simulated modem as the box sees it: its AT port on the "/dev/smd7" line and its services socket
// <root>/sim/modem.sock, both over one model. Its non-volatile part is kept in <root>/sim/modem-state.json.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "modem_model.h"
#include "modem_server.h"
#include "serial_device.h"

namespace sim {

class ModemDevice final : public SerialDevice {
public:
    ModemDevice(std::string line, EventLoop& loop, const std::string& root, ModemOptions options);
    ~ModemDevice() override;
    using SerialDevice::loop;  // control verbs that change the modem later (a timed registration loss)

    // Opens the services socket. Prints why and returns false on failure.
    bool start();
    ModemModel& model() { return model_; }
    ModemServer& server() { return server_; }
    const std::string& root() const { return root_; }

protected:
    void on_bytes(std::span<const uint8_t> bytes) override;
    nlohmann::json model_state() const override;

private:
    void command(std::string text);

    std::string root_;
    ModemModel model_;
    ModemServer server_;  // after the model: it holds on to it
    std::string input_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

std::string modem_socket_path(const std::string& root);

// The modem for the simulator's AT line, with the identity from the `run` options; nullptr (with the
// reason printed) when its socket cannot be opened.
std::unique_ptr<SerialDevice> make_modem_device(std::string line, EventLoop& loop, const std::string& root);

}  // namespace sim
