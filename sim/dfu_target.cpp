/*
 * Plays the chip's side of a serial DFU transfer: raw bytes are cut into SLIP packets, each
 * request is carried out, and encoded responses are appended to the caller's buffer. A command
 * object is created, written and executed first; its parsed init packet then permits data objects,
 * which extend the image until the executed bytes reach the announced total. The image is then
 * recorded as flashed, and the target either raises a restart request for its owner to collect or
 * ignores input for a while. Select and create set one shared current object type, which decides
 * where writes, checksums and executes go.
 */
#include "dfu_target.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/platform.h"
#include "update/dfu/crc32.h"
#include "update/dfu/dfu_serial.h"
#include "update/dfu/slip_enc.h"

namespace sim {
namespace {

// Result codes of the Secure DFU responses.
enum class Result : uint8_t {
    INVALID_OPCODE = 0x00,
    SUCCESS = 0x01,
    INVALID_PARAMETER = 0x03,
    INSUFFICIENT_RESOURCES = 0x04,
    INVALID_OBJECT = 0x05,
    UNSUPPORTED_TYPE = 0x07,
    OPERATION_NOT_PERMITTED = 0x08,
};
constexpr uint8_t code(Result r) { return static_cast<uint8_t>(r); }
constexpr uint8_t kCommand = static_cast<uint8_t>(DfuObjectType::COMMAND);
constexpr uint8_t kData = static_cast<uint8_t>(DfuObjectType::DATA);

constexpr size_t kSlipMax = 1024;        // an encoded packet longer than this is noise
constexpr size_t kLongResponse = 140;    // past the box's 128-byte response buffer

struct FaultName {
    DfuFault fault;
    std::string_view name;
};
// Both name lookups walk this table, so a new fault needs a row here and a larger array size.
constexpr std::array<FaultName, 6> kFaults = {{
    {DfuFault::NONE, "none"},
    {DfuFault::SILENT, "silent"},
    {DfuFault::CRC, "crc"},
    {DfuFault::SLOW, "slow"},
    {DfuFault::LONG_RESPONSE, "long-response"},
    {DfuFault::EARLY_RESTART, "early-restart"},
}};

void put_u32(std::span<uint8_t> out, size_t at, uint32_t v) { dfu_put_u32(out, at, v); }

}  // namespace

std::optional<DfuFault> dfu_fault_from(std::string_view name) {
    for (const FaultName& f : kFaults)
        if (f.name == name) return f.fault;
    return std::nullopt;
}

std::string_view dfu_fault_name(DfuFault fault) {
    for (const FaultName& f : kFaults)
        if (f.fault == fault) return f.name;
    return "?";
}

std::string_view dfu_image_type_name(uint32_t type) {
    switch (type) {
        case 0: return "application";
        case 1: return "softdevice";
        case 2: return "bootloader";
        case 3: return "softdevice_bootloader";
        default: return "unknown";
    }
}

// ---- the target ---------------------------------------------------------------------------------------

DfuTarget::DfuTarget(Options options) : options_(options) {}

// An unfinished packet stays in slip_ between calls, so a packet may arrive in pieces, and one
// call may also carry several packets. Their responses land in `out` in the order of the requests.
void DfuTarget::feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
    if (restarting()) {
        // Restarting into the new bootloader: the chip's UART is not listening yet.
        dropped_while_restarting_ += bytes.size();
        return;
    }
    for (uint8_t b : bytes) {
        if (b != kSlipEnd) {
            // Bytes past the limit are dropped but remembered through the flag, so the end byte
            // discards the whole packet as one error and a truncated request is never carried out.
            if (slip_.size() < kSlipMax)
                slip_.push_back(b);
            else
                slip_overrun_ = true;
            continue;
        }
        slip_.push_back(b);
        // At most 1024 bytes plus the end byte are held, and SLIP decoding never lengthens data,
        // so this buffer is large enough.
        std::array<uint8_t, kSlipMax> packet{};
        size_t length = 0, used = 0;
        const SlipDecode d = slip_decode(slip_, packet, length, used);
        const bool ok = d == SlipDecode::COMPLETE && !slip_overrun_;
        slip_.clear();
        slip_overrun_ = false;
        if (!ok) {
            ++errors_;
            continue;
        }
        // on_packet reads the first byte without a test, so an empty packet must stop here.
        if (length > 0) on_packet(std::span(packet).first(length), out);
    }
}

// Forgets an unfinished packet, so its bytes are not joined to the front of the next one. Idle
// time between whole packets is not counted.
void DfuTarget::line_idle() {
    if (!slip_.empty()) ++dropped_partials_;
    slip_.clear();
    slip_overrun_ = false;
}

// Reading the request clears it, so a caller that polls acts on it once.
bool DfuTarget::take_restart() {
    const bool r = restart_pending_;
    restart_pending_ = false;
    return r;
}

// No timer ends the restart: the state lapses by itself when the clock passes the deadline set in
// take_image.
bool DfuTarget::restarting() const { return std::chrono::steady_clock::now() < restarting_until_; }



// A response is the response marker, the opcode it answers and the result; the payload follows
// only on success. A successful select with its 12 payload bytes is thus 15 bytes before SLIP
// encoding.
void DfuTarget::respond(uint8_t op, uint8_t result, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
    // Only the answer is withheld. The request still takes effect, so state and counters move on
    // as usual.
    if (fault_ == DfuFault::SILENT) return;
    std::vector<uint8_t> rsp = {op_byte(DfuOp::RESPONSE), op, result};
    if (result == code(Result::SUCCESS)) rsp.insert(rsp.end(), payload.begin(), payload.end());
    if (fault_ == DfuFault::LONG_RESPONSE) rsp.resize(kLongResponse, 0x00);
    std::vector<uint8_t> encoded(slip_encoded_size(rsp));
    encoded.resize(slip_encode(rsp, encoded));
    out.insert(out.end(), encoded.begin(), encoded.end());
}

// Offset and checksum cover all bytes held for the current type, not just the open object. With
// 4096 bytes executed and 100 more written, a data checksum reports offset 4196.
void DfuTarget::crc_payload(std::array<uint8_t, 8>& payload) const {
    uint32_t offset = 0, crc = 0;
    if (current_ == kCommand) {
        offset = static_cast<uint32_t>(command_.size());
        crc = crc32_compute(command_);
    } else {
        offset = static_cast<uint32_t>(image_.size());
        crc = crc32_compute(image_);
    }
    // One flipped bit is enough for a mismatch, while the offset stays right.
    if (fault_ == DfuFault::CRC) crc ^= 1u;
    put_u32(payload, 0, offset);
    put_u32(payload, 4, crc);
}

// The request must hold at least its opcode byte, which feed ensures. Each response repeats that
// opcode so the host can match it to its request.
void DfuTarget::on_packet(std::span<const uint8_t> req, std::vector<uint8_t>& out) {
    ++packets_;
    const uint8_t op = req[0];
    switch (static_cast<DfuOp>(op)) {
        case DfuOp::PING: {
            ++pings_;
            if (req.size() < 2) return respond(op, code(Result::INVALID_PARAMETER), {}, out);
            const std::array<uint8_t, 1> id = {req[1]};
            return respond(op, code(Result::SUCCESS), id, out);
        }
        case DfuOp::RECEIPT_NOTIF_SET:
            if (req.size() < 3) return respond(op, code(Result::INVALID_PARAMETER), {}, out);
            // Low byte first: 0x2C 0x01 gives 300. Zero turns receipts off.
            prn_ = static_cast<uint16_t>(req[1] | req[2] << 8);
            writes_since_prn_ = 0;
            return respond(op, code(Result::SUCCESS), {}, out);
        case DfuOp::MTU_GET: {
            const std::array<uint8_t, 2> mtu = {static_cast<uint8_t>(options_.mtu), static_cast<uint8_t>(options_.mtu >> 8)};
            return respond(op, code(Result::SUCCESS), mtu, out);
        }
        case DfuOp::OBJECT_SELECT: {
            if (req.size() < 2) return respond(op, code(Result::INVALID_PARAMETER), {}, out);
            if (req[1] != kCommand && req[1] != kData) return respond(op, code(Result::UNSUPPORTED_TYPE), {}, out);
            // Selecting redirects later writes and executes but keeps the bytes already held, so
            // the reported offset shows the host how far the transfer got.
            current_ = req[1];
            std::array<uint8_t, 12> sel{};
            put_u32(sel, 0, current_ == kCommand ? options_.command_max : options_.data_max);
            std::array<uint8_t, 8> crc{};
            crc_payload(crc);
            // The select answer holds the largest object size at byte 0, the offset at 4 and the
            // checksum at 8.
            std::copy(crc.begin(), crc.end(), sel.begin() + 4);
            return respond(op, code(Result::SUCCESS), sel, out);
        }
        case DfuOp::OBJECT_CREATE: return respond(op, on_create(req), {}, out);
        // A write has no response of its own; on_write answers only when a receipt is due.
        case DfuOp::OBJECT_WRITE: return on_write(req.subspan(1), out);
        case DfuOp::CRC_GET: {
            std::array<uint8_t, 8> crc{};
            crc_payload(crc);
            return respond(op, code(Result::SUCCESS), crc, out);
        }
        case DfuOp::OBJECT_EXECUTE: {
            const uint8_t result = on_execute();
            // Worked out before take_image, which resets init_. The kData test keeps the execute
            // of an init packet from counting as the end of an image.
            const bool complete = result == code(Result::SUCCESS) && init_ && current_ == kData && executed_ == init_->total();
            // The early restart swallows only the answer to the last execute; the image is still
            // taken.
            if (!(complete && fault_ == DfuFault::EARLY_RESTART)) respond(op, result, {}, out);
            if (complete) take_image();
            return;
        }
        default: ++errors_; return respond(op, code(Result::INVALID_OPCODE), {}, out);
    }
}

uint8_t DfuTarget::on_create(std::span<const uint8_t> req) {
    // Opcode, type and a four-byte size make up the six bytes needed.
    if (req.size() < 6) return code(Result::INVALID_PARAMETER);
    const uint8_t type = req[1];
    const uint32_t size = dfu_get_u32(req, 2);
    if (type == kCommand) {
        if (size == 0 || size > options_.command_max) return code(Result::INSUFFICIENT_RESOURCES);
        // From here the earlier transfer is given up, even a half-received image. The size check
        // comes first so that a refused create leaves it untouched.
        current_ = kCommand;
        command_.clear();
        command_size_ = size;
        init_.reset();  // a new init packet starts a new image
        image_.clear();
        executed_ = 0;
        blocks_done_ = 0;
        return code(Result::SUCCESS);
    }
    if (type != kData) return code(Result::UNSUPPORTED_TYPE);
    // Data is accepted only after an init packet was executed and parsed, and each finished image
    // needs a new one.
    if (!init_) return code(Result::OPERATION_NOT_PERMITTED);
    // An object may not run past the announced total: with 8192 of 10000 bytes executed, a size of
    // 1808 is accepted and 1809 refused.
    if (size == 0 || size > options_.data_max || executed_ + size > init_->total())
        return code(Result::INSUFFICIENT_RESOURCES);
    current_ = kData;
    image_.resize(executed_);  // an object not executed is written again from its start
    object_start_ = executed_;
    object_size_ = size;
    return code(Result::SUCCESS);
}

void DfuTarget::on_write(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
    if (current_ == kCommand) {
        // The min keeps the unsigned subtraction from wrapping. If 90 of 100 bytes are held and 15
        // arrive, 10 are kept, 5 are dropped and one error is counted.
        const size_t room = command_size_ - std::min<size_t>(command_size_, command_.size());
        if (data.size() > room) ++errors_;
        command_.insert(command_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min(room, data.size())));
    } else if (current_ == kData && object_size_ > 0) {
        // The limit is a position in the whole image, since image_ also holds the objects executed
        // before this one.
        const size_t end = object_start_ + object_size_;
        const size_t room = end - std::min(end, image_.size());
        if (data.size() > room) ++errors_;
        image_.insert(image_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min(room, data.size())));
    } else {
        ++errors_;
        return;
    }
    // Counts write packets, not bytes: with prn_ at 10, the tenth write sends a receipt and the
    // count starts over. Writes with no open object returned above and don't count.
    if (prn_ != 0 && ++writes_since_prn_ >= prn_) {
        writes_since_prn_ = 0;
        std::array<uint8_t, 8> crc{};
        crc_payload(crc);
        // The receipt carries the checksum opcode, so it looks the same as the answer to an
        // explicit checksum request.
        respond(op_byte(DfuOp::CRC_GET), code(Result::SUCCESS), crc, out);
    }
}

uint8_t DfuTarget::on_execute() {
    if (current_ == kCommand) {
        // An object must be filled exactly to its declared size before it can be executed.
        if (command_size_ == 0 || command_.size() != command_size_) return code(Result::OPERATION_NOT_PERMITTED);
        init_ = parse_dfu_init_packet(command_);
        // Closes the object whether or not it parsed: a second execute is refused and further
        // writes count as errors. The bytes stay in command_ for checksum answers.
        command_size_ = 0;
        if (!init_) {
            ++errors_;
            return code(Result::INVALID_OBJECT);
        }
        return code(Result::SUCCESS);
    }
    if (current_ != kData || object_size_ == 0 || image_.size() != object_start_ + object_size_)
        return code(Result::OPERATION_NOT_PERMITTED);
    // Only now do the object's bytes count as kept; until this point a new data create would cut
    // them off again.
    executed_ = static_cast<uint32_t>(image_.size());
    object_size_ = 0;
    ++blocks_done_;
    return code(Result::SUCCESS);
}

// Needs init_ set and the image complete, which the execute case checks before calling.
void DfuTarget::take_image() {
    DfuFlashedImage img;
    img.type = init_->type;
    img.fw_version = init_->fw_version;
    img.crc = crc32_compute(image_);
    img.bytes = image_;
    printf("sim: ble: dfu took %s image, %zu bytes, crc 0x%08X, version %u\n",
           std::string(dfu_image_type_name(img.type)).c_str(), img.bytes.size(), img.crc, img.fw_version);
    flashed_.push_back(std::move(img));
    // The chip restarts: into the new application, or into its new bootloader for the next image.
    if (init_->has_application()) {
        restart_pending_ = true;
    } else {
        restarting_until_ = std::chrono::steady_clock::now() +
                            platform::clock::host_duration(std::chrono::milliseconds(options_.bootloader_restart_ms));
    }
    // With no init packet and no current type, further writes and executes fail until the host
    // selects or creates an object again. Receipts are off until they are requested anew.
    init_.reset();
    current_ = 0;
    prn_ = 0;
}

// Searches from the newest image back and skips types other than 0, so a bootloader flashed later
// does not hide the application's version. A version of 0x01020304 gives {1, 2, 3, 4}.
std::optional<std::array<uint8_t, 4>> DfuTarget::app_version() const {
    for (auto it = flashed_.rbegin(); it != flashed_.rend(); ++it) {
        if (it->type != 0) continue;
        const uint32_t v = it->fw_version;
        return std::array<uint8_t, 4>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                      static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }
    return std::nullopt;
}

nlohmann::json DfuTarget::to_json() const {
    const auto total = static_cast<uint32_t>(init_ ? init_->total() : (flashed_.empty() ? 0 : flashed_.back().bytes.size()));
    // Rounds up so a short last object counts as a block: 10000 bytes with a data_max of 4096 give
    // 3. data_max must not be 0.
    const uint32_t blocks_total = (total + options_.data_max - 1) / options_.data_max;
    // Without a transfer under way, the last image is shown as complete, or 0 of 0 if there is
    // none.
    const uint32_t done = init_ ? blocks_done_ : blocks_total;
    nlohmann::json images = nlohmann::json::array();
    for (const DfuFlashedImage& img : flashed_)
        images.push_back({{"type", dfu_image_type_name(img.type)},
                          {"size", img.bytes.size()},
                          {"crc", img.crc},
                          {"version", img.fw_version}});
    nlohmann::json out = {{"blocks_done", done},
                          {"blocks_total", blocks_total},
                          {"receiving", init_ ? std::string(dfu_image_type_name(init_->type)) : std::string()},
                          {"images", images},
                          {"fault", dfu_fault_name(fault_)},
                          {"mtu", options_.mtu},
                          {"packets", packets_},
                          {"pings", pings_},
                          {"errors", errors_},
                          {"dropped_partials", dropped_partials_},
                          {"dropped_while_restarting", dropped_while_restarting_}};
    if (!flashed_.empty()) {
        out["size"] = flashed_.back().bytes.size();
        out["crc"] = flashed_.back().crc;
        out["version"] = flashed_.back().fw_version;
    } else {
        out["size"] = 0;
        out["crc"] = 0;
        // Null keeps "nothing flashed" apart from an image whose version is 0.
        out["version"] = nullptr;
    }
    return out;
}

}  // namespace sim
