// Flashing throughput of every component target over a paced bike bus: the box's bootloader
// procedures (this program, as the box) against velora-sim's bootloaders answering at once, on a
// line that velora-sim paces at 38400 baud. Prints image bytes per device second and the ratio to
// the line rate. Run through bench/flash_throughput.sh, which starts the simulator.
// Usage: bench_flash_throughput VELORA_SIM   (env: VELORA_ROOT of the running simulator, VELORA_TIME_SCALE)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bikebus/usart_lock_handle.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "support/nuvix_common.h"
#include "update/bootloader.h"
#include "update/zirko_display.h"
#include "update/zirko_ecu.h"
#include "update/zirko_lock.h"

namespace {

// Works through a table of targets one at a time: main sets the simulated part's boot model where
// the row names one, writes a generated Intel HEX image to the target's layout file, calls the
// row's load function and then times its update function. The layout fixes the image's file name,
// length and addresses, while the boot target's block geometry gives the byte count behind the
// rate. The configuration, bus and receive handler are set up once, before the first target. A
// failed update is counted and the loop goes on, but an image that cannot be written ends the run.
constexpr double kLineBytesPerS = 38400.0 / 10;  // 8N1: ten bits a byte
const iot_dev_t kQuietTable{};

// load must run before update, once the image file is in place; main reads a zero from update as
// failure.
struct Target {
    HexTarget target;
    void (*load)();
    int (*update)();
    const char* part;
    const char* model;  // boot-model, or nullptr
};

constexpr Target kTargets[] = {
    {HexTarget::RM18, OnOpenControllerFirmwareButtonClick, Update_ZQ_Motor_Firmware, "motor", "RM18"},
    {HexTarget::RM72, OnOpenRM72FirmwareButtonClick, Update_RM72_Firmware, "motor", "RM72"},
    {HexTarget::HX52, OnOpenHX52FirmwareButtonClick, UpdateHX52Firmware, "display", "HX52"},
    {HexTarget::HX61, OnOpenHX61FirmwareButtonClick, UpdateHx61Firmware, "display", "HX61"},
    {HexTarget::HX65, OnOpenHX65FirmwareButtonClick, UpdateHx65Firmware, "display", "HX65"},
    {HexTarget::GD32, OnOpenGd32FirmwareButtonClick, UpdateGd32Firmware, "gd32", nullptr},
};

// Builds one Intel HEX record, whose checksum is the two's complement of the sum of all bytes
// before it. Type 4 with data 08 00 sums to 02+00+00+04+08+00 = 0E, so the checksum is F2 and the
// line is :020000040800F2. The length field is one byte, so n must not exceed 255.
std::string record(uint8_t type, uint16_t address, const uint8_t* data, size_t n) {
    char buf[8];
    std::string s = ":";
    uint8_t sum = 0;
    auto put = [&](uint8_t b) {
        snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum = static_cast<uint8_t>(sum + b);
    };
    put(static_cast<uint8_t>(n));
    put(static_cast<uint8_t>(address >> 8));
    put(static_cast<uint8_t>(address));
    put(type);
    for (size_t i = 0; i < n; ++i) put(data[i]);
    snprintf(buf, sizeof buf, "%02X", static_cast<uint8_t>(-sum));
    return s + buf + "\r\n";
}

// A full window of firmware-like bytes up to the CRC place, 32 bytes a record.
bool write_hex(const HexImageLayout& layout) {
    std::vector<uint8_t> fw(layout.crc_at);
    uint32_t x = 12345;
    for (auto& v : fw) {
        x = x * 1103515245u + 12345u;
        // The low bits of this generator repeat after short periods, so the byte comes from bits
        // 16 to 23. The fixed seed gives the same bytes on every run.
        v = static_cast<uint8_t>(x >> 16);
    }
    std::string out;
    // No 16-bit upper half can equal this value, so the first data record is always preceded by an
    // extended address record.
    uint32_t upper = 0xFFFFFFFF;
    for (size_t off = 0; off < fw.size(); off += 32) {
        const size_t n = std::min<size_t>(32, fw.size() - off);
        // With word addresses two bytes share one address: the record at byte offset 64 gets
        // window_first + 32.
        const uint32_t address = layout.window_first + static_cast<uint32_t>(layout.word_addresses ? off / 2 : off);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            const uint8_t ext[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            out += record(0x04, 0, ext, 2);
        }
        out += record(0x00, static_cast<uint16_t>(address & 0xFFFF), fw.data() + off, n);
    }
    out += ":00000001FF\r\n";
    FILE* f = fopen(platform::target_path(layout.file).c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose comes first so that the file is closed even after a short write; it also reports data
    // that failed to flush.
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !getenv("VELORA_ROOT")) {
        fprintf(stderr, "usage: VELORA_ROOT=DIR bench_flash_throughput VELORA_SIM\n");
        return 2;
    }
    const std::string sim = argv[1];
    const std::string root = getenv("VELORA_ROOT");
    mLogInit(LOG_ERROR, LOG_TYPE_CONSOLE);
    init_iotconfig();
    dev_opencpu_register(&kQuietTable);
    init_lock_usart();
    set_communication_mode(CommunicationMode::UPDATE);
    opencpu_GD32_recv_register(dev_GD32_recv_handler);

    printf("%-6s %7s %9s %10s %12s %8s\n", "target", "blocks", "bytes", "device s", "bytes/s", "of line");
    int failures = 0;
    for (const Target& t : kTargets) {
        const HexImageLayout& layout = hex_image_layout(t.target);
        if (t.model) {
            const std::string cmd = sim + " ctl --root " + root + " boot-model " + t.part + " " + t.model + " >/dev/null";
            if (std::system(cmd.c_str()) != 0) fprintf(stderr, "boot-model %s failed\n", t.model);
        }
        if (!write_hex(layout)) {
            fprintf(stderr, "cannot write %s\n", layout.file);
            return 1;
        }
        t.load();
        const BootTarget& b = boot_target(t.target);
        const uint64_t t0 = platform::clock::monotonic_ms();
        const int ok = t.update();
        const uint64_t ms = platform::clock::monotonic_ms() - t0;
        const size_t bytes = block_count(b) * b.block_bytes;
        // For example, 38400 bytes in 20000 ms give 1920 bytes/s, printed as 50.0% of the line. An
        // interval of 0 ms yields rate 0 instead of a division by zero.
        const double rate = ms ? bytes * 1000.0 / static_cast<double>(ms) : 0;
        printf("%-6s %7zu %9zu %10.1f %12.0f %7.1f%%%s\n", layout.name, block_count(b), bytes, ms / 1000.0, rate,
               100.0 * rate / kLineBytesPerS, ok ? "" : "  FAILED");
        failures += ok ? 0 : 1;
    }
    // _exit does not flush stdio buffers, so without this the table could be lost when stdout is a
    // pipe or file.
    fflush(stdout);
    _exit(failures ? 1 : 0);  // the link's threads run on
}
