/*
 * Loads an Intel HEX file into a flat flash image and places a CRC in it. A splitter cuts the file
 * into lines, the record parsers check and decode each line, and the loader applies addresses,
 * filters them by the layout's window and copies the data. Only after an end-of-file record and at
 * least one stored data record is the CRC computed and written. The first problem stops the load
 * with a refusal reason, and the image may by then be partly filled.
 */
#include "update/hex_image.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kCrcPoly = 0x04C11DB7;

// Entry i is the CRC remainder of the single byte i, worked out bit by bit from the top. For i = 1
// the set bit reaches bit 31 after seven shifts, and the eighth shifts it out and leaves the
// polynomial itself, 0x04C11DB7.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ kCrcPoly : c << 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// One table step replaces eight bit steps: the register's top byte, combined with the new byte,
// picks the entry, and the other 24 bits move up.
constexpr uint32_t crc_byte(uint32_t crc, uint8_t b) { return (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF]; }

// Field positions of a record line.
constexpr int kCountAt = 1;
// In ":02000004080AE8" the count 02 is at 1, the address 0000 at 3, the type 04 at 7, the data 08
// 0A from 9, and the checksum E8 follows the data.
constexpr int kAddressAt = 3;
constexpr int kTypeAt = 7;
constexpr int kDataAt = 9;

// A field of `digits` characters at `at` is converted only while the line holds at least one
// character behind it.
bool field(const char* line, int len, int at, int digits, uint32_t& value) {
    if (len <= at + digits) return false;
    return AsciiHexToNum(line + at, digits, &value) == 1;
}

// The common part of both parsers; `store(k, byte, count)` takes data byte k of count.
template <typename Store>
int parse_record(const char* line, int len, uint8_t* type, uint32_t* address, int capacity_bytes, int* count,
                 Store store) {
    if (line == nullptr || len <= 1 || line[0] != ':') return 0;
    uint32_t n = 0, addr = 0, t = 0;
    if (!field(line, len, kCountAt, 2, n)) return 0;
    if (!field(line, len, kAddressAt, 4, addr)) return 0;
    // Type and address are passed out before the count, data and checksum are checked, so they can
    // be set even when the result is 0. The loader relies on this to recognise an end record that
    // failed only for its missing terminator.
    if (!field(line, len, kTypeAt, 2, t)) return 0;
    *type = static_cast<uint8_t>(t);
    *address = addr;
    // The count comes from the file, so it is held against the caller's capacity before any byte
    // is stored.
    if (static_cast<int>(n) > capacity_bytes) return 0;
    uint8_t sum = static_cast<uint8_t>(n + (addr >> 8) + (addr & 0xFF) + t);
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t b = 0;
        if (!field(line, len, kDataAt + 2 * static_cast<int>(k), 2, b)) return 0;
        // Stored before the checksum is known; after a failed parse the caller must ignore the
        // data buffer.
        store(k, static_cast<uint8_t>(b), n);
        sum = static_cast<uint8_t>(sum + b);
    }
    uint32_t check = 0;
    // The checksum sits right behind the data, at 9 + 2n. For ":00000001FF" that is 9, and the
    // line needs a twelfth character to pass.
    if (!field(line, len, kDataAt + 2 * static_cast<int>(n), 2, check)) return 0;
    *count = static_cast<int>(n);
    // All bytes of a record, checksum included, add up to 0 modulo 256: 02 + 00 + 00 + 04 + 08 +
    // 0A is 18 hex, and 18 + E8 is 100 hex.
    return static_cast<uint8_t>(sum + check) == 0 ? 1 : 0;
}

constexpr const char* kParseError = "HEX file parsing error \r";
constexpr const char* kNoEndRecord = "HEX file ends without its end-of-file record \r";
constexpr const char* kNoData = "HEX file holds no data for this part \r";

// The last line of the data, given without a terminator.
bool last_line_unterminated(std::span<const uint8_t> data, std::string_view line) {
    const char* end = reinterpret_cast<const char*>(data.data()) + data.size();
    // The empty test has to come first, because back() on an empty view is undefined. Comparing
    // end pointers tells the final line from an earlier one that ended in CR LF, whose view stops
    // before the LF.
    return !line.empty() && line.data() + line.size() == end && line.back() != '\n';
}

// An end-of-file record on the last line lacks the character behind its checksum that the parser
// asks for; with a line feed behind it, it must parse whole.
bool end_record_without_terminator(std::string_view line) {
    std::array<char, kHexLineMax + 1> copy{};
    // Leaves room for the added line feed within the copy.
    if (line.size() >= copy.size()) return false;
    std::copy(line.begin(), line.end(), copy.begin());
    copy[line.size()] = '\n';
    uint8_t type = static_cast<uint8_t>(HexRecordType::END);
    uint32_t address = 0;
    std::array<uint8_t, kHexDataCapacity> data{};
    int count = kHexDataCapacity;
    // The type is tested again so that an unterminated data record cannot pass as the end of the
    // file.
    return hex8bit_parse(copy.data(), static_cast<int>(line.size() + 1), &type, &address, data.data(), &count) == 1 &&
           type == static_cast<uint8_t>(HexRecordType::END);
}

}  // namespace

uint32_t CRCCCITT8bit(const uint8_t* data, uint32_t len, uint32_t init, uint32_t xorout) {
    uint32_t crc = init;
    for (uint32_t i = 0; i < len; ++i) crc = crc_byte(crc, data[i]);
    return crc ^ xorout;
}

// Feeds each word high byte first: 0x1234 goes in as 12, 34.
uint32_t CRCCCITT(const uint16_t* words, uint32_t count, uint32_t init, uint32_t xorout) {
    uint32_t crc = init;
    for (uint32_t i = 0; i < count; ++i) {
        crc = crc_byte(crc, static_cast<uint8_t>(words[i] >> 8));
        crc = crc_byte(crc, static_cast<uint8_t>(words[i] & 0xFF));
    }
    return crc ^ xorout;
}

// Feeds each word low byte first: 0x1234 goes in as 34, 12.
uint32_t CRCCCITT2(const uint16_t* words, uint32_t count, uint32_t init, uint32_t xorout) {
    uint32_t crc = init;
    for (uint32_t i = 0; i < count; ++i) {
        crc = crc_byte(crc, static_cast<uint8_t>(words[i] & 0xFF));
        crc = crc_byte(crc, static_cast<uint8_t>(words[i] >> 8));
    }
    return crc ^ xorout;
}

int AsciiHexToNum(const char* text, int digits, uint32_t* value) {
    // Eight digits fill 32 bits; more would push the first ones out. Zero digits are accepted and
    // give the value 0.
    if (digits > 8 || digits < 0 || value == nullptr) return 0;
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return 0;
        // Each digit moves the earlier ones up four bits: "1A" gives 1, then 0x1A. `value` is
        // written only when every character was a hex digit.
        v = (v << 4) | d;
    }
    *value = v;
    return 1;
}

int hex8bit_parse(const char* line, int len, uint8_t* type, uint32_t* address, uint8_t* data, int* count) {
    if (type == nullptr || address == nullptr || data == nullptr || count == nullptr) return 0;
    // `count` works both ways: it brings in the capacity, which is copied before parsing, and
    // takes back the record's byte count on success.
    return parse_record(line, len, type, address, *count, count, [&](uint32_t k, uint8_t b, uint32_t) { data[k] = b; });
}

int hex_parse(const char* line, int len, uint8_t* type, uint32_t* address, uint16_t* data, int* count) {
    if (type == nullptr || address == nullptr || data == nullptr || count == nullptr) return 0;
    const int words = *count;
    // A trailing odd byte belongs to no word, so the capacity in bytes is one more.
    return parse_record(line, len, type, address, 2 * words + 1, count, [&](uint32_t k, uint8_t b, uint32_t n) {
        // Skips the odd last byte. With n = 3, bytes 0 and 1 form word 0 and byte 2 is dropped,
        // though `count` still reports 3.
        if (static_cast<int>(k / 2) >= words || (k % 2 == 0 && k + 1 >= n)) return;
        uint16_t& w = data[k / 2];
        // The first byte of a pair is the high half, so file bytes 12 34 become 0x1234; each store
        // leaves the other half alone.
        w = (k % 2 == 0) ? static_cast<uint16_t>((b << 8) | (w & 0x00FF)) : static_cast<uint16_t>((w & 0xFF00) | b);
    });
}

HexLineSplitter::Step HexLineSplitter::next(std::string_view& line, const char*& error) {
    const char* base = reinterpret_cast<const char*>(data_.data());
    // After the last byte one empty line is handed out, and only the call after that reports DONE.
    // The loader takes that empty line as the sign that no end record came.
    if (pos_ >= data_.size()) {
        if (final_given_) return Step::DONE;
        final_given_ = true;
        line = std::string_view(base + data_.size(), 0);
        return Step::LINE;
    }
    const size_t start = pos_;
    for (size_t i = start; i < data_.size(); ++i) {
        // Tested before the terminator, so a line ending in LF may have at most kHexLineMax
        // characters with the LF counted.
        if (i - start >= kHexLineMax) {
            error = "Hex file line exceeds 200 chars \r";
            refusal_ = HexRefusal::LINE_TOO_LONG;
            return Step::ERROR;
        }
        if (data_[i] == '\n') {
            // The LF stays in the view because the record parser needs one character behind the
            // checksum.
            line = std::string_view(base + start, i - start + 1);
            pos_ = i + 1;
            return Step::LINE;
        }
        if (data_[i] == '\r') {
            if (i + 1 >= data_.size()) {
                error = "input_file_pos >= file_size \r";
                refusal_ = HexRefusal::CR_AT_END;
                return Step::ERROR;
            }
            if (data_[i + 1] != '\n') {
                error = "input_file_data[input_file_pos] != 0x0A \r";
                refusal_ = HexRefusal::CR_WITHOUT_LF;
                return Step::ERROR;
            }
            // The view keeps the CR and leaves out the LF, which is enough for the parser's extra
            // character; the position still moves past both.
            line = std::string_view(base + start, i - start + 1);
            pos_ = i + 2;
            return Step::LINE;
        }
    }
    // Reached with an unterminated line of exactly kHexLineMax characters, which the loop above
    // does not refuse.
    if (data_.size() - start >= kHexLineMax) {
        error = "Hex file line exceeds 200 chars \r";
        refusal_ = HexRefusal::LINE_TOO_LONG;
        return Step::ERROR;
    }
    // The last line may end with the data.
    line = std::string_view(base + start, data_.size() - start);
    pos_ = data_.size();
    return Step::LINE;
}

uint32_t image_crc(const HexImageLayout& layout, std::span<const uint8_t> image) {
    const size_t n = std::min(layout.crc_bytes, image.size());
    if (!layout.word_addresses) return CRCCCITT8bit(image.data(), static_cast<uint32_t>(n), kImageCrcInit, 0);
    // Words are kept low byte first; the target checks them high byte first.
    uint32_t crc = kImageCrcInit;
    // Works on whole words only, so an odd last byte is left out. Image bytes 34 12 hold the word
    // 0x1234 and are fed as 12, 34, the same order CRCCCITT uses.
    for (size_t i = 0; i + 1 < n; i += 2) {
        crc = crc_byte(crc, image[i + 1]);
        crc = crc_byte(crc, image[i]);
    }
    return crc;
}

HexLoadResult load_hex_image(const HexImageLayout& layout, std::span<const uint8_t> file, std::span<uint8_t> image) {
    HexLoadResult result;
    // The log text (none on a quiet target) and the reason, which every caller may show.
    const auto refuse = [&](HexRefusal why, const char* text) {
        result.refusal = why;
        result.error = layout.quiet ? nullptr : text;
        return result;
    };
    if (image.size() < layout.image_bytes) return refuse(HexRefusal::BUFFER_TOO_SMALL, "image buffer too small \r");
    // Bytes that no record covers stay 0xFF and enter the CRC with that value if they lie in its
    // range.
    std::fill(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(layout.image_bytes), 0xFF);
    const size_t unit = layout.word_addresses ? 2 : 1;  // image bytes per address unit
    uint32_t extended = 0;
    // Whatever lies beyond the read limit is ignored, so the end record must come before it.
    const std::span<const uint8_t> data = file.first(std::min(file.size(), layout.read_limit));
    HexLineSplitter lines(data);
    std::array<uint8_t, kHexDataCapacity> bytes{};
    std::array<uint16_t, kHexDataCapacity> words{};

    for (bool end = false; !end;) {
        std::string_view line;
        const char* error = nullptr;
        const auto step = lines.next(line, error);
        ++result.line;
        if (step == HexLineSplitter::Step::ERROR) return refuse(lines.refusal(), error);
        if (step == HexLineSplitter::Step::DONE)  // not reached: the empty last line ends the load
            return refuse(HexRefusal::NO_END_RECORD, kNoEndRecord);

        // Preset to END so that a final line which fails before its type field still reaches the
        // retry below, where the full parse rejects it. A readable type overwrites the preset.
        uint8_t type = static_cast<uint8_t>(HexRecordType::END);
        uint32_t address = 0;
        int count = kHexDataCapacity;
        int ok;
        if (layout.parser == HexParser::WORD && layout.word_addresses)
            ok = hex_parse(line.data(), static_cast<int>(line.size()), &type, &address, words.data(), &count);
        else  // the RM72 keeps its words in file order: the bytes as the file has them
            ok = hex8bit_parse(line.data(), static_cast<int>(line.size()), &type, &address, bytes.data(), &count);
        if (!ok && type == static_cast<uint8_t>(HexRecordType::END) &&
            last_line_unterminated(data, line))
            ok = end_record_without_terminator(line);
        if (!ok) {
            // Only a whole end-of-file record ends a file: a blank line, a line that is no record or
            // the end of the data before that record means the file was cut or is something else.
            if (line.empty() && lines.exhausted()) return refuse(HexRefusal::NO_END_RECORD, kNoEndRecord);
            return refuse(HexRefusal::NOT_A_RECORD, kParseError);
        }
        switch (static_cast<HexRecordType>(type)) {
            case HexRecordType::END:
                end = true;
                break;
            case HexRecordType::EXTENDED_LINEAR:
                if (count != 2)
                    return refuse(HexRefusal::EXTENDED_ADDRESS, "Unexpected data for extended address in HEX file \r");
                // The two data bytes become the upper half of later addresses: 08 00 gives
                // 0x08000000. It stays in force until the next such record.
                extended = layout.word_addresses ? static_cast<uint32_t>(words[0]) << 16
                                               : static_cast<uint32_t>((bytes[0] << 8) | bytes[1]) << 16;
                break;
            // Accepted without effect: these records change neither the address base nor the
            // image.
            case HexRecordType::SEGMENT:
            case HexRecordType::START_SEGMENT:
            case HexRecordType::START_LINEAR:
                break;
            case HexRecordType::DATA: {
                const uint32_t first = extended + address;
                const uint32_t units = layout.word_addresses ? static_cast<uint32_t>(count / 2) : static_cast<uint32_t>(count);
                // An empty record has no last unit, and first + 0 - 1 would wrap at address 0, so
                // it counts as a single address for the window check.
                const uint32_t last = units ? first + units - 1 : first;
                // `last < first` catches a range running past 32 bits: 16 units from 0xFFFFFFF8
                // would end at 0x00000007. A record that is only partly inside the window is
                // treated as outside as a whole.
                if (first < layout.window_first || first > layout.window_last || last < first || last > layout.window_last) {
                    if (result.skipped == 0) {
                        result.outside_first = first;
                        result.outside_last = last;
                    }
                    if (layout.outside == OutsideWindow::SKIP) {
                        // Leaves the switch before the counters below, so a file whose data
                        // records are all skipped is refused as holding no data.
                        ++result.skipped;
                        break;
                    }
                    return refuse(HexRefusal::OUTSIDE_WINDOW, layout.outside == OutsideWindow::ABORT_LOGGED
                                                                  ? "Unexpected address range in HEX file \r"
                                                                  : nullptr);
                }
                // With word addresses, a window starting at 0x1000 and a record at 0x1010 give
                // byte offset 0x20. Only the window check bounds the copy, so a layout's window
                // times its unit must fit in image_bytes.
                const size_t offset = static_cast<size_t>(first - layout.window_first) * unit;
                if (layout.word_addresses) {
                    for (uint32_t k = 0; k < units; ++k) {
                        // Low byte first: the word 0x1234 is stored as 34 12, the order image_crc
                        // expects.
                        image[offset + 2 * k] = static_cast<uint8_t>(words[k] & 0xFF);
                        image[offset + 2 * k + 1] = static_cast<uint8_t>(words[k] >> 8);
                    }
                } else {
                    std::copy_n(bytes.begin(), units, image.begin() + static_cast<std::ptrdiff_t>(offset));
                }
                if (units > 0) {
                    // data_bytes still being 0 marks the first stored data, so this must run
                    // before the total is raised.
                    result.lowest = result.data_bytes == 0 ? first : std::min(result.lowest, first);
                    result.highest = result.data_bytes == 0 ? last : std::max(result.highest, last);
                }
                result.data_bytes += units * unit;
                ++result.records;
                break;
            }
            default:
                // No record type beyond 05 exists; such a file is not what the target expects.
                return refuse(HexRefusal::UNKNOWN_TYPE, kParseError);
        }
    }
    // Flashing it would erase the part and leave it with nothing but a CRC.
    if (result.records == 0) return refuse(HexRefusal::NO_DATA, kNoData);
    // Computed before the four CRC bytes are stored, then written low byte first: 0x11223344
    // becomes 44 33 22 11 at crc_at.
    result.crc = image_crc(layout, image);
    for (int i = 0; i < 4; ++i) image[layout.crc_at + i] = static_cast<uint8_t>(result.crc >> (8 * i));
    result.complete = true;
    return result;
}
