/*
 * Carries whole packets over the serial driver: a send encodes into a local buffer and writes it
 * once, a receive collects driver reads until they decode to a full packet. The port must have
 * been opened first.
 */
#include "update/dfu/uart_slip.h"

#include <array>

#include "update/dfu/logging.h"
#include "update/dfu/slip_enc.h"
#include "update/dfu/uart_linux.h"

int uart_slip_open(const char* port_name) { return uart_drv_open(port_name); }

int uart_slip_close() { return uart_drv_close(); }

int uart_slip_send(std::span<const uint8_t> packet) {
    std::array<uint8_t, kSlipBufferSize> encoded{};
    // An encoded packet has at least its END byte, so 0 can stand for failure. In the worst case
    // 128 bytes all need escaping: 2 * 128 + 1 = 257, exactly the buffer.
    const size_t n = packet.size() <= kDfuRequestMax ? slip_encode(packet, encoded) : 0;
    if (n == 0) {
        dfu_error("Cannot encode SLIP!");
        return 1;
    }
    dfu_log_packet("-->", packet);
    return uart_drv_send(std::span(encoded).first(n));
}

int uart_slip_receive(std::span<uint8_t> out, size_t& length) {
    std::array<uint8_t, kSlipBufferSize> raw{};
    size_t have = 0;
    length = 0;
    while (have < raw.size()) {
        size_t got = 0;
        if (uart_drv_receive(std::span(raw).subspan(have), got) != 0) return 1;
        have += got;
        size_t used = 0;
        // Everything collected so far is decoded again from its start, so an escape pair split
        // between two reads needs no saved state.
        switch (slip_decode(std::span(raw).first(have), out, length, used)) {
            case SlipDecode::COMPLETE:
                dfu_log_packet("<--", out.first(length));
                return 0;
            case SlipDecode::INCOMPLETE: break;
            case SlipDecode::TOO_LONG:
                length = 0;
                dfu_error("Invalid response!");
                return 1;
            case SlipDecode::BAD_ESCAPE:
                length = 0;
                dfu_error("Invalid SLIP escape in response!");
                return 1;
        }
    }
    length = 0;
    dfu_error("UART buffer overflow!");
    return 1;
}
