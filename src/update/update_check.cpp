/*
 * Tells in advance whether a box would take an update file, and why not. An order's target and
 * model byte are looked up in a table to get a subject; the caller hands this subject and a local
 * path to the file check. That check tests existence and size first, then branches by the
 * subject's kind into the library, DFU package or HEX check. All of them fill one result: facts
 * are appended as they are found, a refusal writes the reason, and a file that passes is marked
 * accepted.
 */
#include "update/update_check.h"

#include <sys/stat.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>

#include "serial/bus_frame.h"
#include "update/dfu/dfu.h"
#include "update/dfu/zip.h"
#include "update/http_get.h"
#include "update/image_bounds.h"
#include "update/zirko_opencpu.h"

namespace {

// The order's target and model byte, and what the box's job does with the download.
struct SubjectRow {
    NodeAddress target;
    std::optional<uint8_t> model;  // nullopt: every model not listed before
    UpdateSubject subject;
};
// File and part name are taken from the loader's own layout table, so the two cannot drift apart.
// The HX61 row is spelled out below because its kind differs.
constexpr UpdateSubject hex_subject(HexTarget t) {
    return {UpdateSubjectKind::HEX, t, hex_image_layout(t).file, hex_image_layout(t).name};
}
// The first matching row wins, so a row for one model must stand before the row for every other
// model of that target. For DISPLAY, model 1 finds HX61, model 3 finds HX52 and model 2 falls
// through to HX65. With the catch-all row first, the others could not be reached. The HexTarget in
// the LIBRARY and DFU_PACKAGE rows is a filler: check_update_file uses it for the HEX kind alone.
constexpr std::array<SubjectRow, 8> kSubjects{{
    {NodeAddress::MOTOR, 1, hex_subject(HexTarget::RM72)},
    {NodeAddress::MOTOR, std::nullopt, hex_subject(HexTarget::RM18)},
    {NodeAddress::DISPLAY, 1, {UpdateSubjectKind::NOT_FLASHED, HexTarget::HX61, hex_image_layout(HexTarget::HX61).file, "HX61"}},
    {NodeAddress::DISPLAY, 3, hex_subject(HexTarget::HX52)},
    {NodeAddress::DISPLAY, std::nullopt, hex_subject(HexTarget::HX65)},
    {NodeAddress::BOX, std::nullopt, {UpdateSubjectKind::LIBRARY, HexTarget::GD32, kLibVelora, "service library"}},
    {NodeAddress::BLE_MCU, std::nullopt, {UpdateSubjectKind::DFU_PACKAGE, HexTarget::GD32, kBleDfuPackage, "BLE chip"}},
    {NodeAddress::GD32, std::nullopt, hex_subject(HexTarget::GD32)},
}};

// The attribute lets the compiler check the arguments against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Room for 511 characters and the terminator; vsnprintf cuts longer text there and still
    // terminates it.
    std::array<char, 512> text{};
    va_list args;
    va_start(args, fmt);
    vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    return text.data();
}

// The box's log line without its line-end characters.
std::string log_text(const char* line) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The start of the line `number` (1-based) of `data`, printable, for a person to recognise the file.
std::string line_start(std::span<const uint8_t> data, size_t number) {
    size_t at = 0;
    for (size_t n = 1; n < number && at < data.size(); ++at)
        if (data[at] == '\n') ++n;
    std::string out;
    // Stops at 24 characters or the line's end, and shows a dot for each byte outside printable
    // ASCII, so a binary file cannot garble the report.
    for (; at < data.size() && data[at] != '\n' && data[at] != '\r' && out.size() < 24; ++at)
        out += data[at] >= 0x20 && data[at] < 0x7F ? static_cast<char>(data[at]) : '.';
    return out;
}

// Reads at most `limit` bytes; a longer file would be cut without notice, so the caller compares
// the size with the same limit first.
std::optional<std::vector<uint8_t>> read_file(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes(limit);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(limit));
    // A file shorter than the limit sets the stream's eof and fail bits, which is the normal case
    // here. That is why bad() is tested and gcount() gives the real length.
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

const char* unit_name(const HexImageLayout& l) { return l.word_addresses ? "word address" : "address"; }

// Runs load_hex_image into a scratch buffer that is dropped afterwards, then turns its result into
// facts and a reason. The facts are added before the verdict, so a refused file shows its window
// and records too.
void check_hex(const HexImageLayout& layout, std::span<const uint8_t> file, UpdateFileCheck& out) {
    std::vector<uint8_t> image(layout.image_bytes);
    const HexLoadResult r = load_hex_image(layout, file, image);
    const std::string window = format("0x%08X–0x%08X", layout.window_first, layout.window_last);
    out.facts.emplace_back("window", window + (layout.word_addresses ? " (word addresses)" : ""));
    if (r.records > 0)
        out.facts.emplace_back("records", format("%zu data records, %zu bytes, at 0x%08X–0x%08X", r.records,
                                                 r.data_bytes, r.lowest, r.highest));
    // Skipped records are a fact and no refusal by themselves. A layout whose loader stops at such
    // a record reports OUTSIDE_WINDOW below instead.
    if (r.skipped > 0)
        out.facts.emplace_back("skipped", format("%zu records outside the window, the first at 0x%08X–0x%08X (the %s "
                                                 "loader leaves them out)",
                                                 r.skipped, r.outside_first, r.outside_last, layout.name));
    if (r.error) out.facts.emplace_back("box log", log_text(r.error));
    switch (r.refusal) {
        case HexRefusal::NONE:
            // Having no refusal is not enough: the verdict also needs the loader to call the image
            // complete. The end of the range is inclusive, so a crc_bytes of 0x100 would be shown
            // as 0–0xFF.
            out.accepted = r.complete;
            out.facts.emplace_back("crc", format("0x%08X over image bytes 0–0x%zX, stored at 0x%zX", r.crc,
                                                 layout.crc_bytes - 1, layout.crc_at));
            return;
        case HexRefusal::OUTSIDE_WINDOW:
            out.reason = format("records from 0x%08X lie outside the %s window %s (line %zu, %s 0x%08X–0x%08X): the "
                                "box stops the load and flashes nothing",
                                r.outside_first, layout.name, window.c_str(), r.line, unit_name(layout),
                                r.outside_first, r.outside_last);
            return;
        case HexRefusal::NOT_A_RECORD:
            out.reason = format("line %zu is no valid HEX record (a bad character or checksum); it starts \"%s\"", r.line,
                                line_start(file, r.line).c_str());
            return;
        case HexRefusal::NO_END_RECORD:
            out.reason = format("the file ends after line %zu without its end-of-file record (:00000001FF): cut short?",
                                r.line - 1);
            return;
        case HexRefusal::LINE_TOO_LONG:
            out.reason = format("line %zu has %zu characters or more without a line end", r.line, kHexLineMax);
            return;
        case HexRefusal::CR_AT_END:
        case HexRefusal::CR_WITHOUT_LF:
            out.reason = format("line %zu has a carriage return without a line feed behind it", r.line);
            return;
        case HexRefusal::EXTENDED_ADDRESS:
            out.reason = format("line %zu: an extended-address record without exactly 2 data bytes", r.line);
            return;
        case HexRefusal::UNKNOWN_TYPE:
            out.reason = format("line %zu: a record type beyond 05", r.line);
            return;
        case HexRefusal::NO_DATA:
            out.reason = format("no data record lies inside the %s window %s: flashing it would leave the part empty",
                                layout.name, window.c_str());
            return;
        case HexRefusal::BUFFER_TOO_SMALL:
            out.reason = "no image buffer";
            return;
    }
}

// Works on the path instead of bytes in memory. The ELF facts precede the verdict, so a library
// for another machine shows its own values beside this build's; a class of 0 means there are none
// to show.
void check_library(const std::string& path, UpdateFileCheck& out) {
    const LibraryCheck c = check_library_file(path);
    if (c.elf_class != 0)
        out.facts.emplace_back("elf", format("%u-bit %s-endian, type %u, machine %u (this build: %u-bit, machine %u)",
                                             c.elf_class, c.little_endian ? "little" : "big", c.type, c.machine,
                                             static_cast<unsigned>(sizeof(void*) * 8), library_machine()));
    if (c.refusal == LibraryRefusal::NONE) {
        out.accepted = true;
        out.facts.emplace_back("entry point", std::string(kLibEntryPoint) + " defined and exported");
        // The signature is mentioned here but not verified: acceptance covers the ELF file and its
        // entry point.
        out.facts.emplace_back("signature", "a box that holds a public key also fetches and checks the URL plus "
                                            "\".sig\" (velora-cloud ota --sign)");
        return;
    }
    out.reason = std::string("the file is ") + library_refusal_text(c.refusal);
    // This refusal's text needs the symbol's name behind it; the other texts stand alone.
    if (c.refusal == LibraryRefusal::NO_ENTRY_POINT) out.reason += std::string(" ") + kLibEntryPoint;
    out.reason += ": the box deletes it and keeps its library";
}

const char* image_type_name(DfuImageType t) {
    switch (t) {
        case DfuImageType::APPLICATION: return "application";
        case DfuImageType::BOOTLOADER: return "bootloader";
        case DfuImageType::SOFTDEVICE: return "softdevice";
        case DfuImageType::SOFTDEVICE_BOOTLOADER: return "softdevice_bootloader";
        // NONE leaves the switch for the shared return, which also catches a value outside the
        // enum.
        case DfuImageType::NONE: break;
    }
    return "none";
}

// Two stages with separate reasons: first the bytes must open as a zip archive, then dfu_check_zip
// must find its contents consistent. It leaves its error text in `c` on failure and the images to
// list on success.
void check_dfu(std::span<const uint8_t> file, UpdateFileCheck& out) {
    const std::unique_ptr<DfuZip> zip = DfuZip::open_bytes(file);
    if (!zip) {
        out.reason = "the file is no zip archive: the box logs \"Cannot open ZIP package file!\" and leaves the chip alone";
        return;
    }
    DfuPackageCheck c;
    if (dfu_check_zip(*zip, c) != 0) {
        out.reason = "the package does not hold together: " + c.error + " (the box leaves the chip alone)";
        return;
    }
    out.accepted = true;
    for (const DfuPackageCheck::Image& image : c.images)
        out.facts.emplace_back(image_type_name(image.type),
                               format("%s %zu bytes, init packet %s %zu bytes, version %u", image.bin_file.c_str(),
                                      image.bin_bytes, image.dat_file.c_str(), image.dat_bytes, image.fw_version));
    // A fixed line, the same whichever of these images the package holds.
    out.facts.emplace_back("sending order", "softdevice_bootloader, softdevice, bootloader, application");
}

}  // namespace

// The model matters just for rows that name one: BOX finds the library row with any model byte. A
// target without a row gives nullopt.
std::optional<UpdateSubject> update_subject(uint8_t target, uint8_t model) {
    for (const SubjectRow& row : kSubjects)
        if (static_cast<uint8_t>(row.target) == target && (!row.model || *row.model == model)) return row.subject;
    return std::nullopt;
}

// The order of the tests is part of the answer: existence, size, whether the part is flashed at
// all, then content. The first one that fails gives the reason and ends the check. The part's fact
// is added before them, so every result carries it. A library's destination depends on the box's
// setting, hence both names.
UpdateFileCheck check_update_file(const UpdateSubject& subject, const std::string& path) {
    UpdateFileCheck out;
    out.facts.emplace_back("part", std::string(subject.part) + ", downloaded to " +
                                       (subject.kind == UpdateSubjectKind::LIBRARY
                                            ? std::string("the library file the box's setting does not name (") +
                                                  kLibVelora + " or " + kLibVeloraEx + ")"
                                            : std::string(subject.file)));
    struct stat st {};
    // A directory or another special file is reported like a missing one.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.reason = "no file " + path;
        return out;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The bound follows the box path of the subject, not the local path being checked: a file
    // lying anywhere is held to 307200 bytes when its subject's file is "/iot/conf/GD32.hex". Both
    // library names share one bound, so naming either in the table gives the same result.
    const size_t bound = max_image_bytes(subject.file);
    out.facts.emplace_back("size", format("%llu bytes (the box downloads %ld to %zu bytes for this file)",
                                          static_cast<unsigned long long>(size), kHttpMinContentLength, bound));
    // The downloader's bounds come first: such a body is never stored.
    if (size < static_cast<uint64_t>(kHttpMinContentLength)) {
        // The floor itself is allowed: 10239 bytes end here, 10240 go on.
        out.reason = format("the file has %llu bytes: the box downloads no image under %ld bytes",
                            static_cast<unsigned long long>(size), kHttpMinContentLength);
        return out;
    }
    if (size > bound) {
        out.reason = format("the file has %llu bytes: the box downloads at most %zu bytes to %s",
                            static_cast<unsigned long long>(size), bound, subject.file);
        return out;
    }
    // Comes after the size tests, since the box does download this file, and before any reading,
    // since no content could change the answer.
    if (subject.kind == UpdateSubjectKind::NOT_FLASHED) {
        out.reason = std::string("the box downloads it to ") + subject.file + " but does not flash the " + subject.part +
                     " display: it answers 0";
        return out;
    }
    if (subject.kind == UpdateSubjectKind::LIBRARY) {
        check_library(path, out);
        return out;
    }
    // The size is known to be within the bound, so this reads the whole file. The checks below get
    // a view of these bytes, which live until this function returns.
    const auto bytes = read_file(path, bound);
    if (!bytes) {
        out.reason = "cannot read " + path;
        return out;
    }
    // Only DFU_PACKAGE and HEX are left at this point, so the else branch may rely on subject.hex.
    if (subject.kind == UpdateSubjectKind::DFU_PACKAGE)
        check_dfu(*bytes, out);
    else
        check_hex(hex_image_layout(subject.hex), *bytes, out);
    return out;
}
