// The images and the one bootloader procedure all component targets follow, driven by their table.
#include "update/bootloader.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bikebus/usart_lock_handle.h"
#include "platform/platform.h"
#include "serial/bus_frame.h"
#include "serial/message_ids.h"
#include "support/nuvix_common.h"

namespace {

constexpr unsigned kSwitchPauseMs = 100;
constexpr unsigned kAppStartPauseS = 1;
constexpr size_t kMaxBlock = 2048;
constexpr size_t kBlockFrameMax = kMaxBlock + kBootWriteHeader + kFrameOverhead;  // 2065
constexpr BootTries kDisplayModeTries{3, 1000};

// ---- images -----------------------------------------------------------------------------------

struct ImageBuffer {
    std::span<uint8_t> bytes;
    std::optional<HexTarget> ready;  // the target whose load last completed into it
};

struct Images {
    // Static buffers: nothing is allocated while flashing.
    std::array<uint8_t, 0x38000> rm18{};
    std::array<uint8_t, 0x6E000> rm72{};
    std::array<uint8_t, 0x3C000> display{};
    std::array<uint8_t, 0x1C000> gd32{};
    ImageBuffer rm18_buf{rm18, std::nullopt};
    ImageBuffer rm72_buf{rm72, std::nullopt};
    ImageBuffer display_buf{display, std::nullopt};
    ImageBuffer gd32_buf{gd32, std::nullopt};
    std::mutex mutex;  // a cloud job and a local update may load at once
};
Images& images = *new Images;

// The three displays fall to the default and share one buffer; ready tells which of them it holds.
ImageBuffer& buffer_of(HexTarget t) {
    switch (t) {
        case HexTarget::RM18: return images.rm18_buf;
        case HexTarget::RM72: return images.rm72_buf;
        case HexTarget::GD32: return images.gd32_buf;
        default: return images.display_buf;
    }
}

// ---- frames -------------------------------------------------------------------------------------

using Answer = std::array<uint8_t, kRequestAnswerSize>;

struct Sent {
    bool answered = false;
    int16_t state = -1;  // valid when answered with two data bytes
};

// The state needs two data bytes beyond the frame's own 10, so an answer shorter than 12 bytes
// gives -1, which equals no BootState. Data bytes 02 00 read as 2, DONE.
int16_t state_of(const Answer& a, int len) {
    if (len < static_cast<int>(kFrameOverhead + 2)) return -1;
    return static_cast<int16_t>(get_le16(a, kFrameDataOffset));
}

// One exchange of a frame built from `data`: up to `wait_ms` for the answer with `id`.
Sent exchange(const BootTarget& t, MsgId id, std::span<const uint8_t> data, unsigned wait_ms) {
    std::array<uint8_t, kBlockFrameMax> frame{};
    const size_t n = build_bus_frame(t.dst, t.src, id, data, frame);
    Answer answer{};
    // A wait under 1000 ms selects the call that is not given the wait; longer waits are passed in
    // whole seconds, so 2000 becomes 2 and a fraction would be dropped.
    const int len = wait_ms < 1000
                        ? request_lock_ms_data(id, frame.data(), static_cast<int>(n), answer.data())
                        : request_lock_com(id, frame.data(), static_cast<int>(n),
                                           static_cast<int>(wait_ms / 1000), answer.data());
    Sent s;
    if (len <= 0) return s;
    // A frame without data counts as no answer; one data byte counts as an answer, but its state
    // stays -1.
    s.answered = len > static_cast<int>(kFrameOverhead);
    s.state = state_of(answer, len);
    return s;
}

// The caller learns nothing about delivery and must query the state if it matters. The frame has
// room for 8 data bytes; the commands sent here take two.
void fire(const BootTarget& t, MsgId id, std::span<const uint8_t> data) {
    std::array<uint8_t, kFrameOverhead + 8> frame{};
    const size_t n = build_bus_frame(t.dst, t.src, id, data, frame);
    write_data_to_GD(frame.data(), static_cast<int>(n));
}

// Retries one command until an answer reads `want`; logs each answer and each silence.
bool until_state(const BootTarget& t, std::span<const uint8_t> data, BootTries tries, BootState want,
                 const char* answer_log, const char* silence_log) {
    // An answer in another state uses up a try just as silence does, and the command is sent again
    // at once. answer_log serves as the format and must take exactly one integer; a null
    // silence_log keeps silences out of the log.
    for (int i = 0; i < tries.tries; ++i) {
        const Sent s = exchange(t, MsgId::BOOT_MESSAGE, data, tries.wait_ms);
        if (!s.answered) {
            if (silence_log) mlog(LOG_DEBUG, "%s", silence_log);
            continue;
        }
        mlog(LOG_DEBUG, answer_log, s.state);
        if (s.state == static_cast<int16_t>(want)) return true;
    }
    return false;
}

constexpr std::array<uint8_t, 2> cmd(BootCommand c, uint8_t arg = 0) { return {static_cast<uint8_t>(c), arg}; }

// ---- steps --------------------------------------------------------------------------------------

bool check_boot_version(const BootTarget& t) {
    mlog(LOG_DEBUG, "check_boot_version \r");
    // Any answer with data ends the loop; the version in it is not examined.
    for (int i = 0; i < t.boot_version.tries; ++i) {
        if (exchange(t, MsgId::BOOT_VERSION, {}, t.boot_version.wait_ms).answered) return true;
        mlog(LOG_DEBUG, "not response \r");
    }
    mlog(LOG_ERROR, "check_boot_version err\r");
    return false;
}

// Polls with an empty BOOT_MESSAGE, which carries no command, until the state reads READY. Any
// other state uses up a try, since the target may still be on its way into the bootloader.
bool check_bootloader_state(const BootTarget& t) {
    for (int i = 0; i < t.state_tries; ++i) {
        const Sent s = exchange(t, MsgId::BOOT_MESSAGE, {}, kSwitchPauseMs);
        if (!s.answered) continue;
        mlog(LOG_DEBUG, "bootloader_state =%d \r\n", s.state);
        if (s.state == static_cast<int16_t>(BootState::READY)) return true;
    }
    mlog(LOG_ERROR, "%s", t.state_err);
    return false;
}

// Sends one ERASE per sector, both ends of the range included: 0 to 111 for the GD32 makes 112
// commands. A sector that never reports DONE ends the run, leaving those before it erased.
bool erase_sectors(const BootTarget& t) {
    mlog(LOG_DEBUG, "%s", t.erase_log);
    for (int sector = t.erase_first; sector <= t.erase_last; ++sector) {
        if (t.gd32_logs) mlog(LOG_DEBUG, "erase_gd32_sector %d  \r\n", sector);
        const auto data = cmd(BootCommand::ERASE, static_cast<uint8_t>(sector));
        if (!until_state(t, data, t.erase, BootState::DONE, "bootloader_state =%d \r\n", "not response  \r")) {
            mlog(LOG_ERROR, "%s", t.erase_err);
            return false;
        }
    }
    return true;
}

// Sends the image block by block, each under its own target address. For the GD32, (0x0801FC00 -
// 0x08004000) / 0x400 + 1 gives 112 blocks of 1024 bytes.
bool send_firmware(const BootTarget& t, std::span<const uint8_t> image) {
    mlog(LOG_DEBUG, "%s", t.write_log);
    bool last_written = false;
    std::array<uint8_t, kBootWriteHeader + kMaxBlock> data{};
    const size_t blocks = block_count(t);
    for (size_t b = 0; b < blocks; ++b) {
        // Steps are in the target's address units: RM18 moves 0x400 words per block, which
        // block_offset turns into 2048 image bytes.
        const uint32_t address = t.block_first + static_cast<uint32_t>(b) * t.block_step;
        if (t.gd32_logs) mlog(LOG_DEBUG, "block_word %d \r\n", static_cast<int>(b));
        const auto block = image.subspan(block_offset(t, address), t.block_bytes);
        // Relies on erase_sectors having run first, because a skipped block keeps whatever the
        // flash holds. Clearing the flag makes an image whose last block is blank end in failure,
        // even if the blocks before it were written.
        if (std::all_of(block.begin(), block.end(), [](uint8_t v) { return v == 0xFF; })) {
            last_written = false;  // blank: nothing to write
            continue;
        }
        // Seven header bytes come before the block, with address and length little-endian:
        // 0x08004000 goes out as 00 40 00 08 and length 1024 as 00 04.
        data[0] = static_cast<uint8_t>(BootCommand::WRITE);
        put_le32(&data[1], address);
        put_le16(&data[5], t.block_bytes);
        std::copy(block.begin(), block.end(), data.begin() + kBootWriteHeader);
        const auto payload = std::span<const uint8_t>(data).first(kBootWriteHeader + t.block_bytes);
        if (!until_state(t, payload, t.write, BootState::DONE,
                         t.gd32_logs ? "firmware_state =%d \r\n" : "bootloader_state =%d \r\n", nullptr)) {
            mlog(LOG_ERROR, "%s", t.write_err);
            return false;
        }
        last_written = true;
        if (!t.gd32_logs) mlog(LOG_DEBUG, "ready send next frame \r");
    }
    if (!last_written) mlog(LOG_ERROR, "%s", t.write_err);
    return last_written;
}

// The box computes nothing here and relies on the target's verdict. RM18 gets one try of 10
// seconds, the others three of 2 seconds.
bool check_crc(const BootTarget& t) {
    mlog(LOG_DEBUG, "%s", t.display_logs ? "check_display_crc_cmd \r" : "check_crc_cmd \r");
    if (until_state(t, cmd(BootCommand::CHECK_CRC), t.crc, BootState::DONE, "bootloader_state =%d \r\n", nullptr))
        return true;
    mlog(LOG_ERROR, "%s", t.display_logs ? "check_display_crc_cmd err\r" : "check_crc_cmd err\r");
    return false;
}

bool switch_to_app(const BootTarget& t) {
    mlog(LOG_DEBUG, "%s", t.display_logs ? "switch_display_to_app \r" : "switch_to_app \r");
    const auto start = cmd(BootCommand::START_APP);
    bool ok = true;
    switch (t.start) {
        case AppStart::FIRE:
            fire(t, MsgId::BOOT_MESSAGE, start);
            return true;
        case AppStart::FIRE_THEN_QUERY:
            fire(t, MsgId::BOOT_MESSAGE, start);
            platform::clock::sleep_s(kAppStartPauseS);
            // Queries with empty data instead of repeating START_APP; RM18 gets two such queries
            // of 20 seconds each.
            ok = until_state(t, {}, t.start_tries, BootState::APPLICATION, "bootloader_state =%d \r\n", nullptr);
            break;
        case AppStart::CONFIRM_APP:
            ok = until_state(t, start, t.start_tries, BootState::APPLICATION, "ApplicationState =%d \r\n",
                             "response error \r");
            break;
        case AppStart::CONFIRM_DONE:
            ok = until_state(t, start, t.start_tries, BootState::DONE, "bootloader_state =%d \r\n", nullptr);
            break;
    }
    if (!ok) mlog(LOG_ERROR, "%s", t.start_err);
    return ok;
}

// Takes only the two bus addresses from the HX65 row, which are the same for all three displays.
// Returns 1 when confirmed, 0 when the tries run out.
int display_mode(uint8_t mode) {
    const BootTarget& display = boot_target(HexTarget::HX65);
    const std::array<uint8_t, 2> data{mode, 0};
    for (int i = 0; i < kDisplayModeTries.tries; ++i) {
        const Sent s = exchange(display, MsgId::SLAVE_MASTER_MODE, data, kDisplayModeTries.wait_ms);
        if (!s.answered) continue;
        mlog(LOG_DEBUG, "display_state =%d \r\n", s.state);
        // Slave mode is confirmed by a nonzero state, master mode by 0; mode 0 with state 1 is no
        // match, so the request is repeated.
        if ((mode == kDisplaySlave) == (s.state != 0)) return 1;
    }
    return 0;
}

}  // namespace

// ---- images -----------------------------------------------------------------------------------

std::span<uint8_t> target_image(HexTarget target) { return buffer_of(target).bytes; }

bool target_image_ready(HexTarget target) {
    std::lock_guard guard(images.mutex);
    // An empty ready equals no target. After HX61 is loaded, HX52 is not ready although both use
    // the same buffer.
    return buffer_of(target).ready == target;
}

void load_target_image(HexTarget target) {
    const HexImageLayout& layout = hex_image_layout(target);
    UniqueFile fp(fopen(platform::target_path(layout.file).c_str(), "rb"));
    if (!fp) {
        mlog(LOG_ERROR, "fp == NULL \r");
        return;
    }
    std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[layout.read_limit]);
    if (!input) {
        mlog(LOG_ERROR, "input_file_data == NULL \r");
        return;
    }
    // Held until the load ends, the one-second pause included, so target_image_ready waits rather
    // than judging a half-filled buffer.
    std::lock_guard guard(images.mutex);
    ImageBuffer& buf = buffer_of(target);
    // Cleared before the buffer is touched, so a load that stops early cannot leave the old mark
    // on mixed contents.
    buf.ready.reset();
    const size_t size = fread(input.get(), 1, layout.read_limit, fp.get());
    mlog(LOG_DEBUG, "file_size = %d \r\n", static_cast<int>(size));
    fp.reset();
    if (!layout.quiet) platform::clock::sleep_s(1);
    const HexLoadResult r = load_hex_image(layout, {input.get(), size}, buf.bytes);
    if (r.error) mlog(LOG_ERROR, "%s", r.error);
    if (!r.complete) return;
    mlog(LOG_DEBUG, layout.crc_log, r.crc);
    buf.ready = target;
}

// ---- procedure ----------------------------------------------------------------------------------

int run_bootloader_update(HexTarget target) {
    const BootTarget& t = boot_target(target);
    // A file that did not load whole would only erase the part and then fail its CRC check, leaving
    // it in its bootloader: such an image is not sent at all.
    if (!target_image_ready(target)) {
        mlog(LOG_ERROR, "%s firmware image not loaded \r", hex_image_layout(target).name);
        return 0;
    }
    // A view of the shared buffer, not a copy: the mutex is not held while flashing, so nothing
    // may load into this buffer until the procedure returns.
    const std::span<const uint8_t> image = target_image(target);

    // Each step depends on the one before: the bootloader must be entered before erasing, the
    // sectors erased before writing, and the image checked before it is started. A failure returns
    // at once, without starting the application.
    if (!check_boot_version(t)) return 0;
    // Only RM18 and RM72 ask for this. A display that does not confirm is logged and the update
    // goes on.
    if (t.display_slave_first && !enable_display_slave_mode()) mlog(LOG_ERROR, "display enter slave mode err\r");
    if (t.display_logs) mlog(LOG_DEBUG, "switch_display_to_bootloader \r");
    // Sent without reading an answer; the polling in check_bootloader_state is what confirms the
    // switch.
    fire(t, MsgId::BOOT_MESSAGE, cmd(BootCommand::ENTER));
    platform::clock::sleep_ms(kSwitchPauseMs);
    if (!check_bootloader_state(t)) return 0;
    if (!erase_sectors(t)) return 0;
    if (!send_firmware(t, image)) return 0;
    if (!check_crc(t)) return 0;
    if (!switch_to_app(t)) return 0;
    mlog(LOG_DEBUG, "%s", t.ok_log);
    return 1;
}

int enable_display_slave_mode() { return display_mode(kDisplaySlave); }
int enable_display_master_mode() { return display_mode(kDisplayMaster); }
