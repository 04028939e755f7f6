/*
 * Owns the one serial port of the DFU transfer and moves raw bytes through it. Opening installs a
 * port object in shared state, sending and receiving look it up there, and closing takes it out
 * again. The mutex covers the lookup and the exchange of that pointer, not the reads and writes
 * themselves.
 */
#include "update/dfu/uart_linux.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ble/usart_mcu_handle.h"
#include "serial/frame_port.h"
#include "update/dfu/logging.h"

namespace {

constexpr int kFastBaud = 115200;
constexpr int kSlowBaud = 38400;

struct Driver {
    std::mutex mutex;
    std::unique_ptr<FramePort> port;
};
Driver& driver() {
    static Driver* d = new Driver;  // used by update threads until the process ends
    return *d;
}

FramePort* open_port() {
    std::lock_guard guard(driver().mutex);
    return driver().port.get();
}

}  // namespace

int uart_drv_baud(int link_baud) { return link_baud == kFastBaud ? kFastBaud : kSlowBaud; }

int uart_drv_open(const char* port_name) {
    if (port_name == nullptr || strlen(port_name) > kUartPortNameMax) {
        dfu_error("Invalid TTY port!");
        return 1;
    }
    // The new port is opened before it is installed, so a failed open leaves the previous port in
    // place.
    auto port = std::make_unique<FramePort>(std::string("/dev/") + port_name, uart_drv_baud(kMcuBaud));
    if (!port->open()) {
        dfu_error("Cannot open TTY port!");
        return 1;
    }
    std::lock_guard guard(driver().mutex);
    driver().port = std::move(port);
    return 0;
}

int uart_drv_close() {
    std::unique_ptr<FramePort> port;
    {
        std::lock_guard guard(driver().mutex);
        // Moved out under the lock but destroyed after it is released, so closing does not hold up
        // other users of the mutex. A second close finds nothing to move and still returns 0.
        port = std::move(driver().port);
    }
    return 0;  // the port closes as it goes
}

int uart_drv_send(std::span<const uint8_t> bytes) {
    FramePort* port = open_port();
    // Back-to-back write requests outrun the line: a full output buffer is waited out, never a failure.
    if (port == nullptr || bytes.empty() ||
        port->discard_and_write_all(bytes, std::chrono::milliseconds(kUartWriteWaitMs)) != static_cast<int>(bytes.size())) {
        dfu_error("Cannot write TTY port!");
        return 1;
    }
    return 0;
}

int uart_drv_receive(std::span<uint8_t> out, size_t& length) {
    using namespace std::chrono_literals;
    // Set first, so a failed read reports no bytes.
    length = 0;
    FramePort* port = open_port();
    if (port == nullptr || out.empty()) {
        dfu_error("Cannot read TTY port!");
        return 1;
    }
    uint8_t byte = 0;
    switch (port->read_byte(std::chrono::milliseconds(kUartReadTimeoutMs), byte)) {
        case FramePort::Read::BYTE: break;
        case FramePort::Read::SILENCE:
            dfu_error("Read no data from UART!");
            return 1;
        case FramePort::Read::WOKEN:  // only a close wakes this port
            dfu_error("Cannot read TTY port!");
            return 1;
    }
    // The loop after this stops when `out` is full; bytes it has not read are left to the port for
    // the next call.
    out[length++] = byte;
    // Then whatever has arrived already, without waiting.
    while (length < out.size() && port->read_byte(0ms, byte) == FramePort::Read::BYTE) out[length++] = byte;
    return 0;
}
