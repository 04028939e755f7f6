/*
 * Simulates the flash and the update protocol of three parts on the bike's bus.
 * Bootloaders::on_frame offers a bus frame to each part in turn; the addressed one leaves it to
 * the bike (nullopt), swallows it (a reply without frames) or answers it. An update runs as ENTER,
 * ERASE, WRITE, CHECK_CRC and START_APP, carried out by BootPart on its FlashModel. The start
 * needs a passed CRC check with no erase or write after it. Entering again restarts the progress
 * counts but keeps the flash content.
 */
#include "bootloader.h"

#include <algorithm>
#include <array>

#include "serial/message_ids.h"

namespace sim {
namespace {

constexpr NodeAddress kUpdater = NodeAddress::UPDATER;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr int16_t kStateError = -1;  // a command the bootloader could not carry out

// Sector layout of a model: sector numbers first..last, each `bytes` long from the window start.
struct Sectors {
    unsigned first;
    unsigned last;
    size_t bytes;
};

// `flash_bytes` matters for the models with one sector, which spans the whole window.
Sectors sectors_of(HexTarget model, size_t flash_bytes) {
    switch (model) {
        case HexTarget::RM18: return {1, 7, 0x4000};  // 8K words each
        case HexTarget::RM72: return {1, 7, 0x8000};
        case HexTarget::HX52:
        case HexTarget::HX61: return {0, 0, flash_bytes};  // one command erases the application area
        case HexTarget::HX65: return {0, 119, 0x800};
        case HexTarget::GD32: return {0, 111, 0x400};
    }
    return {0, 0, flash_bytes};
}

// The window ends one block after the start of the last block; block_offset() turns that block's
// address into bytes first.
size_t flash_bytes_of(HexTarget model) {
    const BootTarget& t = boot_target(model);
    return block_offset(t, t.block_last) + t.block_bytes;
}

}  // namespace

// ---- flash ------------------------------------------------------------------------------------

FlashModel::FlashModel(HexTarget model) : model_(model), bytes_(flash_bytes_of(model), 0xFF) {}

// Erases one whole sector back to 0xFF, which write() requires before it programs a block there.
bool FlashModel::erase(unsigned sector) {
    const Sectors s = sectors_of(model_, bytes_.size());
    if (sector < s.first || sector > s.last) return false;
    // Counted from the model's first sector: sector 3 of an RM18 starts at (3 - 1) * 0x4000 =
    // 0x8000 and ends before 0xC000.
    const size_t from = (sector - s.first) * s.bytes;
    // The sector table can reach past the window: a sector starting beyond it is refused, one that
    // straddles the end is clipped below.
    if (from >= bytes_.size()) return false;
    const size_t to = std::min(bytes_.size(), from + s.bytes);
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(from), bytes_.begin() + static_cast<std::ptrdiff_t>(to), 0xFF);
    return true;
}

// Each check comes before the copy, so a refused block changes neither the content nor the
// progress counts.
bool FlashModel::write(uint32_t address, std::span<const uint8_t> data) {
    const BootTarget& t = target();
    // The grid is measured in the target's address units, which block_offset() below converts to a
    // byte position.
    if (address < t.block_first || address > t.block_last || (address - t.block_first) % t.block_step != 0) return false;
    if (data.size() != t.block_bytes) return false;
    const size_t at = block_offset(t, address);
    auto dst = bytes_.begin() + static_cast<std::ptrdiff_t>(at);
    // Flash only clears bits: programming over written bytes does not give the new data.
    if (!std::all_of(dst, dst + static_cast<std::ptrdiff_t>(data.size()), [](uint8_t b) { return b == 0xFF; }))
        return false;
    std::copy(data.begin(), data.end(), dst);
    ++blocks_written_;
    bytes_written_ += data.size();
    return true;
}

uint32_t FlashModel::computed_crc() const { return image_crc(hex_image_layout(model_), bytes_); }

// Read from the image itself, low byte first; while those bytes are erased it gives 0xFFFFFFFF.
uint32_t FlashModel::stored_crc() const {
    const size_t at = hex_image_layout(model_).crc_at;
    return get_le32(bytes_, at);
}

// ---- faults -------------------------------------------------------------------------------------

namespace {
struct FaultName {
    BootFault fault;
    std::string_view name;
};
constexpr std::array<FaultName, 5> kFaultNames{{{BootFault::NONE, "none"},
                                                {BootFault::SILENT, "silent"},
                                                {BootFault::WRONG_STATE, "wrong-state"},
                                                {BootFault::CRC, "crc"},
                                                {BootFault::SLOW, "slow"}}};
}  // namespace

// The match is exact, including case; boot_fault_name() reads the same table the other way.
std::optional<BootFault> boot_fault_named(std::string_view name) {
    for (const auto& f : kFaultNames)
        if (f.name == name) return f.fault;
    return std::nullopt;
}

std::string_view boot_fault_name(BootFault fault) {
    for (const auto& f : kFaultNames)
        if (f.fault == fault) return f.name;
    return "?";
}

std::optional<HexTarget> hex_target_named(std::string_view name) {
    for (const HexImageLayout& s : kHexImageLayouts)
        if (name == s.name) return s.target;
    return std::nullopt;
}

// ---- one part -----------------------------------------------------------------------------------

BootPart::BootPart(NodeAddress address, HexTarget model, std::array<uint8_t, 4> boot_version)
    : address_(address), flash_(model), boot_version_(boot_version) {}

// Forgetting the version sends version queries back to the bike until an image has been flashed
// and started. A fault that was set stays in force, as does the display's slave mode.
void BootPart::set_model(HexTarget model) {
    flash_ = FlashModel(model);
    in_bootloader_ = false;
    crc_confirmed_ = false;
    version_.reset();
    restart_session();
}

void BootPart::restart_session() {
    flash_.restart_progress();
    write_commands_ = 0;
    state_queries_ = 0;
}

// Reuses the request's id and addresses; the buffer has room for payload and overhead and is then
// cut to the length the builder returns.
BootFrame BootPart::answer(const BusFrameView& request, std::span<const uint8_t> data) const {
    BootFrame out(data.size() + kFrameOverhead);
    out.resize(build_bus_frame(request.src, request.dst, request.id, data, out));
    return out;
}

// The state goes out low byte first, so kStateError (-1) becomes FF FF.
BootFrame BootPart::state_answer(const BusFrameView& request, int16_t state) const {
    const std::array<uint8_t, 2> data{static_cast<uint8_t>(state & 0xFF), static_cast<uint8_t>((state >> 8) & 0xFF)};
    return answer(request, data);
}

// Sorts out what is the part's business before looking at the fault: a silent part ignores
// bootloader frames and mode changes, but its started application still answers version queries.
std::optional<BootReply> BootPart::on_frame(const BusFrameView& f) {
    if (f.dst != address_) return std::nullopt;
    const bool from_updater = f.src == kUpdater;
    // The motor controller and the display take bootloader business from the updater address; the
    // GD32 from whoever asks it.
    const bool boot_business = (f.id == MsgId::BOOT_VERSION || f.id == MsgId::BOOT_MESSAGE) &&
                               (from_updater || address_ == kGd32);
    // Does not depend on in_bootloader_: the display takes a mode change in its application as
    // well.
    const bool mode_change = address_ == kDisplay && from_updater && f.id == MsgId::SLAVE_MASTER_MODE;
    if (!boot_business && !mode_change) {
        if (in_bootloader_) return BootReply{};  // the bootloader takes nothing else
        // The started application reports the flashed version.
        const bool version_query = (address_ == kMotor && f.id == MsgId::SOFTWARE_VERSION) ||
                                   (address_ == kGd32 && f.id == MsgId::GD32_APP_VERSION);
        // Without a started image, or with a payload in the query, the frame is left to the bike's
        // own answer.
        if (version_ && version_query && f.data.empty()) {
            std::array<uint8_t, 4> v{};
            put_le32(v.data(), *version_);
            return BootReply{{answer(f, v)}, 0};
        }
        return std::nullopt;
    }
    if (fault_ == BootFault::SILENT) return BootReply{};
    if (mode_change) {
        if (f.data.empty()) return BootReply{};
        // Any first byte other than kDisplaySlave means master; the answer carries the resulting
        // mode as 1 or 0.
        display_slave_ = f.data[0] == kDisplaySlave;
        return BootReply{{state_answer(f, display_slave_ ? 1 : 0)}, 0};
    }
    // Answered from the application and the bootloader alike.
    if (f.id == MsgId::BOOT_VERSION) return BootReply{{answer(f, boot_version_)}, 0};
    return boot_message(f);
}

// An empty payload is a state query; otherwise the first byte is the command and the rest its
// arguments.
std::optional<BootReply> BootPart::boot_message(const BusFrameView& f) {
    if (f.data.empty()) {
        if (in_bootloader_) ++state_queries_;
        int16_t state = static_cast<int16_t>(in_bootloader_ ? BootState::READY : BootState::APPLICATION);
        // The wrong state shows in queries alone; the commands below still work under this fault.
        if (in_bootloader_ && fault_ == BootFault::WRONG_STATE) state = static_cast<int16_t>(BootState::DONE);
        return BootReply{{state_answer(f, state)}, 0};
    }
    const auto command = static_cast<BootCommand>(f.data[0]);
    if (command == BootCommand::ENTER) {
        // Every attempt starts with this command, also at a part still in its bootloader from the
        // last one: the counts are those of this session.
        if (!in_bootloader_) crc_confirmed_ = false;
        in_bootloader_ = true;
        restart_session();
        // Entering is not acknowledged; the next state query shows it by reading READY instead of
        // APPLICATION.
        return BootReply{};
    }
    if (!in_bootloader_) return BootReply{};  // the application ignores bootloader commands
    const auto done = [&](bool ok) {
        return BootReply{{state_answer(f, ok ? static_cast<int16_t>(BootState::DONE) : kStateError)}, 0};
    };
    switch (command) {
        case BootCommand::ERASE:
            // Withdrawn even if the erase then fails, so START_APP needs a new check after any
            // erase command.
            crc_confirmed_ = false;
            return done(f.data.size() >= 2 && flash_.erase(f.data[1]));
        case BootCommand::WRITE: {
            // Counted before the block is examined, so refused and repeated writes show here,
            // while FlashModel counts just the programmed blocks.
            ++write_commands_;
            bool ok = false;
            // Layout: command in byte 0, address in bytes 1 to 4, length in bytes 5 and 6, both
            // low byte first, and the block from kBootWriteHeader on.
            if (f.data.size() >= kBootWriteHeader) {
                const uint32_t address = get_le32(f.data, 1);
                const uint16_t length = get_le16(f.data, 5);
                const auto block = f.data.subspan(kBootWriteHeader);
                // The announced length must match the bytes that came; a cut frame is refused
                // before it touches the flash.
                ok = block.size() == length && flash_.write(address, block);
            }
            crc_confirmed_ = false;
            BootReply r = done(ok);
            // The block is already programmed by now and just the answer is late. A repeat sent
            // meanwhile meets written bytes and fails, unless the block is all 0xFF.
            if (fault_ == BootFault::SLOW) r.delay_ms = kSlowBootAnswerMs;
            return r;
        }
        case BootCommand::CHECK_CRC:
            crc_confirmed_ = fault_ != BootFault::CRC && flash_.crc_matches();
            // With a count of 2, this check and the next fail and the fault then clears, so the
            // third compares for real. A count of 0 skips the countdown and the fault stays.
            if (fault_ == BootFault::CRC && crc_faults_left_ > 0 && --crc_faults_left_ == 0) fault_ = BootFault::NONE;
            return done(crc_confirmed_);
        case BootCommand::START_APP: {
            // A refused start leaves the part in its bootloader and says so with READY.
            if (!crc_confirmed_) return BootReply{{state_answer(f, static_cast<int16_t>(BootState::READY))}, 0};
            in_bootloader_ = false;
            // The passed check makes this equal to the computed CRC, and from here on the
            // application reports it as its version.
            version_ = flash_.stored_crc();
            switch (flash_.model()) {
                case HexTarget::RM72: return BootReply{{state_answer(f, static_cast<int16_t>(BootState::APPLICATION))}, 0};
                case HexTarget::HX52: return BootReply{{state_answer(f, static_cast<int16_t>(BootState::DONE))}, 0};
                default: return BootReply{};  // started without a word
            }
        }
        case BootCommand::ENTER:
            break;
    }
    // Reached by a first byte that is no known command; it is answered with kStateError.
    return done(false);
}

// ---- the three parts ----------------------------------------------------------------------------

Bootloaders::Bootloaders()
    // The boot versions the parts' applications report as well.
    : motor_(kMotor, HexTarget::RM18, {0x01, 0x00, 0x00, 0x02}),
      display_(kDisplay, HexTarget::HX65, {0x02, 0x00, 0x00, 0x01}),
      gd32_(kGd32, HexTarget::GD32, {0x03, 0x00, 0x00, 0x01}) {}

// Several models share a part; the result does not depend on which of them is fitted at the
// moment.
BootPart& Bootloaders::part_for(HexTarget model) {
    switch (model) {
        case HexTarget::RM18:
        case HexTarget::RM72: return motor_;
        case HexTarget::GD32: return gd32_;
        default: return display_;
    }
}

std::optional<BootReply> Bootloaders::on_frame(const BusFrameView& f) {
    // The GD32 relays the bus; sitting in its bootloader it relays nothing.
    if (gd32_.in_bootloader() && f.dst != kGd32) return BootReply{};
    // A part declines frames for other addresses, so the order of the three has no effect on who
    // answers.
    for (BootPart* p : {&motor_, &display_, &gd32_})
        if (auto r = p->on_frame(f)) return r;
    return std::nullopt;
}

}  // namespace sim
