#include "update/zirko_opencpu.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/communication_mode.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "serial/bus_frame.h"
#include "service/velora_main.h"
#include "service/iot_common.h"
#include "support/nuvix_common.h"
#include "update/hex_image.h"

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
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
constexpr size_t kLibraryReadMax = 512u << 20;

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);
using Sym = ElfW(Sym);

template <typename T>
bool read_at(std::span<const uint8_t> image, uint64_t offset, T& out) {
    if (offset > image.size() || image.size() - offset < sizeof(T)) return false;
    memcpy(&out, image.data() + offset, sizeof(T));
    return true;
}

// offset + count * size inside the image, without overflow.
bool table_fits(std::span<const uint8_t> image, uint64_t offset, uint64_t count, uint64_t size) {
    if (offset > image.size()) return false;
    return size == 0 || count <= (image.size() - offset) / size;
}

bool has_load_segment(std::span<const uint8_t> image, const Ehdr& eh) {
    if (eh.e_phentsize != sizeof(Phdr) || !table_fits(image, eh.e_phoff, eh.e_phnum, sizeof(Phdr))) return false;
    for (uint64_t i = 0; i < eh.e_phnum; ++i) {
        Phdr ph{};
        if (!read_at(image, eh.e_phoff + i * sizeof(Phdr), ph)) return false;
        if (ph.p_type == PT_LOAD) return true;
    }
    return false;
}

bool dynsym_defines(std::span<const uint8_t> image, const Ehdr& eh, const Shdr& symtab, std::string_view name) {
    Shdr strtab{};
    if (symtab.sh_link >= eh.e_shnum || !read_at(image, eh.e_shoff + uint64_t{symtab.sh_link} * sizeof(Shdr), strtab))
        return false;
    if (strtab.sh_type != SHT_STRTAB || !table_fits(image, strtab.sh_offset, strtab.sh_size, 1)) return false;
    if (symtab.sh_entsize != sizeof(Sym) || !table_fits(image, symtab.sh_offset, symtab.sh_size, 1)) return false;
    const uint64_t count = symtab.sh_size / sizeof(Sym);
    const auto* strings = reinterpret_cast<const char*>(image.data() + strtab.sh_offset);
    for (uint64_t i = 0; i < count; ++i) {
        Sym s{};
        if (!read_at(image, symtab.sh_offset + i * sizeof(Sym), s)) return false;
        if (s.st_name >= strtab.sh_size) continue;
        const size_t room = strtab.sh_size - s.st_name;
        if (room <= name.size() || memcmp(strings + s.st_name, name.data(), name.size()) != 0 ||
            strings[s.st_name + name.size()] != '\0')
            continue;
        const unsigned bind = ELF64_ST_BIND(s.st_info);
        if (s.st_shndx != SHN_UNDEF && ELF64_ST_TYPE(s.st_info) == STT_FUNC && (bind == STB_GLOBAL || bind == STB_WEAK) &&
            ELF64_ST_VISIBILITY(s.st_other) == STV_DEFAULT)
            return true;
    }
    return false;
}

// ---- the upgrade buffer ---------------------------------------------------------------------

struct Upgrade {
    uint32_t received = 0;
    uint32_t total = 0;
    std::array<uint8_t, kUpgradeBufSize> data{};
};
// Only the bike-bus handler thread uses it, one message at a time.
Upgrade& upgrade() {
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
    const uint32_t total = get_le32(d, 1);
    const uint16_t n = get_le16(d, 5);
    if (n > d.size() - kHead) {
        mlog(LOG_ERROR, "## firmware block of %u bytes carries %zu \r\n", n, d.size() - kHead);
        return UpgradeResult::REFUSED;
    }
    if (total > kUpgradeBufSize || n > kUpgradeBufSize - u.received) {
        mlog(LOG_ERROR, "## firmware larger than %zu bytes: total %u, block %u at %u \r\n", kUpgradeBufSize, total, n,
             u.received);
        return UpgradeResult::REFUSED;
    }
    u.total = total;
    memcpy(u.data.data() + u.received, d.data() + kHead, n);
    u.received += n;
    printf("## firmware_info_len =%u \r\n", u.received);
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
    return fclose(f.release()) == 0 && written;
}

UpgradeResult check_and_install() {
    Upgrade& u = upgrade();
    const uint32_t total = u.total;
    printf("## total_len =%u \r\n", total);
    UpgradeResult result = UpgradeResult::REFUSED;
    if (total <= kUpgradeCrcSize || total > u.received) {
        mlog(LOG_ERROR, "\r\n ## total_len %u does not fit the %u bytes received \r", total, u.received);
    } else {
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
    u.received = 0;
    return result;
}

}  // namespace

// ---- library files and switch -------------------------------------------------------------------

const char* choose_library_file() {
    std::array<char, kLibPathMaxRead + 1> setting{};
    const bool readable = get_so_libiot(setting.data(), static_cast<int>(setting.size())) == 1;
    if (!readable) printf("get_so_libiot()=0  \r");
    const bool to_velora =
        readable ? !setting_names_velora(setting.data()) : get_lib_load_velora_name_type() == LIB_VELORA_EX;
    printf(to_velora ? "savefile is libVelora.so \r" : "savefile is libVeloraEx.so \r");
    return to_velora ? kLibVelora : kLibVeloraEx;
}

bool elf_exports_function(std::span<const uint8_t> image, std::string_view symbol) {
    Ehdr eh{};
    if (!read_at(image, 0, eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return false;
    if (eh.e_ident[EI_CLASS] != kClass || eh.e_ident[EI_DATA] != kData || eh.e_ident[EI_VERSION] != EV_CURRENT)
        return false;
    if (eh.e_type != ET_DYN || eh.e_machine != kMachine || !has_load_segment(image, eh)) return false;
    if (eh.e_shentsize != sizeof(Shdr) || !table_fits(image, eh.e_shoff, eh.e_shnum, sizeof(Shdr))) return false;
    for (uint64_t i = 0; i < eh.e_shnum; ++i) {
        Shdr sh{};
        if (!read_at(image, eh.e_shoff + i * sizeof(Shdr), sh)) return false;
        if (sh.sh_type == SHT_DYNSYM && dynsym_defines(image, eh, sh, symbol)) return true;
    }
    return false;
}

int check_library_image(const char* box_path) {
    if (!box_path) return 0;
    const std::string path = platform::target_path(box_path);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kLibraryReadMax) {
        mlog(LOG_ERROR, "%d/%s %s: no library file\r\n", __LINE__, __func__, box_path);
        return 0;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    UniqueFile f(fopen(path.c_str(), "rb"));
    if (!f || fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
        mlog(LOG_ERROR, "%d/%s %s: cannot read\r\n", __LINE__, __func__, box_path);
        return 0;
    }
    if (!elf_exports_function(bytes, kLibEntryPoint)) {
        mlog(LOG_ERROR, "%d/%s %s is no loadable library with %s\r\n", __LINE__, __func__, box_path, kLibEntryPoint);
        return 0;
    }
    return 1;
}

int switch_library(const char* box_path) {
    if (!check_library_image(box_path)) return 0;
    return set_so_libiot(box_path);
}

// ---- the bike-bus transfer ----------------------------------------------------------------------

void handle_opencpu_upgrade_task(int reply_line, const void* frame, int len) {
    if (!frame || len <= 0) return;
    const auto req = parse_bus_frame({static_cast<const uint8_t*>(frame), static_cast<size_t>(len)});
    if (!req || req->data.empty()) return;
    Upgrade& u = upgrade();
    std::optional<UpgradeResult> result;
    switch (static_cast<UpgradeCommand>(req->data[0])) {
        case UpgradeCommand::START:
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
            set_systerm_backup(1);
            printf("ready to restart \r");
            reboot_system();
            result = UpgradeResult::RESTARTING;
            break;
        default:
            break;
    }
    if (result) answer(reply_line, *req, *result);
}

int handle_update_opencpu_task() {
    const char* file = choose_library_file();
    printf("save_file -> %s\r\n", file);
    // A switch to a file the launcher cannot load would leave the box without its service.
    if (!switch_library(file)) return 0;
    reboot_system();
    return 1;
}

upgrade_state_t get_upgrade_state() { return {upgrade().received, upgrade().total}; }

// ---- backup after an upgrade ----------------------------------------------------------------------

namespace {

constexpr unsigned kRecoveryDelayS = 10;
constexpr const char* kSystemMarker = "/sdcard/iot/bin/velora";
constexpr const char* kFsImage = "/run/fs.ubifs";

void run(const char* command) { execute_cmd_ignore_output(command); }

long file_size(const char* box_path) {
    struct stat st {};
    return stat(platform::target_path(box_path).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

}  // namespace

int ota_opencpu_recovery_handle() {
    run("rm -rf /iot/log/*");
    run("umount /sdcard/");
    run("mount -t ubifs /dev/ubi0_0 /sdcard");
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
    return 2;
}

void rk820_recovery_handle_task() {
    platform::clock::sleep_s(kRecoveryDelayS);
    if (get_systerm_backup() != 1) return;
    if (ota_opencpu_recovery_handle() == 2)
        mlog(LOG_DEBUG, "\r\n OPENCPU: backup_system_success. \r");
    else
        mlog(LOG_DEBUG, "\r\n OPENCPU: backup_system_failed. \r");
    set_systerm_backup(0);
}
