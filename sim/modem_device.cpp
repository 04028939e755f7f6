/*
 * Collects the bytes of the serial line into commands, has each one answered against the model and
 * sends the reply a little later. The socket server works on the same model, so a change made on
 * one side shows on the other. The device is usable once start() has opened that socket.
 */
#include "modem_device.h"

#include <cstdio>

#include "modem_at.h"
#include "modem_control.h"
#include "platform/platform.h"

namespace sim {
namespace {

// Device milliseconds between a command's echo and its reply, so the box reads them as two chunks.
constexpr unsigned kReplyDelayMs = 50;
// Further bytes are dropped, but the line still ends at its CR, and its first 1024 bytes are
// handled as the command.
constexpr size_t kMaxCommandLine = 1024;

std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string modem_socket_path(const std::string& root) { return root + "/sim/modem.sock"; }

ModemDevice::ModemDevice(std::string line, EventLoop& loop, const std::string& root, ModemOptions options)
    : SerialDevice(std::move(line), loop),
      root_(root),
      model_(loop, std::move(options), root + "/sim/modem-state.json"),
      server_(loop, model_) {}

// Reply tasks still waiting in the loop share this flag and skip their send once it is false.
ModemDevice::~ModemDevice() { *alive_ = false; }

bool ModemDevice::start() {
    if (!server_.listen(modem_socket_path(root_))) return false;
    printf("sim: modem services on %s\n", modem_socket_path(root_).c_str());
    return true;
}

void ModemDevice::on_bytes(std::span<const uint8_t> bytes) {
    // Off or stalled, the port takes bytes and says nothing.
    if (!model_.powered() || model_.at_stalled()) {
        input_.clear();
        return;
    }
    // Echoed before the commands run, so a line that switches echo off is itself still echoed.
    if (model_.echo()) send(bytes);
    for (uint8_t b : bytes) {
        if (b == '\r') {
            command(std::exchange(input_, std::string()));
        } else if (b != '\n' && input_.size() < kMaxCommandLine) {
            input_ += static_cast<char>(b);
        }
    }
}

void ModemDevice::command(std::string text) {
    // Blank lines, such as the second of two CRs in a row, get no reply.
    if (text.find_first_not_of(" \t") == std::string::npos) return;
    std::string reply = at_reply(model_, text);
    printf("sim: %s <- %s -> %s\n", line().c_str(), text.c_str(), printable(reply).c_str());
    auto delay = platform::clock::host_duration(std::chrono::milliseconds(kReplyDelayMs));
    loop().after(std::chrono::duration_cast<HostClock::duration>(delay), [this, alive = alive_, reply] {
        if (*alive) send(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    });
}

nlohmann::json ModemDevice::model_state() const {
    nlohmann::json j = model_.state_json();
    j["clients"] = server_.clients();
    return j;
}

std::unique_ptr<SerialDevice> make_modem_device(std::string line, EventLoop& loop, const std::string& root) {
    auto modem = std::make_unique<ModemDevice>(std::move(line), loop, root, modem_options());
    if (!modem->start()) return nullptr;
    return modem;
}

}  // namespace sim
