// The Secure DFU controller over the serial transport: one session per image (ping, receipt
// notifications off, MTU), the init packet as a command object and the firmware as data objects,
// each streamed in write requests and checked by its offset and CRC-32. The request builders and
// the response checks are pure, so the simulated target and the tests share them.
// Results: 0 success, 1 failure, 2 an offset or CRC mismatch (the error text logged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

enum class DfuOp : uint8_t {
    OBJECT_CREATE = 0x01,
    RECEIPT_NOTIF_SET = 0x02,
    CRC_GET = 0x03,
    OBJECT_EXECUTE = 0x04,
    OBJECT_SELECT = 0x06,
    MTU_GET = 0x07,
    OBJECT_WRITE = 0x08,
    PING = 0x09,
    RESPONSE = 0x60,
};
constexpr uint8_t op_byte(DfuOp op) { return static_cast<uint8_t>(op); }

enum class DfuObjectType : uint8_t { COMMAND = 1, DATA = 2 };

inline constexpr uint8_t kDfuResultSuccess = 0x01;

inline constexpr int kDfuOk = 0;
inline constexpr int kDfuFailed = 1;
inline constexpr int kDfuMismatch = 2;

// Response lengths the controller insists on.
inline constexpr size_t kPingResponseSize = 4;
inline constexpr size_t kMtuResponseSize = 5;
inline constexpr size_t kSelectResponseSize = 15;
inline constexpr size_t kCrcResponseSize = 11;
inline constexpr uint16_t kDfuMinMtu = 5;

// ---- pure -----------------------------------------------------------------------------------------

// Data bytes of one write request for an MTU: ((mtu - 1) / 2) - 1, 0 below the smallest usable MTU.
size_t dfu_write_chunk(uint16_t mtu);

// Checks that `rsp` answers `op`: 0, or 1 with the error text ("Invalid response!",
// "Bad result code (0x%X)!") in `error`.
int dfu_check_response(std::span<const uint8_t> rsp, DfuOp op, std::string& error);

uint16_t dfu_get_u16(std::span<const uint8_t> bytes, size_t at);
uint32_t dfu_get_u32(std::span<const uint8_t> bytes, size_t at);
void dfu_put_u32(std::span<uint8_t> bytes, size_t at, uint32_t v);

// ---- the session (on the open SLIP port) ---------------------------------------------------------

int dfu_serial_open();
int dfu_serial_send_init_packet(std::span<const uint8_t> data);
int dfu_serial_send_firmware(std::span<const uint8_t> data);
int dfu_serial_close();

// One request; then its response, checked against the request's opcode, into the session's
// response buffer. `rsp` views it until the next request.
int dfu_serial_send(std::span<const uint8_t> request);
int dfu_serial_get_rsp(DfuOp op, std::span<const uint8_t>& rsp);

// Streams one object's data (starting at `offset` in the image) in write requests and checks the
// target's offset and CRC; `crc` continues over the image.
int dfu_serial_stream_data_crc(std::span<const uint8_t> data, uint32_t offset, uint32_t& crc);

// The MTU of the current session (0 before the first).
uint16_t dfu_serial_mtu();
