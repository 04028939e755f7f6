// Intel HEX files turned into the flat flash images of the motor controllers, displays and the GD32.
// Pure: bytes of a file in, an image and a result out; the loaders of zirko_ecu, zirko_display and
// zirko_lock read the files and log. velora-sim, the tests and the fuzzer use the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// CRC-32 of the images: polynomial 0x04C11DB7, most significant bit first, no reflection; the
// loaders pass init 0xFFFFFFFF and final XOR 0.
uint32_t CRCCCITT8bit(const uint8_t* data, uint32_t len, uint32_t init, uint32_t xorout);
// Over 16-bit words, each fed high byte first / low byte first.
uint32_t CRCCCITT(const uint16_t* words, uint32_t count, uint32_t init, uint32_t xorout);
uint32_t CRCCCITT2(const uint16_t* words, uint32_t count, uint32_t init, uint32_t xorout);
inline constexpr uint32_t kImageCrcInit = 0xFFFFFFFF;

// Hexadecimal digits (upper or lower case) to a number; 1 on success, 0 when a character is no
// digit or more than 8 digits are asked for. Zero digits give 0.
int AsciiHexToNum(const char* text, int digits, uint32_t* value);

// One record line. Type out is preset to 1 by the caller; it holds the type as soon as the type
// field was read. Count in is the data capacity (bytes / words), count out the record's byte count.
// 1 when the record is complete and its checksum correct, else 0.
int hex8bit_parse(const char* line, int len, uint8_t* type, uint32_t* address, uint8_t* data, int* count);
// The same, packing byte 2k as the high and byte 2k+1 as the low half of word k.
int hex_parse(const char* line, int len, uint8_t* type, uint32_t* address, uint16_t* data, int* count);

inline constexpr int kHexDataCapacity = 200;
inline constexpr size_t kHexLineMax = 200;  // characters without a terminator that abort the load

enum class HexRecordType : uint8_t { DATA = 0x00, END = 0x01, SEGMENT = 0x02, START_SEGMENT = 0x03,
                                     EXTENDED_LINEAR = 0x04, START_LINEAR = 0x05 };

// The line splitter: lines end at a line feed or at a carriage return followed by a line feed; the
// terminator (CR or LF) belongs to the line. When the data is exhausted one more, empty, line comes.
// Why a load stopped short of an image that may be flashed.
enum class HexRefusal : uint8_t {
    NONE,
    BUFFER_TOO_SMALL,
    LINE_TOO_LONG,       // 200 characters without a terminator
    CR_AT_END,           // a carriage return as the last byte
    CR_WITHOUT_LF,       // a carriage return followed by anything but a line feed
    NOT_A_RECORD,        // a line that does not parse (no ':', bad digit, wrong checksum)
    NO_END_RECORD,       // the data ends before the end-of-file record
    EXTENDED_ADDRESS,    // an extended-address record without exactly 2 data bytes
    OUTSIDE_WINDOW,      // a data record outside the target's window, on a target that aborts on it
    UNKNOWN_TYPE,        // a record type beyond 05
    NO_DATA,             // no data record inside the window
};

class HexLineSplitter {
public:
    enum class Step : uint8_t { LINE, DONE, ERROR };
    explicit HexLineSplitter(std::span<const uint8_t> data) : data_(data) {}
    // LINE with `line` set; ERROR with `error` set to the log text; DONE after the empty last line.
    Step next(std::string_view& line, const char*& error);
    // Every byte of the data was handed out.
    bool exhausted() const { return pos_ >= data_.size(); }
    // What the last ERROR was.
    HexRefusal refusal() const { return refusal_; }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    HexRefusal refusal_ = HexRefusal::NONE;
    bool final_given_ = false;
};

// The models of the update targets.
enum class HexTarget : uint8_t { RM18, RM72, HX52, HX61, HX65, GD32 };
inline constexpr size_t kHexTargets = 6;

enum class HexParser : uint8_t { BYTE, WORD };
// What a data record outside the target's window does.
enum class OutsideWindow : uint8_t { ABORT_LOGGED, ABORT_SILENT, SKIP };

struct HexImageLayout {
    HexTarget target;
    const char* name;  // "RM18", ... for logs and the simulator
    const char* file;
    size_t read_limit;
    size_t image_bytes;  // the buffer; the window may be smaller
    HexParser parser;
    bool word_addresses;  // addresses count 16-bit words (RM18)
    uint32_t window_first;  // in address units
    uint32_t window_last;
    size_t crc_bytes;  // bytes of the image the CRC covers, from offset 0
    size_t crc_at;     // byte offset of the stored CRC (little-endian)
    OutsideWindow outside;
    const char* crc_log;
    bool quiet;  // logs none of the line and record errors
};

inline constexpr std::array<HexImageLayout, kHexTargets> kHexImageLayouts{{
    {HexTarget::RM18, "RM18", "/iot/conf/RM18.hex", 614400, 0x38000, HexParser::WORD, true, 0x3E8000, 0x3F5FFD,
     0xDFFE * 2, 0xDFFE * 2, OutsideWindow::ABORT_LOGGED, "MC_firmware_crc -> %x \r\n", false},
    {HexTarget::RM72, "RM72", "/iot/conf/RM72.hex", 614400, 0x6E000, HexParser::WORD, false, 0x08005000, 0x0803BFFF,
     0x36FFC, 0x36FFC, OutsideWindow::ABORT_SILENT, "RM72_firmware_crc -> %x \r\n", false},
    {HexTarget::HX52, "HX52", "/iot/conf/HX52_CAN.hex", 716800, 0x3C000, HexParser::BYTE, false, 0x08006000,
     0x0803EFFF, 0x38FFC, 0x38FFC, OutsideWindow::SKIP, "crcROM2 = %x", false},
    {HexTarget::HX61, "HX61", "/iot/conf/HX61_CAN.hex", 716800, 0x3C000, HexParser::BYTE, false, 0x08006000,
     0x0801FFFF, 0x19FFC, 0x19FFC, OutsideWindow::SKIP, "crcROM2 = %x", false},
    {HexTarget::HX65, "HX65", "/iot/conf/HX65_CAN.hex", 716800, 0x3C000, HexParser::BYTE, false, 0x08004000,
     0x0803FFFF, 0x3BFFC, 0x3BFFC, OutsideWindow::SKIP, "crcROM2 = %x", false},
    {HexTarget::GD32, "GD32", "/iot/conf/GD32.hex", 307200, 0x1C000, HexParser::BYTE, false, 0x08004000, 0x0801FFFF,
     0x1BFFC, 0x1BFFC, OutsideWindow::ABORT_SILENT, "mcu_hex_crc = %x \r\n", true},
}};

constexpr const HexImageLayout& hex_image_layout(HexTarget t) { return kHexImageLayouts[static_cast<size_t>(t)]; }

constexpr bool hex_specs_in_order() {
    for (size_t i = 0; i < kHexImageLayouts.size(); ++i)
        if (static_cast<size_t>(kHexImageLayouts[i].target) != i) return false;
    return true;
}
static_assert(hex_specs_in_order(), "the target table is indexed by HexTarget");

// The CRC over the target's CRC range of an image, in the order the target checks it.
uint32_t image_crc(const HexImageLayout& layout, std::span<const uint8_t> image);

struct HexLoadResult {
    // The end-of-file record reached, every line before it a record, at least one data record
    // copied, and the CRC stored: only such an image may be flashed.
    bool complete = false;
    uint32_t crc = 0;            // the stored CRC when complete
    const char* error = nullptr;  // the log text of an aborted load, nullptr for silent aborts
    size_t records = 0;          // data records copied
    size_t skipped = 0;          // data records outside the window that were skipped
    // Why the load is not complete, also for the silent aborts; what a person is told before sending.
    HexRefusal refusal = HexRefusal::NONE;
    size_t line = 0;             // 1-based line of the refusal
    size_t data_bytes = 0;       // data bytes copied into the image
    // The first data record outside the window (refused, or the first skipped), in address units.
    uint32_t outside_first = 0;
    uint32_t outside_last = 0;
    // The lowest and highest address unit copied.
    uint32_t lowest = 0;
    uint32_t highest = 0;
};

// Fills `image` (at least layout.image_bytes) with 0xFF and loads `file` into it. An aborted load
// leaves what was copied so far and no CRC. An RM72 record is copied to its own offset, odd ones
// included, with every byte of an odd count.
HexLoadResult load_hex_image(const HexImageLayout& layout, std::span<const uint8_t> file, std::span<uint8_t> image);
