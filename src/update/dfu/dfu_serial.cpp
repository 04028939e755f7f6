/*
 * Sends an image's init packet and firmware as objects over the SLIP port. Opening a session comes
 * first: it pings the target, turns receipt notifications off and stores the MTU, without which
 * streaming refuses to start. Both senders then select an object type, create an object of a given
 * size, stream its bytes, compare offset and CRC with the target's, and execute it. They share one
 * session, whose single response buffer is overwritten by the next reply, so a response view must
 * be used before another exchange.
 */
#include "update/dfu/dfu_serial.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "support/byte_codec.h"
#include "update/dfu/crc32.h"
#include "update/dfu/logging.h"
#include "update/dfu/uart_slip.h"

namespace {

constexpr size_t kCreateRequestSize = 6;
// Positions count from the response's first byte: the response opcode, the echoed request opcode
// and the result fill bytes 0 to 2, so a payload starts at 3.
constexpr size_t kCrcOffsetAt = 3;
constexpr size_t kCrcValueAt = 7;
constexpr size_t kSelectMaxSizeAt = 3;
constexpr size_t kMtuAt = 3;
constexpr size_t kPingIdAt = 3;
constexpr size_t kResultAt = 2;
constexpr size_t kExtendedErrorAt = 3;

// Used by one update at a time (the update job's thread).
struct Session {
    uint8_t ping_id = 0;  // kept for the whole run: the first ping carries 1
    // Stored only as the last step of a successful open; a failed open leaves the previous value
    // here.
    uint16_t mtu = 0;
    std::array<uint8_t, kDfuRequestMax> request{};
    std::array<uint8_t, kDfuResponseMax> response{};
};
Session& session() {
    // Built on first use and never deleted, so no destructor ends it at process exit.
    static Session* s = new Session;
    return *s;
}

int request(std::initializer_list<uint8_t> bytes) {
    // Holds eight bytes with no check on the list's length; the longest request built this way has
    // three.
    std::array<uint8_t, 8> req{};
    size_t n = 0;
    for (uint8_t b : bytes) req[n++] = b;
    return dfu_serial_send(std::span(req).first(n));
}

// A request and its checked response.
int exchange(std::initializer_list<uint8_t> bytes, std::span<const uint8_t>& rsp) {
    if (request(bytes) != kDfuOk) return kDfuFailed;
    // The first byte doubles as the opcode the response must echo, so the list must not be empty.
    return dfu_serial_get_rsp(static_cast<DfuOp>(*bytes.begin()), rsp);
}

// The request is opcode, type, then the size with its low byte first: a data object of 4096 bytes
// is 01 02 00 10 00 00.
int create_object(DfuObjectType type, uint32_t size) {
    std::array<uint8_t, kCreateRequestSize> req{op_byte(DfuOp::OBJECT_CREATE), static_cast<uint8_t>(type)};
    dfu_put_u32(req, 2, size);
    if (dfu_serial_send(req) != kDfuOk) return kDfuFailed;
    std::span<const uint8_t> rsp;
    return dfu_serial_get_rsp(DfuOp::OBJECT_CREATE, rsp);
}

int execute_object() {
    std::span<const uint8_t> rsp;
    return exchange({op_byte(DfuOp::OBJECT_EXECUTE)}, rsp);
}

// The maximum object size of `type`.
int select_object(DfuObjectType type, uint32_t& max_size) {
    std::span<const uint8_t> rsp;
    dfu_info(2, "Selecting object type %u", static_cast<unsigned>(type));
    if (exchange({op_byte(DfuOp::OBJECT_SELECT), static_cast<uint8_t>(type)}, rsp) != kDfuOk) return kDfuFailed;
    if (rsp.size() != kSelectResponseSize) {
        dfu_error("Invalid object response!");
        return kDfuFailed;
    }
    // The exact length check above guarantees these four bytes exist. The eight after them are not
    // used, so a transfer starts at offset 0 instead of resuming.
    max_size = dfu_get_u32(rsp, kSelectMaxSizeAt);
    dfu_info(2, "Object selected: max size %u", max_size);
    return kDfuOk;
}

}  // namespace

// ---- pure -----------------------------------------------------------------------------------------

size_t dfu_write_chunk(uint16_t mtu) {
    if (mtu < kDfuMinMtu) return 0;
    // SLIP can double each byte by escaping and adds an end byte, and one byte goes to the write
    // opcode. An MTU of 131 gives 130 / 2 - 1 = 64: 64 data bytes and the opcode are 65, at worst
    // 130 escaped, plus the end byte makes 131.
    return ((mtu - 1u) / 2u) - 1u;
}

int dfu_check_response(std::span<const uint8_t> rsp, DfuOp op, std::string& error) {
    // The length test must come first: it makes bytes 0 to 2 readable for the checks here and
    // below.
    if (rsp.size() < 3 || rsp[0] != op_byte(DfuOp::RESPONSE) || rsp[1] != op_byte(op)) {
        error = "Invalid response!";
        return kDfuFailed;
    }
    if (rsp[kResultAt] != kDfuResultSuccess) {
        unsigned code = rsp[kResultAt];
        // A fourth byte, when present, is appended to the code: result 0x0B followed by 0x05 is
        // logged as 0xB05, while a three-byte response shows 0xB.
        if (rsp.size() > 3) code = code << 8 | rsp[kExtendedErrorAt];
        std::array<char, 48> text{};
        snprintf(text.data(), text.size(), "Bad result code (0x%X)!", code);
        error = text.data();
        return kDfuFailed;
    }
    return kDfuOk;
}

uint16_t dfu_get_u16(std::span<const uint8_t> b, size_t at) { return get_le16(b, at); }

uint32_t dfu_get_u32(std::span<const uint8_t> b, size_t at) { return get_le32(b, at); }

void dfu_put_u32(std::span<uint8_t> b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- requests and responses -----------------------------------------------------------------------

int dfu_serial_send(std::span<const uint8_t> req) {
    if (req.size() > kDfuRequestMax) {
        dfu_error("Cannot encode SLIP!");
        return kDfuFailed;
    }
    return uart_slip_send(req) == 0 ? kDfuOk : kDfuFailed;
}

int dfu_serial_get_rsp(DfuOp op, std::span<const uint8_t>& rsp) {
    Session& s = session();
    size_t length = 0;
    // Cleared before receiving, so a failed call leaves an empty view and not the previous
    // response.
    rsp = {};
    if (uart_slip_receive(s.response, length) != 0) return kDfuFailed;
    const std::span<const uint8_t> got = std::span(s.response).first(length);
    std::string error;
    if (dfu_check_response(got, op, error) != kDfuOk) {
        dfu_error("%s", error.c_str());
        return kDfuFailed;
    }
    rsp = got;
    return kDfuOk;
}

// ---- the session --------------------------------------------------------------------------------

int dfu_serial_open() {
    Session& s = session();
    std::span<const uint8_t> rsp;
    // A new id for each open lets the check below tell this ping's answer from a late one; the
    // byte wraps from 255 to 0.
    ++s.ping_id;
    if (exchange({op_byte(DfuOp::PING), s.ping_id}, rsp) != kDfuOk) return kDfuFailed;
    if (rsp.size() != kPingResponseSize || rsp[kPingIdAt] != s.ping_id) {
        dfu_error("Bad ping id!");
        return kDfuFailed;
    }
    dfu_info(2, "Setting packet receipt notification to 0");
    // A zero count keeps the target quiet during writes. The streaming loop reads nothing between
    // them, so a receipt would be taken for the answer to the later CRC request.
    if (exchange({op_byte(DfuOp::RECEIPT_NOTIF_SET), 0x00, 0x00}, rsp) != kDfuOk) return kDfuFailed;
    if (exchange({op_byte(DfuOp::MTU_GET)}, rsp) != kDfuOk) return kDfuFailed;
    if (rsp.size() != kMtuResponseSize) {
        dfu_error("Invalid MTU!");
        return kDfuFailed;
    }
    s.mtu = dfu_get_u16(rsp, kMtuAt);
    return kDfuOk;
}

int dfu_serial_close() { return kDfuOk; }

uint16_t dfu_serial_mtu() { return session().mtu; }

int dfu_serial_stream_data_crc(std::span<const uint8_t> data, uint32_t offset, uint32_t& crc) {
    Session& s = session();
    const size_t chunk = dfu_write_chunk(s.mtu);
    // A zero chunk would also keep the loop below from advancing.
    if (chunk == 0) {
        dfu_error("MTU is too small to send data!");
        return kDfuFailed;
    }
    dfu_info(2, "Streaming %zu bytes from offset %u in chunks of %zu", data.size(), offset, chunk);
    for (size_t at = 0; at < data.size(); at += chunk) {
        const std::span<const uint8_t> part = data.subspan(at, std::min(chunk, data.size() - at));
        // The chunk follows the MTU the target reported, up to 32766 bytes, so the fixed buffer
        // needs its own limit, opcode included.
        if (part.size() + 1 > s.request.size()) {
            dfu_error("Cannot encode SLIP!");
            return kDfuFailed;
        }
        s.request[0] = op_byte(DfuOp::OBJECT_WRITE);
        std::copy(part.begin(), part.end(), s.request.begin() + 1);
        if (dfu_serial_send(std::span(s.request).first(part.size() + 1)) != kDfuOk) return kDfuFailed;
    }
    // Continues from the caller's value because the target's CRC covers the image so far, not just
    // this object.
    crc = crc32_compute(data, crc);

    std::span<const uint8_t> rsp;
    if (exchange({op_byte(DfuOp::CRC_GET)}, rsp) != kDfuOk) return kDfuFailed;
    if (rsp.size() != kCrcResponseSize) {
        dfu_error("Invalid CRC response!");
        return kDfuFailed;
    }
    const uint32_t expected_offset = offset + static_cast<uint32_t>(data.size());
    const uint32_t got_offset = dfu_get_u32(rsp, kCrcOffsetAt);
    const uint32_t got_crc = dfu_get_u32(rsp, kCrcValueAt);
    // Compared before the CRC, so lost bytes are reported as a wrong offset. An object of 1000
    // bytes starting at 4096 must bring the target to 5096.
    if (got_offset != expected_offset) {
        dfu_error("Invalid offset (%u -> %u)!", expected_offset, got_offset);
        return kDfuMismatch;
    }
    if (got_crc != crc) {
        dfu_error("Invalid CRC (0x%08X -> 0x%08X)!", crc, got_crc);
        return kDfuMismatch;
    }
    return kDfuOk;
}

int dfu_serial_send_init_packet(std::span<const uint8_t> data) {
    dfu_info(1, "Sending init packet...");
    if (data.empty()) {
        dfu_error("Invalid init packet!");
        return kDfuFailed;
    }
    uint32_t max_size = 0;
    if (select_object(DfuObjectType::COMMAND, max_size) != kDfuOk) return kDfuFailed;
    // The packet must fit one command object; unlike the firmware it is never split.
    if (data.size() > max_size) {
        dfu_error("Init packet too big!");
        return kDfuFailed;
    }
    if (create_object(DfuObjectType::COMMAND, static_cast<uint32_t>(data.size())) != kDfuOk) return kDfuFailed;
    uint32_t crc = 0;
    if (int err = dfu_serial_stream_data_crc(data, 0, crc); err != kDfuOk) return err;
    // Here the result counts: a target that rejects the init packet stops the image before
    // firmware is sent.
    return execute_object();
}

int dfu_serial_send_firmware(std::span<const uint8_t> data) {
    dfu_info(1, "Sending firmware file...");
    if (data.empty()) {
        dfu_error("Invalid firmware data!");
        return kDfuFailed;
    }
    uint32_t max_size = 0;
    if (select_object(DfuObjectType::DATA, max_size) != kDfuOk) return kDfuFailed;
    if (max_size == 0) {
        // A target that takes no data would make this loop endless.
        dfu_error("Invalid object response!");
        return kDfuFailed;
    }
    uint32_t crc = 0;
    uint32_t offset = 0;
    while (offset < data.size()) {
        // The last object takes the remainder: 10000 bytes with a maximum of 4096 go as 4096, 4096
        // and 1808.
        const uint32_t size = std::min<uint32_t>(max_size, static_cast<uint32_t>(data.size()) - offset);
        if (create_object(DfuObjectType::DATA, size) != kDfuOk) return kDfuFailed;
        // The same crc variable runs through the loop, and a mismatch is returned as 2, not
        // flattened to 1.
        if (int err = dfu_serial_stream_data_crc(data.subspan(offset, size), offset, crc); err != kDfuOk) return err;
        offset += size;
        if (offset < data.size()) {
            if (execute_object() != kDfuOk) return kDfuFailed;
        } else {
            // The chip may already be restarting into the new image: the last outcome is not read.
            (void)execute_object();
        }
    }
    return kDfuOk;
}
