// Self-upgrade of the service library: the block transfer over the bike bus, the library switch,
// the check that a new library can be loaded, and the one-shot system backup after an upgrade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr const char* kLibVelora = "/iot/lib/libVelora.so";
inline constexpr const char* kLibVeloraEx = "/iot/lib/libVeloraEx.so";
inline constexpr size_t kLibPrefixLen = 21;  // strlen(kLibVelora): how much of the setting is compared
inline constexpr const char* kLibEntryPoint = "call_iotmain";

// The largest library file taken. The box's release image is a fraction of it; host builds carry
// full debug information and sanitizer code, several times the size.
#if VELORA_BOARD_BOX
inline constexpr size_t kLibraryImageMax = size_t{8} << 20;
#else
inline constexpr size_t kLibraryImageMax = size_t{64} << 20;
#endif

inline constexpr size_t kUpgradeBufSize = 1048576;
inline constexpr size_t kUpgradeCrcSize = 4;
inline constexpr uint32_t kUpgradeAckStep = 2048;  // a write is answered when this many more bytes are in

// Commands of the boot message (id 0x0007) addressed to the box, and their answers.
enum class UpgradeCommand : uint8_t { START = 0x20, WRITE = 0x08, CHECK = 0x10, RESTART = 0x40 };
enum class UpgradeResult : uint8_t { STARTED = 0, RESTARTING = 1, ACCEPTED = 2, REFUSED = 8 };

// Which file a new library goes to: the one the setting does not name. Without a readable
// setting the launcher loads libVelora.so, so the new library goes beside it (libVeloraEx.so),
// unless this process runs from libVeloraEx.so. The running library is never overwritten.
const char* choose_library_file();

// Whether `image` is a shared object this machine can load (ELF class, byte order and machine of
// this build, ET_DYN, a loadable segment) that defines and exports the function `symbol` in its
// dynamic symbol table. Pure: the bytes are only read, never run.
bool elf_exports_function(std::span<const uint8_t> image, std::string_view symbol);

// Why a file is no library the box takes, and what the check read of it on the way.
enum class LibraryRefusal : uint8_t {
    NONE,
    NO_FILE,
    TOO_LARGE,          // above kLibraryImageMax
    NOT_ELF,
    WRONG_CLASS,        // 32 / 64 bit against this build
    WRONG_BYTE_ORDER,   // or another ELF version
    NOT_SHARED_OBJECT,
    WRONG_MACHINE,
    NO_LOAD_SEGMENT,
    BAD_SECTIONS,
    NO_ENTRY_POINT,     // kLibEntryPoint not defined and exported
};
struct LibraryCheck {
    LibraryRefusal refusal = LibraryRefusal::NONE;
    uint64_t size = 0;
    unsigned elf_class = 0;  // 32 or 64, 0 when not read
    bool little_endian = false;
    uint16_t type = 0;       // e_type, when the class and byte order are this build's
    uint16_t machine = 0;    // e_machine, likewise
};
// The check of elf_exports_function for kLibEntryPoint on the file at the host path `path`, read
// piece by piece (never whole), no larger than kLibraryImageMax.
LibraryCheck check_library_file(const std::string& path);
const char* library_refusal_text(LibraryRefusal r);
uint16_t library_machine();  // e_machine of this build
// The same for the file at a box path; 1 / 0 with the reason logged.
int check_library_image(const char* box_path);
// Checks the library file and, when it is loadable, syncs it and its folder to the medium and then
// names it in the library-path setting; 1 / 0. A refused file is deleted.
int switch_library(const char* box_path);

// One boot message from the bike bus (or the factory line 0, the BLE line 2) for the box.
void handle_opencpu_upgrade_task(int reply_line, const void* frame, int len);
// The bike-bus update command for target 6: switch to the other library file and restart; 1, or
// 0 (nothing switched) when that file is not a loadable library.
int handle_update_opencpu_task();

// Started once at start-up: after an installed upgrade, back the system partition up once.
void rk820_recovery_handle_task();
int ota_opencpu_recovery_handle();  // 2 backed up, 0 system partition not mounted

// Test view of the upgrade buffer.
struct upgrade_state_t {
    uint32_t received;
    uint32_t total;
};
upgrade_state_t get_upgrade_state();
