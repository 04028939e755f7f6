/*
 * Collects a new service library in a memory buffer, checks its CRC, writes it to the library file
 * the setting does not name, and then switches the setting to it. The bus sequence is START,
 * repeated WRITE, CHECK and RESTART, all working on one buffer and its counters. The transfer and
 * the switch to a file already in place both end in name_library, which checks, syncs and starts a
 * trial before the setting changes. RESTART also leaves a backup request, which the start-up task
 * acts on once the new library has committed.
 */
#include "support/unique_fd.h"
#include "update/zirko_opencpu.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "config/iot_config.h"
#include "platform/platform.h"
#include "platform/system_actions.h"
#include "serial/bus_frame.h"
#include "support/communication_mode.h"
#include "support/device_api.h"
#include "support/nuvix_common.h"
#include "update/hex_image.h"
#include "update/zirko_trial.h"

namespace {

// ---- the library files ----------------------------------------------------------------------

bool setting_names_velora(const char* setting) { return strncmp(setting, kLibVelora, kLibPrefixLen) == 0; }

// ---- ELF check --------------------------------------------------------------------------------

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#else
#error "no ELF machine known for this build"
#endif
// A process can load only libraries of its own word size and byte order, so both are taken from
// this build. A 64-bit little-endian build accepts ELFCLASS64 with ELFDATA2LSB and nothing else.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);
using Sym = ElfW(Sym);

// The bytes of an image, read by offset: from memory, or from a file piece by piece, so that a
// check never holds more of a library than the few headers and symbols it looks at.
class MemoryImage {
public:
    // The bytes are borrowed, so the caller's buffer must outlive this object.
    explicit MemoryImage(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t size() const { return bytes_.size(); }
    bool read(uint64_t offset, void* out, size_t n) const {
        // Testing the offset first keeps the subtraction from wrapping, and offset + n is never
        // formed. With 100 bytes, offset 96 and n 4 pass, while offset 97 and n 4 fail.
        if (offset > bytes_.size() || bytes_.size() - offset < n) return false;
        memcpy(out, bytes_.data() + offset, n);
        return true;
    }

private:
    std::span<const uint8_t> bytes_;
};

class FileImage {
public:
    // The descriptor is borrowed and not closed here; it must stay open while the image is read.
    // The size is fixed at this point, and reads are bounded by it.
    FileImage(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const { return size_; }
    bool read(uint64_t offset, void* out, size_t n) const {
        if (offset > size_ || size_ - offset < n) return false;
        auto* p = static_cast<uint8_t*>(out);
        while (n > 0) {
            // pread may deliver less than asked, so the loop goes on from where it stopped. A
            // return of 0 means the file ended before the size given at construction, and the read
            // fails.
            const ssize_t got = pread(fd_, p, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            offset += static_cast<uint64_t>(got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }

private:
    int fd_;
    uint64_t size_;
};

// Copies raw bytes into a header struct, so T must be a plain ELF structure. Its multi-byte fields
// mean something only when the file has this build's class and byte order.
template <typename Image, typename T>
bool read_at(const Image& image, uint64_t offset, T& out) {
    return image.read(offset, &out, sizeof(T));
}

// offset + count * size inside the image, without overflow.
template <typename Image>
bool table_fits(const Image& image, uint64_t offset, uint64_t count, uint64_t size) {
    // Dividing the space that is left avoids a product that could overflow. With a 1000-byte
    // image, offset 900 and size 64, 100 / 64 gives 1: one entry fits, two do not. An offset right
    // at the end still passes for an empty table.
    if (offset > image.size()) return false;
    return size == 0 || count <= (image.size() - offset) / size;
}

// The whole program header table is bounded before the loop, so the offsets computed in it cannot
// overflow. An entry size other than this build's Phdr is refused, because the loop steps by
// sizeof(Phdr).
template <typename Image>
bool has_load_segment(const Image& image, const Ehdr& eh) {
    if (eh.e_phentsize != sizeof(Phdr) || !table_fits(image, eh.e_phoff, eh.e_phnum, sizeof(Phdr))) return false;
    for (uint64_t i = 0; i < eh.e_phnum; ++i) {
        Phdr ph{};
        if (!read_at(image, eh.e_phoff + i * sizeof(Phdr), ph)) return false;
        if (ph.p_type == PT_LOAD) return true;
    }
    return false;
}

// Symbols are read in batches to save one pread per symbol while keeping the buffer small. A table
// of 300 symbols takes three reads, of 128, 128 and 44.
constexpr size_t kSymbolsPerRead = 128;

// Walks one dynamic symbol table and compares names through the string table its sh_link points
// to. A damaged table gives false just like a missing symbol, so the caller reports both as
// NO_ENTRY_POINT.
template <typename Image>
bool dynsym_defines(const Image& image, const Ehdr& eh, const Shdr& symtab, std::string_view name) {
    Shdr strtab{};
    if (symtab.sh_link >= eh.e_shnum || !read_at(image, eh.e_shoff + uint64_t{symtab.sh_link} * sizeof(Shdr), strtab))
        return false;
    if (strtab.sh_type != SHT_STRTAB || !table_fits(image, strtab.sh_offset, strtab.sh_size, 1)) return false;
    if (symtab.sh_entsize != sizeof(Sym) || !table_fits(image, symtab.sh_offset, symtab.sh_size, 1)) return false;
    const uint64_t count = symtab.sh_size / sizeof(Sym);
    std::array<Sym, kSymbolsPerRead> syms{};
    std::array<char, 64> text{};
    // A name must fit the text buffer together with its terminator, so names longer than 63
    // characters are never found.
    if (name.size() + 1 > text.size()) return false;
    for (uint64_t first = 0; first < count; first += kSymbolsPerRead) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kSymbolsPerRead, count - first));
        if (!image.read(symtab.sh_offset + first * sizeof(Sym), syms.data(), n * sizeof(Sym))) return false;
        for (size_t i = 0; i < n; ++i) {
            const Sym& s = syms[i];
            // The ELF64 macros serve 32-bit symbols too: both classes pack binding, type and
            // visibility into these bytes in the same way.
            const unsigned bind = ELF64_ST_BIND(s.st_info);
            // Only a definition counts: a library that merely calls the entry point has none.
            if (s.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(s.st_info) != STT_FUNC ||
                (bind != STB_GLOBAL && bind != STB_WEAK) || ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT)
                continue;
            // The name and its terminator must both lie inside the string table. For the 12
            // characters of call_iotmain in a 100-byte table, st_name 87 leaves 13 bytes and is
            // read; 88 leaves 12 and is skipped.
            if (s.st_name >= strtab.sh_size || strtab.sh_size - s.st_name <= name.size()) continue;
            if (!image.read(strtab.sh_offset + s.st_name, text.data(), name.size() + 1)) return false;
            // The terminator is part of the match, so a longer symbol that only begins with the
            // wanted name does not count.
            if (memcmp(text.data(), name.data(), name.size()) == 0 && text[name.size()] == '\0') return true;
        }
    }
    return false;
}

// Runs from the cheapest test to the symbol search and returns the first reason found. `facts` may
// be null; otherwise it is filled along the way, so after a refusal it holds only what had been
// read by then.
template <typename Image>
LibraryRefusal library_refusal(const Image& image, std::string_view symbol, LibraryCheck* facts) {
    Ehdr eh{};
    // A file shorter than one ELF header fails the read and counts as NOT_ELF, as an empty file
    // does.
    if (!read_at(image, 0, eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return LibraryRefusal::NOT_ELF;
    if (facts) {
        facts->elf_class = eh.e_ident[EI_CLASS] == ELFCLASS64 ? 64 : eh.e_ident[EI_CLASS] == ELFCLASS32 ? 32 : 0;
        facts->little_endian = eh.e_ident[EI_DATA] == ELFDATA2LSB;
    }
    // Class and byte order must be settled before any field behind e_ident is used. The type,
    // machine and table offsets would otherwise be read with the wrong width or byte order.
    if (eh.e_ident[EI_CLASS] != kClass) return LibraryRefusal::WRONG_CLASS;
    if (eh.e_ident[EI_DATA] != kData || eh.e_ident[EI_VERSION] != EV_CURRENT) return LibraryRefusal::WRONG_BYTE_ORDER;
    if (facts) {
        facts->type = eh.e_type;
        facts->machine = eh.e_machine;
    }
    if (eh.e_type != ET_DYN) return LibraryRefusal::NOT_SHARED_OBJECT;
    if (eh.e_machine != kMachine) return LibraryRefusal::WRONG_MACHINE;
    if (!has_load_segment(image, eh)) return LibraryRefusal::NO_LOAD_SEGMENT;
    if (eh.e_shentsize != sizeof(Shdr) || !table_fits(image, eh.e_shoff, eh.e_shnum, sizeof(Shdr)))
        return LibraryRefusal::BAD_SECTIONS;
    for (uint64_t i = 0; i < eh.e_shnum; ++i) {
        Shdr sh{};
        if (!read_at(image, eh.e_shoff + i * sizeof(Shdr), sh)) return LibraryRefusal::BAD_SECTIONS;
        // A dynamic symbol table without the function does not end the search; later sections are
        // still tried. A file with no sections at all falls through to NO_ENTRY_POINT.
        if (sh.sh_type == SHT_DYNSYM && dynsym_defines(image, eh, sh, symbol)) return LibraryRefusal::NONE;
    }
    return LibraryRefusal::NO_ENTRY_POINT;
}

template <typename Image>
bool exports_function(const Image& image, std::string_view symbol) {
    return library_refusal(image, symbol, nullptr) == LibraryRefusal::NONE;
}

// The file's data and its name in the folder on the medium, before anything names the file: a
// power loss must not leave the setting naming a library whose bytes never reached flash.
bool sync_file_and_folder(const std::string& path) {
    {
        UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.get() < 0 || fsync(file.get()) != 0) return false;
    }
    // Finds the folder to sync: "/iot/lib/libVelora.so" gives "/iot/lib", "/x.so" gives "/", and a
    // bare name gives the current folder.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    return dir.get() >= 0 && fsync(dir.get()) == 0;
}

constexpr unsigned kRestartDelayS = 5;  // the answer leaves on the bike bus first

// ---- the upgrade buffer ---------------------------------------------------------------------

struct Upgrade {
    // `received` is both the count of stored bytes and the place for the next block, and it never
    // exceeds kUpgradeBufSize. `total` is the length the sender claims, with the CRC included.
    uint32_t received = 0;
    uint32_t total = 0;
    std::array<uint8_t, kUpgradeBufSize> data{};
};
// Only the bike-bus handler thread uses it, one message at a time.
Upgrade& upgrade() {
    // Allocated on first use and never freed, so the large buffer stays off the stack and no
    // destructor runs at exit.
    static Upgrade* u = new Upgrade;
    return *u;
}

int send_on_line(int line, const uint8_t* frame, int len) {
    switch (line) {
        case 0: return dev_send_to_ECU(frame, len);
        case 1: return dev_send_to_GD32(frame, len);
        case 2: return dev_send_to_bluetooth(frame, len);
        default: return 0;
    }
}

void answer(int line, const BusFrameView& req, UpgradeResult result) {
    // The payload is the result code followed by a zero byte. The send result is not looked at, so
    // an answer that fails to go out is not repeated.
    const std::array<uint8_t, 2> data{static_cast<uint8_t>(result), 0};
    std::array<uint8_t, kFrameOverhead + 2> frame{};
    const size_t n = build_bus_frame(req.src, req.dst, req.id, data, frame);
    send_on_line(line, frame.data(), static_cast<int>(n));
}

// Refused blocks are answered so the sender stops instead of waiting for the next 2048 bytes.
std::optional<UpgradeResult> write_block(std::span<const uint8_t> d) {
    Upgrade& u = upgrade();
    constexpr size_t kHead = 7;  // command, total length, block length
    if (d.size() < kHead) {
        mlog(LOG_ERROR, "## firmware block too short: %zu \r\n", d.size());
        return UpgradeResult::REFUSED;
    }
    // Byte 0 is the command, bytes 1 to 4 hold the total and bytes 5 and 6 the block length, both
    // little-endian. A block of 128 bytes therefore needs at least 135 bytes of message data.
    const uint32_t total = get_le32(d, 1);
    const uint16_t n = get_le16(d, 5);
    if (n > d.size() - kHead) {
        mlog(LOG_ERROR, "## firmware block of %u bytes carries %zu \r\n", n, d.size() - kHead);
        return UpgradeResult::REFUSED;
    }
    // The bound is on the bytes actually stored, not only on the claimed total. Since `received`
    // never passes the buffer size, the subtraction cannot wrap. A refused block leaves buffer and
    // counters as they were.
    if (total > kUpgradeBufSize || n > kUpgradeBufSize - u.received) {
        mlog(LOG_ERROR, "## firmware larger than %zu bytes: total %u, block %u at %u \r\n", kUpgradeBufSize, total, n,
             u.received);
        return UpgradeResult::REFUSED;
    }
    // Blocks carry no offset and are appended as they arrive, so they must come in order and once
    // each. The total of the latest accepted block is the one CHECK uses.
    u.total = total;
    memcpy(u.data.data() + u.received, d.data() + kHead, n);
    u.received += n;
    printf("## firmware_info_len =%u \r\n", u.received);
    // Only a count that lands on a multiple of 2048 is answered. With 128-byte blocks the first 15
    // get no answer and the sixteenth gets ACCEPTED.
    if (u.received % kUpgradeAckStep == 0) return UpgradeResult::ACCEPTED;
    return std::nullopt;
}

bool write_file(const char* box_path, const uint8_t* data, size_t n) {
    UniqueFile f(fopen(platform::target_path(box_path).c_str(), "wb"));
    if (!f) {
        mlog(LOG_ERROR, "%d/%s cannot create %s\r\n", __LINE__, __func__, box_path);
        return false;
    }
    const bool written = fwrite(data, 1, n, f.get()) == n;
    // Closing comes first in the expression so that it happens even after a short write. Its
    // result counts because buffered data may fail to reach the file only then; release() prevents
    // a second close.
    return fclose(f.release()) == 0 && written;
}

UpgradeResult check_and_install() {
    Upgrade& u = upgrade();
    const uint32_t total = u.total;
    printf("## total_len =%u \r\n", total);
    UpgradeResult result = UpgradeResult::REFUSED;
    // The total must cover at least one image byte besides the CRC and must not reach beyond what
    // was received, or stale or zeroed buffer bytes would be checked.
    if (total <= kUpgradeCrcSize || total > u.received) {
        mlog(LOG_ERROR, "\r\n ## total_len %u does not fit the %u bytes received \r", total, u.received);
    } else {
        // The CRC is the last four bytes of the transfer. For a total of 1004, the image is bytes
        // 0 to 999 and the stored CRC starts at offset 1000; only the image goes into the file.
        const size_t image = total - kUpgradeCrcSize;
        const uint32_t stored = get_le32(u.data, image);
        const uint32_t crc = CRCCCITT8bit(u.data.data(), static_cast<uint32_t>(image), 0xFFFFFFFFu, 0);
        printf("## ReadCRC =%x \r\n", stored);
        printf("## FirmWareCRC =%x \r\n", crc);
        if (stored != crc) {
            printf("\r\n ## FirmWareCRC check failed \r");
        } else {
            printf("\r\n ## FirmWareCRC OK \r");
            const char* file = choose_library_file();
            printf("save_file -> %s\r\n", file);
            if (write_file(file, u.data.data(), image) && switch_library(file)) result = UpgradeResult::ACCEPTED;
        }
    }
    // Cleared after success and failure alike, so a second CHECK without new blocks is refused and
    // the next transfer starts at the front of the buffer.
    u.received = 0;
    return result;
}

}  // namespace

// ---- library files and switch -------------------------------------------------------------------

const char* choose_library_file() {
    std::array<char, kLibPathMaxRead + 1> setting{};
    const bool readable = get_so_libiot(setting.data(), static_cast<int>(setting.size())) == 1;
    if (!readable) printf("get_so_libiot()=0  \r");
    // The compared prefix includes ".so", so the libVeloraEx.so path does not match it. A setting
    // naming libVelora.so selects libVeloraEx.so; any other readable setting selects libVelora.so.
    // Without a setting, the type of the running library decides.
    const bool to_velora =
        readable ? !setting_names_velora(setting.data()) : get_lib_load_velora_name_type() == LIB_VELORA_EX;
    printf(to_velora ? "savefile is libVelora.so \r" : "savefile is libVeloraEx.so \r");
    return to_velora ? kLibVelora : kLibVeloraEx;
}

bool elf_exports_function(std::span<const uint8_t> image, std::string_view symbol) {
    return exports_function(MemoryImage(image), symbol);
}

uint16_t library_machine() { return kMachine; }

const char* library_refusal_text(LibraryRefusal r) {
    switch (r) {
        case LibraryRefusal::NONE: return "a loadable library";
        case LibraryRefusal::NO_FILE: return "no regular file";
        case LibraryRefusal::TOO_LARGE: return "larger than any library the box takes";
        case LibraryRefusal::NOT_ELF: return "not an ELF file";
        case LibraryRefusal::WRONG_CLASS: return "an ELF file of the other word size than this build";
        case LibraryRefusal::WRONG_BYTE_ORDER: return "an ELF file of another byte order or ELF version than this build";
        case LibraryRefusal::NOT_SHARED_OBJECT: return "an ELF file but no shared object (ET_DYN)";
        case LibraryRefusal::WRONG_MACHINE: return "a shared object for another machine than this build";
        case LibraryRefusal::NO_LOAD_SEGMENT: return "a shared object without a loadable segment";
        case LibraryRefusal::BAD_SECTIONS: return "a shared object whose section table lies outside the file";
        case LibraryRefusal::NO_ENTRY_POINT: return "a shared object that does not export the entry point";
    }
    return "";
}

LibraryCheck check_library_file(const std::string& path) {
    LibraryCheck out;
    // Not blocking: a FIFO in its place must not hold the check up; fstat refuses it next.
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.refusal = LibraryRefusal::NO_FILE;
        return out;
    }
    // Stored before the limit is tested, so that the log line for TOO_LARGE can show the real
    // size.
    out.size = static_cast<uint64_t>(st.st_size);
    if (out.size > kLibraryImageMax) {
        out.refusal = LibraryRefusal::TOO_LARGE;
        return out;
    }
    out.refusal = library_refusal(FileImage(fd.get(), out.size), kLibEntryPoint, &out);
    return out;
}

// Reduces the detailed result to 1 or 0 for callers that only need a yes or no. A null path gives
// 0 without a log line.
int check_library_image(const char* box_path) {
    if (!box_path) return 0;
    const LibraryCheck c = check_library_file(platform::target_path(box_path));
    switch (c.refusal) {
        case LibraryRefusal::NONE: return 1;
        case LibraryRefusal::NO_FILE:
            mlog(LOG_ERROR, "%d/%s %s: no library file\r\n", __LINE__, __func__, box_path);
            return 0;
        case LibraryRefusal::TOO_LARGE:
            mlog(LOG_ERROR, "%d/%s %s: %lld bytes, more than a library of %zu bytes\r\n", __LINE__, __func__, box_path,
                 static_cast<long long>(c.size), kLibraryImageMax);
            return 0;
        default:
            mlog(LOG_ERROR, "%d/%s %s is no loadable library with %s\r\n", __LINE__, __func__, box_path, kLibEntryPoint);
            return 0;
    }
}

namespace {

// Checks, syncs and names the library; `drop_refused` deletes a file that fails the check (a new
// library never goes to the running one's file, see choose_library_file).
int name_library(const char* box_path, bool drop_refused) {
    if (!check_library_image(box_path)) {
        if (drop_refused && remove(platform::target_path(box_path).c_str()) == 0)
            mlog(LOG_ERROR, "%d/%s refused %s deleted\r\n", __LINE__, __func__, box_path);
        return 0;
    }
    // The sync has to finish before the trial and the setting refer to the file. If it fails, the
    // file stays in place and the setting keeps its old value.
    if (!sync_file_and_folder(platform::target_path(box_path))) {
        mlog(LOG_ERROR, "%d/%s %s cannot be synced\r\n", __LINE__, __func__, box_path);
        return 0;
    }
    // On trial first: a cut after it leaves the old setting, which the trial state does not match.
    if (!begin_library_trial(box_path)) return 0;
    // Changing the setting is the last step, so a failure in any earlier one leaves the launcher
    // with the library it had.
    return set_so_libiot(box_path);
}

}  // namespace

int switch_library(const char* box_path) { return name_library(box_path, true); }

// ---- the bike-bus transfer ----------------------------------------------------------------------

void handle_opencpu_upgrade_task(int reply_line, const void* frame, int len) {
    // Messages that are null, empty, unparsable or without data are dropped without an answer,
    // because there is no command to reply to.
    if (!frame || len <= 0) return;
    const auto req = parse_bus_frame({static_cast<const uint8_t*>(frame), static_cast<size_t>(len)});
    if (!req || req->data.empty()) return;
    Upgrade& u = upgrade();
    std::optional<UpgradeResult> result;
    switch (static_cast<UpgradeCommand>(req->data[0])) {
        case UpgradeCommand::START:
            // Resets the counters so that leftovers of a broken-off transfer cannot mix with the
            // new one. The mode change comes before the STARTED answer goes out.
            u.received = 0;
            u.total = 0;
            u.data.fill(0);
            set_communication_mode(CommunicationMode::UPDATE);
            result = UpgradeResult::STARTED;
            break;
        case UpgradeCommand::WRITE:
            result = write_block(req->data);
            break;
        case UpgradeCommand::CHECK:
            result = check_and_install();
            break;
        case UpgradeCommand::RESTART:
            // The request is set before the restart is ordered, because rk820_recovery_handle_task
            // looks for it after the next start. The delayed restart leaves time for the answer
            // sent below.
            set_systerm_backup(1);
            printf("ready to restart \r");
            reboot_system_when_safe("self-upgrade", kRestartDelayS);
            result = UpgradeResult::RESTARTING;
            break;
        default:
            break;
    }
    // Stays empty for unknown commands and for stored blocks between two acknowledge steps; the
    // sender then gets no reply.
    if (result) answer(reply_line, *req, *result);
}

int handle_update_opencpu_task() {
    const char* file = choose_library_file();
    printf("save_file -> %s\r\n", file);
    // A switch to a file the launcher cannot load would leave the box without its service. The file
    // was placed by someone else: a refused one stays for them to look at.
    if (!name_library(file, false)) return 0;
    // Reached only once the setting names the new file; the restart then lets the launcher load
    // it.
    reboot_system_when_safe("self-upgrade", kRestartDelayS);
    return 1;
}

upgrade_state_t get_upgrade_state() { return {upgrade().received, upgrade().total}; }

// ---- backup after an upgrade ----------------------------------------------------------------------

namespace {

constexpr unsigned kRecoveryDelayS = 10;
constexpr const char* kSystemMarker = "/sdcard/iot/bin/velora";
constexpr const char* kFsImage = "/run/fs.ubifs";

void run(const char* command) { execute_cmd_ignore_output(command); }

// Gives 0 for a file that cannot be examined as well as for an empty one.
long file_size(const char* box_path) {
    struct stat st {};
    return stat(platform::target_path(box_path).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

}  // namespace

// Remounts the system partition and rebuilds its backup through shell commands. The steps depend
// on each other's results, so their order must be kept.
int ota_opencpu_recovery_handle() {
    run("rm -rf /iot/log/*");
    run("umount /sdcard/");
    run("mount -t ubifs /dev/ubi0_0 /sdcard");
    // The commands before this report nothing back, so a file expected on the partition shows
    // whether the mount worked. Returning here keeps an unmounted, empty folder from being taken
    // as the source of the backup.
    if (!check_file_exist(kSystemMarker)) {
        mlog(LOG_ERROR, "%d/%s recover remount fs failed.\r\n", __LINE__, __func__);
        return 0;
    }
    run("rm -rf /run/fs.ubifs");
    run("mkfs.ubifs -r /sdcard/ -o /run/fs.ubifs -m 2048 -e 126976 -c 2146 -F");
    printf(" fsfile_size=%ld\r\n", file_size(kFsImage));
    run("rm -rf /run/fs.ubifs");
    run("ubiformat /dev/mtd16 -f /run/runsysfs.ubi");
    run("rm -rf /run/runsysfs.ubi");
    run("umount /sdcard/");
    mlog(LOG_DEBUG, "%d/%s recover sys_bak success.\r\n", __LINE__, __func__);
    // The caller compares with exactly 2; any other value is logged as a failed backup.
    return 2;
}

// Waits, looks for a pending request, and then lets the trial outcome decide. The request is
// checked before wait_library_committed, so a normal start without an upgrade ends here early.
void rk820_recovery_handle_task() {
    platform::clock::sleep_s(kRecoveryDelayS);
    if (get_systerm_backup() != 1) return;
    // Only a proven image is saved; one given up (or the one gone back to) clears the request.
    switch (wait_library_committed()) {
        case BackupGate::SAVE: break;
        case BackupGate::DROP:
            mlog(LOG_DEBUG, "\r\n OPENCPU: backup skipped: the new library did not commit. \r");
            set_systerm_backup(0);
            return;
        // The request stays set on this path, unlike the others, so the library that was switched
        // to still finds it.
        case BackupGate::NOT_MINE: return;  // the switched-to library backs up once it has committed
    }
    if (ota_opencpu_recovery_handle() == 2)
        mlog(LOG_DEBUG, "\r\n OPENCPU: backup_system_success. \r");
    else
        mlog(LOG_DEBUG, "\r\n OPENCPU: backup_system_failed. \r");
    // Cleared whether the backup worked or not, so one request leads to one attempt and not to a
    // new one at every start.
    set_systerm_backup(0);
}
