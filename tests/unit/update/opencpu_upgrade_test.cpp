// Self-upgrade of the service library: the file choice, the check that a file is a loadable
// library, the bike-bus block transfer with its CRC trailer and 1 MiB buffer, the library switch
// and the backup after an upgrade.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bikebus/usart_lock_handle.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "serial/bus_frame.h"
#include "service/iot_common.h"
#include "update/hex_image.h"
#include "update/image_bounds.h"
#include "update/zirko_opencpu.h"

using namespace velora_test;

namespace {

using Bytes = std::vector<uint8_t>;

// A loadable library that exports the entry point; the refused images below are mostly made from
// it by changing a byte or two.
constexpr const char* kEntryOnly = VELORA_TEST_IMAGE_DIR "/libVelora-entry_only.so";
// Refers to the entry point without defining it, so the name is in its symbol table but is no
// export.
constexpr const char* kEntryCaller = VELORA_TEST_IMAGE_DIR "/libVelora-entry_caller.so";
constexpr const char* kService = VELORA_BINARY_DIR "/libVelora.so";
constexpr NodeAddress kSender = NodeAddress::UPDATER;
// Sixteen of these blocks make up the 2048 bytes after which an answer is due.
constexpr size_t kBlock = 128;

// Guards sent, which capture fills and the fixture empties and reads.
std::mutex sent_mutex;
std::vector<Bytes> sent;
// Stands in for the serial line. The bytes are copied, as the caller's buffer need not outlive the
// call, and returning n reports the whole frame as sent.
int capture(const void* d, int n) {
    std::lock_guard g(sent_mutex);
    sent.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    return n;
}
// Value-initialised, so the members not set here are zero. It has static storage because
// dev_opencpu_register is given its address.
const iot_dev_t kTable = [] {
    iot_dev_t t{};
    t.send_to_GD32 = capture;
    return t;
}();

Bytes file_bytes(const std::string& path) {
    const std::string s = read_file(path);
    return Bytes(s.begin(), s.end());
}

// The buffer is sized for the worst case first and then cut to the length build_bus_frame returns;
// the frame is built before the resize takes effect.
Bytes boot_frame(const Bytes& data) {
    Bytes f(kFrameOverhead + data.size());
    f.resize(build_bus_frame(NodeAddress::BOX, kSender, MsgId::BOOT_MESSAGE, data, f));
    return f;
}

// CRC-32/MPEG-2 starts from all ones, hence the third argument.
uint32_t crc_of(const Bytes& b) { return CRCCCITT8bit(b.data(), static_cast<uint32_t>(b.size()), 0xFFFFFFFFu, 0); }

// The image as sent: the bytes and their CRC-32/MPEG-2, little-endian.
Bytes with_trailer(Bytes image, std::optional<uint32_t> crc = std::nullopt) {
    // Taken before the first trailer byte is appended, so the CRC covers the image alone. A given
    // crc replaces it, which is how a mismatch is made.
    const uint32_t c = crc.value_or(crc_of(image));
    // Lowest byte first: 0x11223344 is appended as 44 33 22 11.
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(c >> (8 * i)));
    return image;
}

// Builds the data of a WRITE message: the command, the total in four bytes, the block length in
// two, both little-endian, then the block. A total of 5000 (0x1388) goes out as 88 13 00 00 and a
// block of 100 as 64 00. The optional declared length lets a test claim more bytes than it sends.
Bytes write_cmd(uint32_t total, const uint8_t* bytes, size_t n, std::optional<uint16_t> declared = std::nullopt) {
    Bytes d{static_cast<uint8_t>(UpgradeCommand::WRITE)};
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(total >> (8 * i)));
    // The length field has 16 bits, so n must stay below 65536; the largest block used here is
    // 238.
    const uint16_t len = declared.value_or(static_cast<uint16_t>(n));
    d.push_back(static_cast<uint8_t>(len & 0xFF));
    d.push_back(static_cast<uint8_t>(len >> 8));
    d.insert(d.end(), bytes, bytes + n);
    return d;
}

// Plays the updater at the other end of the bike bus: send() frames a command, hands it to the
// upgrade task and reads back what capture recorded, and start, transfer and check are built on
// it. A transfer runs in that order, since a START begins each one afresh.
class Opencpu : public ::testing::Test {
protected:
    void SetUp() override {
        box_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=h\n");
        ASSERT_EQ(init_iotconfig(), 1);
        // From here on the answers of the upgrade task reach capture.
        dev_opencpu_register(&kTable);
        std::lock_guard g(sent_mutex);
        sent.clear();
    }
    // Sends one boot message; the result bytes of the answers it got (none, or one).
    std::vector<int> send(const Bytes& data) {
        {
            // The inner scope gives the lock back before the task runs. The task answers through
            // capture, which takes the same mutex, and a std::mutex must not be locked twice by
            // one thread.
            std::lock_guard g(sent_mutex);
            sent.clear();
        }
        const Bytes f = boot_frame(data);
        handle_opencpu_upgrade_task(1, f.data(), static_cast<int>(f.size()));
        std::lock_guard g(sent_mutex);
        std::vector<int> results;
        for (const Bytes& a : sent) {
            const auto v = parse_bus_frame(a);
            // Bytes that are no valid bus frame count as no answer, so the caller sees an empty
            // result.
            if (!v) continue;
            EXPECT_EQ(v->dst, kSender);
            EXPECT_EQ(v->src, NodeAddress::BOX);
            EXPECT_EQ(v->id, MsgId::BOOT_MESSAGE);
            // Two bytes of data in a frame that adds ten of its own.
            EXPECT_EQ(a.size(), 12u);
            // Only the first data byte is the result.
            if (v->data.size() == 2) results.push_back(v->data[0]);
        }
        return results;
    }
    // -1 when there was not exactly one answer, which cannot be mistaken for a result byte.
    int start() {
        const auto r = send({static_cast<uint8_t>(UpgradeCommand::START)});
        return r.size() == 1 ? r[0] : -1;
    }
    // Sends `image` in blocks; how many answers came and the last one.
    std::pair<int, int> transfer(const Bytes& image, size_t block = kBlock) {
        int answers = 0, last = -1;
        for (size_t at = 0; at < image.size(); at += block) {
            // The last block carries what is left: 300 bytes go out as 128, 128 and 44.
            const size_t n = std::min(block, image.size() - at);
            // Each block repeats the total of the whole transfer, trailer included.
            for (int r : send(write_cmd(static_cast<uint32_t>(image.size()), image.data() + at, n))) {
                ++answers;
                last = r;
            }
        }
        return {answers, last};
    }
    // The tests expect 2 for an installed image and 8 for a refused one.
    int check() {
        const auto r = send({static_cast<uint8_t>(UpgradeCommand::CHECK)});
        return r.size() == 1 ? r[0] : -1;
    }
    std::string setting() {
        // Zeroed, so the text ends within the array. The returned string is a copy made before the
        // array goes.
        std::array<char, 80> s{};
        return get_so_libiot(s.data(), static_cast<int>(s.size())) ? s.data() : "<none>";
    }

    Sandbox box_;
};

// Replaces the first occurrence of `what` in `image` by `with` (same length).
Bytes patched(Bytes image, std::string_view what, std::string_view with) {
    // If the text is not found the image comes back unchanged; it would then pass as a good
    // library and the refusing test would fail, so a stale fixture is noticed.
    auto it = std::search(image.begin(), image.end(), what.begin(), what.end());
    if (it != image.end()) std::copy(with.begin(), with.end(), it);
    return image;
}

}  // namespace

TEST_F(Opencpu, TheNewLibraryGoesToTheFileTheSettingDoesNotName) {
    struct Case {
        const char* setting;  // nullptr: no file
        const char* chosen;
    };
    // Without a setting the launcher loads libVelora.so: that one is never written.
    const Case cases[] = {
        {nullptr, kLibVeloraEx},
        {"/iot/lib/libVelora.so", kLibVeloraEx},
        {"/iot/lib/libVelora.so\n", kLibVeloraEx},
        {"/iot/lib/libVeloraEx.so", kLibVelora},
        {"/iot/lib/other.so", kLibVelora},
        {"abc", kLibVeloraEx},  // shorter than a setting: unreadable
    };
    for (const Case& c : cases) {
        // Clears the previous case's setting, without which the case with no file would read an
        // old one. Removing a file that is not there is no error.
        std::filesystem::remove(box_.path(kLibPathFile));
        if (c.setting) box_.write(kLibPathFile, c.setting);
        // Compares the text of the names, not the pointers.
        EXPECT_STREQ(choose_library_file(), c.chosen) << (c.setting ? c.setting : "none");
    }
}

TEST_F(Opencpu, OnlyALoadableSharedObjectExportingTheEntryPointPasses) {
    const Bytes entry_only = file_bytes(kEntryOnly);
    const Bytes service = file_bytes(kService);
    // The cases below change bytes up to offset 19 and cut at 64 without checking the size, so a
    // missing or tiny fixture must stop the test here.
    ASSERT_GT(entry_only.size(), 64u);
    ASSERT_GT(service.size(), 64u);
    EXPECT_TRUE(elf_exports_function(service, kLibEntryPoint));
    EXPECT_TRUE(elf_exports_function(entry_only, kLibEntryPoint));

    // Takes the image by value, so the fixture's bytes stay intact for the next case.
    auto with_byte = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    struct Case {
        const char* name;
        Bytes image;
    };
    // Offsets into the ELF header: 4 is the class, 5 the byte order, 16 the type, 18 and 19 the
    // machine. The class is set to the one that does not fit this build: 1 (32-bit) where pointers
    // have 8 bytes, otherwise 2 (64-bit).
    const Case refused[] = {
        {"an executable without exported entry point", file_bytes("/proc/self/exe")},
        {"the symbol renamed", patched(entry_only, "call_iotmain", "call_iotmaim")},
        {"another machine", with_byte(with_byte(entry_only, 18, 0x28), 19, 0x00)},  // e_machine = ARM
        {"an executable type", with_byte(entry_only, 16, ET_EXEC)},
        {"the other class", with_byte(entry_only, 4, sizeof(void*) == 8 ? 1 : 2)},
        {"the other byte order", with_byte(entry_only, 5, 2)},
        {"cut to its header", Bytes(entry_only.begin(), entry_only.begin() + 64)},
        {"cut in half", Bytes(entry_only.begin(), entry_only.begin() + static_cast<long>(entry_only.size() / 2))},
        {"an HTML page", Bytes{'<', 'h', 't', 'm', 'l', '>'}},
        {"nothing", Bytes{}},
        {"a library that only calls the entry point", file_bytes(kEntryCaller)},
    };
    for (const Case& c : refused) EXPECT_FALSE(elf_exports_function(c.image, kLibEntryPoint)) << c.name;
    // The same good library fails for another name, so the answer depends on the symbol asked for.
    EXPECT_FALSE(elf_exports_function(entry_only, "no_such_function"));
    // Rules out that the caller library was refused above for being unreadable: its own function
    // is found, only the entry point is not.
    EXPECT_TRUE(elf_exports_function(file_bytes(kEntryCaller), "start_service")) << "the fixture is a library";

    // The file check reads the same answers piece by piece.
    auto on_disk = [&](const Bytes& image) {
        std::string text(image.begin(), image.end());
        box_.write(kLibVeloraEx, text);
        return check_library_image(kLibVeloraEx);
    };
    EXPECT_EQ(on_disk(service), 1);
    EXPECT_EQ(on_disk(entry_only), 1);
    for (const Case& c : refused) EXPECT_EQ(on_disk(c.image), 0) << c.name;
}

// The file check names why it refuses, and what it read: what `velora-cloud ota --check` says.
TEST_F(Opencpu, TheFileCheckNamesEachRefusal) {
    const Bytes entry_only = file_bytes(kEntryOnly);
    ASSERT_GT(entry_only.size(), 64u);
    auto with_byte = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    struct Case {
        const char* name;
        Bytes image;
        LibraryRefusal refusal;
    };
    // Each damaged header differs from the good one in a single field, so the refusal can only
    // come from that field. Cut to 64 bytes, the header still reads well, but the table of
    // segments it points to is gone.
    const Case cases[] = {
        {"the library", entry_only, LibraryRefusal::NONE},
        {"an HTML page", Bytes{'<', 'h', 't', 'm', 'l', '>'}, LibraryRefusal::NOT_ELF},
        {"the other class", with_byte(entry_only, 4, sizeof(void*) == 8 ? 1 : 2), LibraryRefusal::WRONG_CLASS},
        {"the other byte order", with_byte(entry_only, 5, 2), LibraryRefusal::WRONG_BYTE_ORDER},
        {"an executable type", with_byte(entry_only, 16, ET_EXEC), LibraryRefusal::NOT_SHARED_OBJECT},
        {"another machine", with_byte(with_byte(entry_only, 18, 0x28), 19, 0x00), LibraryRefusal::WRONG_MACHINE},
        {"cut to its header", Bytes(entry_only.begin(), entry_only.begin() + 64), LibraryRefusal::NO_LOAD_SEGMENT},
        {"the symbol renamed", patched(entry_only, "call_iotmain", "call_iotmaim"), LibraryRefusal::NO_ENTRY_POINT},
        {"a library that only calls the entry point", file_bytes(kEntryCaller), LibraryRefusal::NO_ENTRY_POINT},
    };
    for (const Case& c : cases) {
        box_.write(kLibVeloraEx, std::string(c.image.begin(), c.image.end()));
        // check_library_file takes the real path on the host, check_library_image the path as the
        // device names it.
        const LibraryCheck r = check_library_file(box_.path(kLibVeloraEx));
        EXPECT_EQ(r.refusal, c.refusal) << c.name << ": " << library_refusal_text(r.refusal);
        // The size is reported for a refused file too.
        EXPECT_EQ(r.size, c.image.size()) << c.name;
        // The short yes-or-no check has to agree with the detailed one in each case.
        EXPECT_EQ(check_library_image(kLibVeloraEx), c.refusal == LibraryRefusal::NONE ? 1 : 0) << c.name;
    }
    // The loop left a refused library behind, so the good one is put back before its fields are
    // read.
    box_.write(kLibVeloraEx, std::string(entry_only.begin(), entry_only.end()));
    const LibraryCheck good = check_library_file(box_.path(kLibVeloraEx));
    // Eight-byte pointers mean class 64, four-byte pointers class 32.
    EXPECT_EQ(good.elf_class, sizeof(void*) * 8);
    EXPECT_EQ(good.type, ET_DYN);
    EXPECT_EQ(good.machine, library_machine());
    EXPECT_EQ(check_library_file(box_.path("/iot/lib/none.so")).refusal, LibraryRefusal::NO_FILE);
}

TEST_F(Opencpu, ALibraryFileLargerThanTheBoundIsRefusedUnread) {
    // A loadable library padded (sparse, no disk used) to one byte beyond the bound, and to the bound.
    struct Case {
        uint64_t size;
        int accepted;
    };
    // The bound itself is still allowed, one byte more is not; 400 MiB stands for a file far
    // beyond it.
    for (const Case c : {Case{kLibraryImageMax + 1, 0}, Case{kLibraryImageMax, 1}, Case{400ull << 20, 0}}) {
        // Overwriting is needed from the second round on, as the file is there already, and it
        // also undoes the previous padding.
        std::filesystem::copy_file(kEntryOnly, box_.path(kLibVeloraEx), std::filesystem::copy_options::overwrite_existing);
        // Growing a file this way appends zeros, which leave the ELF part at the front untouched.
        std::filesystem::resize_file(box_.path(kLibVeloraEx), c.size);
        EXPECT_EQ(check_library_image(kLibVeloraEx), c.accepted) << c.size;
    }
}

TEST_F(Opencpu, ARefusedLibraryIsDeleted) {
    struct Case {
        const char* name;
        std::string content;  // written to libVeloraEx.so
        bool padded;          // to beyond the bound
    };
    // One file that is no ELF at all, one sound library without the entry point, and one good
    // library that fails on size alone.
    const Case cases[] = {
        {"an HTML page", "<html>404</html>", false},
        {"a library that only calls the entry point", read_file(kEntryCaller), false},
        {"a library beyond the bound", read_file(kEntryOnly), true},
    };
    box_.write(kLibPathFile, kLibVelora);
    for (const Case& c : cases) {
        box_.write(kLibVeloraEx, c.content);
        if (c.padded) std::filesystem::resize_file(box_.path(kLibVeloraEx), kLibraryImageMax + 1);
        EXPECT_EQ(switch_library(kLibVeloraEx), 0) << c.name;
        // switch_library removes what it refuses, unlike handle_update_opencpu_task, which leaves
        // the file in place.
        EXPECT_FALSE(box_.exists(kLibVeloraEx)) << c.name;
        EXPECT_EQ(setting(), kLibVelora) << c.name;
    }
}

namespace {

// Traces a trivial command, because an installed strace can still be denied ptrace, as in many
// containers.
bool strace_works() { return system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0; }

}  // namespace

// A power loss right after the setting is switched must find the library's bytes and its name in
// the folder on the medium: the file and its folder are synced before the setting is replaced.
TEST_F(Opencpu, TheLibraryAndItsFolderAreSyncedBeforeTheSettingNamesIt) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace is not allowed)";
    box_.write(kLibPathFile, kLibVelora);
    std::filesystem::copy_file(kEntryOnly, box_.path(kLibVeloraEx));
    const std::string trace = box_.path("/trace.txt");
    // The leak check of AddressSanitizer does not work under ptrace and would fail the run, so it
    // is turned off. With -f the child's threads and processes are followed; with -y each
    // descriptor is printed with its path, which the matching below relies on.
    const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -qq -f -y -o " + trace +
                            " -e trace=fsync,fdatasync,rename,renameat,renameat2 " VELORA_SETTINGS_CHANGE " " +
                            box_.root() + " library " + kLibVeloraEx + " >/dev/null 2>&1";
    // The switch runs in a helper program, so the trace holds its calls and not those of the test.
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    ASSERT_EQ(setting(), kLibVeloraEx);

    // The calls as strace names them: "fsync(3</.../iot/lib/libVeloraEx.so>)", "rename(...".
    const std::string lib = box_.path(kLibVeloraEx);
    const std::string folder = box_.path("/iot/lib");
    const std::string setting_file = box_.path(kLibPathFile);
    std::vector<std::string> calls;
    std::istringstream in(read_file(trace));
    for (std::string line; std::getline(in, line);) {
        // The angle brackets make the match exact: the folder's path is also the beginning of the
        // library's path, and without the closing bracket a sync of the library could pass for one
        // of the folder. The quotes do the same for the setting's name in a rename.
        if (line.find("fsync(") != std::string::npos && line.find("<" + lib + ">") != std::string::npos)
            calls.push_back("sync library");
        else if (line.find("fsync(") != std::string::npos && line.find("<" + folder + ">") != std::string::npos)
            calls.push_back("sync folder");
        else if (line.find("rename") != std::string::npos && line.find("\"" + setting_file + "\"") != std::string::npos)
            calls.push_back("replace setting");
    }
    // Equality of the whole list checks the order and also that no step is missing or repeated.
    EXPECT_EQ(calls, (std::vector<std::string>{"sync library", "sync folder", "replace setting"})) << read_file(trace);
}

TEST_F(Opencpu, SwitchingNamesOnlyACheckedLibrary) {
    box_.write(kLibPathFile, kLibVelora);
    box_.write(kLibVeloraEx, "<html>404</html>");
    EXPECT_EQ(switch_library(kLibVeloraEx), 0);
    EXPECT_EQ(setting(), kLibVelora);
    // Overwriting makes the copy succeed whether or not the refused page is still there.
    std::filesystem::copy_file(kEntryOnly, box_.path(kLibVeloraEx), std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(switch_library(kLibVeloraEx), 1);
    EXPECT_EQ(setting(), kLibVeloraEx);
}

TEST_F(Opencpu, BlocksAreAnsweredEvery2048BytesAndAMatchingCrcInstallsTheImageWithoutItsTrailer) {
    box_.write(kLibPathFile, kLibVelora);
    Bytes image = file_bytes(kEntryOnly);
    // Always grows the image and leaves an odd end. A library of 15000 bytes becomes (7 + 1) *
    // 2048 + 100 = 16484, or 16488 with the trailer: eight answers, and 104 bytes after the last
    // of them.
    image.resize((image.size() / 2048 + 1) * 2048 + 100, 0);  // padding behind an ELF file is harmless
    const Bytes sent_image = with_trailer(image);

    EXPECT_EQ(start(), 0);
    EXPECT_EQ(get_communication_mode(), CommunicationMode::UPDATE);
    const auto [answers, last] = transfer(sent_image);
    EXPECT_EQ(answers, static_cast<int>(sent_image.size() / 2048));  // the last, short 2048 gets none
    EXPECT_EQ(last, 2);
    // The trailer counts as received, though it is not part of the installed file.
    EXPECT_EQ(get_upgrade_state().received, sent_image.size());

    EXPECT_EQ(check(), 2);
    // Compared with the image, not with what was sent: the four trailer bytes must not reach the
    // file.
    EXPECT_EQ(file_bytes(box_.path(kLibVeloraEx)), image);
    EXPECT_EQ(setting(), kLibVeloraEx);
    // A finished check empties the buffer's count, ready for another transfer.
    EXPECT_EQ(get_upgrade_state().received, 0u);
}

TEST_F(Opencpu, AMismatchOrAnImageThatIsNoLibraryInstallsNothing) {
    box_.write(kLibPathFile, kLibVelora);
    const Bytes lib = file_bytes(kEntryOnly);
    struct Case {
        const char* name;
        Bytes sent;
        bool file_written;
    };
    // The first case is a good library that only its CRC can stop, the second has a correct CRC
    // and is stopped by the library check.
    const Case cases[] = {
        {"crc off by one", with_trailer(lib, crc_of(lib) + 1), false},
        {"crc of a text", with_trailer(Bytes(5000, 'x')), false},  // written, refused, deleted
    };
    for (const Case& c : cases) {
        // Makes the check for the file speak of this case alone.
        std::filesystem::remove(box_.path(kLibVeloraEx));
        ASSERT_EQ(start(), 0);
        transfer(c.sent);
        EXPECT_EQ(check(), 8) << c.name;
        // Looks at the file after the check, so false also covers one that was written and then
        // deleted.
        EXPECT_EQ(box_.exists(kLibVeloraEx), c.file_written) << c.name;
        EXPECT_EQ(setting(), kLibVelora) << c.name;
    }
}

TEST_F(Opencpu, TheOneMebibyteBufferIsNeverPassed) {
    // 238 does not divide the buffer size, so the end is reached with a shorter block.
    const Bytes block(238, 0x5A);
    ASSERT_EQ(start(), 0);
    // A total beyond the buffer is refused at once, and nothing is taken.
    EXPECT_EQ(send(write_cmd(kUpgradeBufSize + 1, block.data(), block.size())), std::vector<int>{8});
    EXPECT_EQ(get_upgrade_state().received, 0u);

    // Filled to the last byte, the buffer takes no further block.
    size_t in = 0;
    // Stops before a block would cross the end. For 1 MiB that is 4405 blocks, 1048390 bytes, with
    // 186 left over.
    while (in + block.size() <= kUpgradeBufSize) {
        send(write_cmd(kUpgradeBufSize, block.data(), block.size()));
        in += block.size();
    }
    const size_t rest = kUpgradeBufSize - in;
    // 1 MiB is 512 * 2048, so the block that fills the buffer also reaches a point where an answer
    // is due.
    EXPECT_EQ(send(write_cmd(kUpgradeBufSize, block.data(), rest)), std::vector<int>{2});
    EXPECT_EQ(get_upgrade_state().received, kUpgradeBufSize);
    // The declared total is still allowed here; it is the single byte beyond the full buffer that
    // is refused, and the count stays as it was.
    EXPECT_EQ(send(write_cmd(kUpgradeBufSize, block.data(), 1)), std::vector<int>{8});
    EXPECT_EQ(get_upgrade_state().received, kUpgradeBufSize);
}

TEST_F(Opencpu, MalformedBlocksAndLengthsAreRefused) {
    const Bytes block(100, 1);
    ASSERT_EQ(start(), 0);
    // A block length beyond the bytes the frame carries.
    EXPECT_EQ(send(write_cmd(1000, block.data(), block.size(), 200)), std::vector<int>{8});
    // Two bytes after the command cannot hold the total and the block length, which take six.
    EXPECT_EQ(send({static_cast<uint8_t>(UpgradeCommand::WRITE), 1, 2}), std::vector<int>{8});
    EXPECT_EQ(get_upgrade_state().received, 0u);

    // A total shorter than its trailer, and one longer than what arrived.
    ASSERT_TRUE(send(write_cmd(3, block.data(), 3)).empty());
    // Three bytes are fewer than the four of the CRC, so there is no image to check and the answer
    // must still be a refusal.
    EXPECT_EQ(check(), 8);
    ASSERT_EQ(start(), 0);
    // 100 bytes are below 2048, so the block is taken without an answer; the check then finds 4900
    // missing.
    ASSERT_TRUE(send(write_cmd(5000, block.data(), block.size())).empty());
    EXPECT_EQ(check(), 8);
    // Unknown commands get no answer.
    EXPECT_TRUE(send({0x55}).empty());
}

TEST_F(Opencpu, TheRestartCommandSetsTheBackupFlagAndRestartsTheModule) {
    // The restart ends the process, so it has to happen in a child whose exit code the test can
    // read.
    const ChildResult r = run_in_child([this] {
        // Fifty device seconds pass in one host second, which shortens the delay before the
        // restart.
        platform::clock::reset_for_test(50, 0);
        const auto answers = send({static_cast<uint8_t>(UpgradeCommand::RESTART)});
        printf("answers=%zu first=%d flag=%d\n", answers.size(), answers.empty() ? -1 : answers[0], get_systerm_backup());
        // Output to a pipe is buffered and would be lost if the restart ends the process without
        // flushing it.
        fflush(stdout);
        // Keeps the child alive until the restart ends it; returning at once would give an
        // ordinary exit code.
        std::this_thread::sleep_for(std::chrono::seconds(5));
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), platform::kExitReboot) << r.output;
    EXPECT_NE(r.output.find("answers=1 first=1 flag=1"), std::string::npos) << r.output;
}

TEST_F(Opencpu, TheBikeBusSwitchGoesOnlyToALoadableLibrary) {
    box_.write(kLibPathFile, kLibVelora);
    // No other library on the box: nothing switched, no restart.
    const ChildResult refused = run_in_child([] {
        platform::clock::reset_for_test(50, 0);
        printf("result=%d\n", handle_update_opencpu_task());
        fflush(stdout);
        // Gives a restart that should not happen the time to show: 300 ms are 15 device seconds at
        // this speed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    // Status 0 means the child returned normally, with neither a restart code nor a signal.
    EXPECT_EQ(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("result=0"), std::string::npos) << refused.output;
    EXPECT_EQ(setting(), kLibVelora);
    // A file placed there that is no library is refused and left where it was put.
    box_.write(kLibVeloraEx, "<html>404</html>");
    // Needs no child, since a refusal does not restart the process.
    EXPECT_EQ(handle_update_opencpu_task(), 0);
    EXPECT_EQ(setting(), kLibVelora);
    EXPECT_TRUE(box_.exists(kLibVeloraEx));
    // The copy below does not allow overwriting and would throw if the page were still there.
    std::filesystem::remove(box_.path(kLibVeloraEx));

    std::filesystem::copy_file(kEntryOnly, box_.path(kLibVeloraEx));
    const ChildResult done = run_in_child([] {
        platform::clock::reset_for_test(50, 0);
        printf("result=%d\n", handle_update_opencpu_task());
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(5));
    });
    ASSERT_TRUE(WIFEXITED(done.status)) << done.output;
    EXPECT_EQ(WEXITSTATUS(done.status), platform::kExitReboot) << done.output;
    EXPECT_NE(done.output.find("result=1"), std::string::npos) << done.output;
    // The child changed the file on disk, so the parent sees the new setting.
    EXPECT_EQ(setting(), kLibVeloraEx);
}

// Replaces the system's mount and flash tools by scripts that only log how they were called, so
// the backup can run on a host and its commands can be compared.
class Recovery : public Opencpu {
protected:
    void SetUp() override {
        Opencpu::SetUp();
        platform::clock::reset_for_test(100, 0);  // the task's 10-second pause in a tenth of a second
        for (const char* p : {"mount", "umount", "mkfs.ubifs", "ubiformat"}) {
            const std::string path = "/sim/bin/" + std::string(p);
            // Appending keeps the order of the calls. VELORA_ROOT is expanded by the shell when
            // the script runs, and the script's success is that of echo, so each step appears to
            // work.
            box_.write(path, std::string("#!/bin/sh\necho \"") + p + " $*\" >> \"$VELORA_ROOT/sim/commands.log\"\n");
            // Without the execute permission the scripts could not be started.
            chmod(box_.path(path).c_str(), 0755);
        }
        // A trace to look for afterwards: a backup removes the old log, a run that does nothing
        // leaves it.
        box_.write("/iot/log/old.log", "x");
    }
    // The log appears with the first command, so an empty text means that none has run.
    std::string commands() { return box_.exists("/sim/commands.log") ? box_.read("/sim/commands.log") : ""; }
};

TEST_F(Recovery, AfterAnUpgradeTheSystemIsBackedUpOnceInOrder) {
    // The mount script mounts nothing, so this file takes the place of a system found on the
    // partition.
    box_.write("/sdcard/iot/bin/velora", "system");
    ASSERT_EQ(set_systerm_backup(1), 1);
    rk820_recovery_handle_task();
    const std::string root = box_.root();
    // The whole text is compared, so an extra, missing or reordered command fails. The partition
    // is released before it is mounted, the image is built while it is mounted, and flashing comes
    // only after the image exists.
    EXPECT_EQ(commands(), "umount " + root + "/sdcard/\n"
                          "mount -t ubifs " + root + "/dev/ubi0_0 " + root + "/sdcard\n"
                          "mkfs.ubifs -r " + root + "/sdcard/ -o " + root + "/run/fs.ubifs -m 2048 -e 126976 -c 2146 -F\n"
                          "ubiformat " + root + "/dev/mtd16 -f " + root + "/run/runsysfs.ubi\n"
                          "umount " + root + "/sdcard/\n");
    EXPECT_FALSE(box_.exists("/iot/log/old.log"));
    // The cleared flag is what keeps the backup from running again at the next start.
    EXPECT_EQ(get_systerm_backup(), 0);
    EXPECT_EQ(ota_opencpu_recovery_handle(), 2);
}

TEST_F(Recovery, WithoutTheFlagNothingRunsAndAnUnmountablePartitionStillClearsIt) {
    // Neither 10 nor 0 is a request; a flag that is merely not zero must not start a backup.
    for (int flag : {10, 0}) {
        ASSERT_EQ(set_systerm_backup(flag), 1);
        rk820_recovery_handle_task();
        EXPECT_EQ(commands(), "") << flag;
        EXPECT_TRUE(box_.exists("/iot/log/old.log")) << flag;
    }
    ASSERT_EQ(set_systerm_backup(1), 1);
    // This time no system file lies under /sdcard, which is how the partition counts as not
    // mounted although the mount script reports success.
    rk820_recovery_handle_task();
    // Cleared even though nothing was saved, so the attempt is not repeated.
    EXPECT_EQ(get_systerm_backup(), 0);
    // Mount attempts may be in the log; what must not follow them is an image built from an empty
    // folder.
    EXPECT_EQ(commands().find("mkfs.ubifs"), std::string::npos) << commands();
    EXPECT_EQ(ota_opencpu_recovery_handle(), 0);
}
