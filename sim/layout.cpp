/*
 * Builds the sandbox tree on disk and fills it with the files a service expects to find. Folders
 * come first, because the file writers create no parents and a missing folder ends the layout at
 * once. After that each step runs even when an earlier one failed, and ok gathers the results, so
 * one run reports as many problems as it can. Some files are rewritten on every layout, while
 * others keep what an earlier run left in them.
 */
#include "layout.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "motion_model.h"
#include "power_model.h"
#include "support/unique_fd.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

using File = UniqueFile;

// Paths relative to the sandbox root, created with their parents. A file written by lay_out needs
// its folder in this list.
constexpr std::array<std::string_view, 11> kFolders = {
    "iot/conf", "iot/lib", "iot/log", "sim/bin", "dev", "media/ram", "etc", "tmp", "proc/sys/kernel",
    "sys/bus/spmi/drivers/qcom,qpnp-power-on", "sys/bus/platform/drivers/ledctrl"};

// LED switches the service writes "1" or "0" into.
constexpr std::array<std::string_view, 2> kLeds = {"net_led", "gps_led"};

// Platform programs the service runs; the stubs record the call and change nothing.
constexpr std::array<std::string_view, 5> kStubPrograms = {"ip", "mount", "umount", "mkfs.ubifs", "ubiformat"};

constexpr std::string_view kBootVersion = "RX820-V0001-20211220\n";
constexpr size_t kMtd0Size = 16 * 1024;
// The signature takes bytes 14392 to 14407 of the 16384-byte image. mtd0_image does no bounds
// check, so offset plus length must stay within kMtd0Size.
constexpr size_t kMtd0SignatureOffset = 0x3838;
constexpr std::array<uint8_t, 16> kMtd0Signature = {0x38, 0x67, 0x08, 0x72, 0xE6, 0xF8, 0xBB, 0xFA,
                                                    0x00, 0x23, 0xF7, 0x3C, 0xAD, 0x72, 0x97, 0xE4};

// Replaces the whole file. The flush matters because fwrite may only fill a buffer: a full disk
// can show up first when the bytes are pushed out.
bool write_bytes(const fs::path& path, std::string_view bytes) {
    File f(fopen(path.c_str(), "wb"));
    bool ok = f && fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    if (ok) ok = fflush(f.get()) == 0;
    if (!ok) printf("sim: cannot write %s\n", path.c_str());
    return ok;
}

// An existing file counts as success whatever it contains.
bool write_if_missing(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    return fs::exists(path, ec) || write_bytes(path, bytes);
}

std::string stub_script(std::string_view name) {
    std::string s = "#!/bin/sh\n# velora-sim stand-in for the box's `";
    s += name;
    s += "`: records the call in ../commands.log and changes nothing.\n";
    s += "printf '%s\\n' \"";
    s += name;
    s += " $*\" >> \"$(dirname \"$0\")/../commands.log\"\nexit 0\n";
    return s;
}

std::string mtd0_image() {
    // 0xFF is what erased NOR flash reads as, so everything outside the signature looks unwritten.
    std::string image(kMtd0Size, '\xff');
    for (size_t i = 0; i < kMtd0Signature.size(); ++i) image[kMtd0SignatureOffset + i] = static_cast<char>(kMtd0Signature[i]);
    return image;
}

}  // namespace

std::string provisioned_settings(const LayoutOptions& o) {
    const std::string port = std::to_string(o.broker_port);
    std::string s = "[IotCfg]\n";
    s += "MqttHost=" + o.broker_host + "\n";
    s += "MqttPort=" + port + "\n";
    s += "MqttPing=" + std::to_string(o.ping) + "\n";
    s += "MqttUserName=" + o.user + "\n";
    s += "MqttUserPass=" + o.pass + "\n";
    s += "MqttTestHost=" + o.broker_host + "\n";
    s += "MqttTestPort=" + port + "\n";
    s += "MqttOfficialHost=" + o.broker_host + "\n";
    s += "MqttOfficialPort=" + port + "\n";
    // All ten keys are written every time: with two servers given, NtpServer3 to NtpServer10
    // become 127.0.0.1. Entries past the tenth are ignored.
    constexpr size_t kNtpServers = 10;
    for (size_t i = 0; i < kNtpServers; ++i)
        s += "NtpServer" + std::to_string(i + 1) + "=" + (i < o.ntp.size() ? o.ntp[i] : std::string("127.0.0.1")) + "\n";
    for (const std::string& line : o.settings) s += line + "\n";
    return s;
}

bool lay_out(const LayoutOptions& options) {
    std::error_code ec;
    const fs::path root = fs::absolute(options.root, ec);
    for (std::string_view dir : kFolders) {
        // Folders that already exist are no error, so a sandbox can be laid out again in place.
        fs::create_directories(root / dir, ec);
        if (ec) {
            printf("sim: cannot create %s: %s\n", (root / dir).c_str(), ec.message().c_str());
            return false;
        }
    }

    // The settings file is rewritten on each layout, so changes made to it in an earlier run are
    // lost.
    bool ok = write_bytes(root / "iot/conf/iot.ini", provisioned_settings(options));
    if (!options.lib.empty()) {
        fs::copy_file(options.lib, root / "iot/lib/libVelora.so", fs::copy_options::overwrite_existing, ec);
        if (ec) {
            printf("sim: cannot copy %s to iot/lib/libVelora.so: %s\n", options.lib.c_str(), ec.message().c_str());
            ok = false;
        }
    }
    for (std::string_view name : kStubPrograms) {
        const fs::path stub = root / "sim/bin" / name;
        // The write stands left of && so that it still happens when ok is already false; the lines
        // below keep this order for the same reason.
        ok = write_bytes(stub, stub_script(name)) && ok;
        // fopen creates files without execute permission, and the stubs have to be run as
        // programs.
        chmod(stub.c_str(), 0755);
    }
    ok = write_bytes(root / "proc/uptime", "0.00 0.00\n") && ok;
    ok = write_bytes(root / "proc/boot_version", kBootVersion) && ok;
    ok = write_if_missing(root / "proc/sysrq-trigger", "") && ok;
    const fs::path power_on = root / "sys/bus/spmi/drivers/qcom,qpnp-power-on";
    ok = write_bytes(power_on / "on_reason", "1\n") && ok;
    ok = write_bytes(power_on / "off_reason", "0\n") && ok;
    for (std::string_view led : kLeds) ok = write_bytes(root / "sys/bus/platform/drivers/ledctrl" / led, "0\n") && ok;
    // The image is kept once it exists, so what was written to it survives a new layout.
    ok = write_if_missing(root / "dev/mtd0", mtd0_image()) && ok;
    ok = write_if_missing(root / "etc/resolv.conf", "") && ok;
    ok = lay_out_inertial_sensor(root.string()) && ok;
    ok = lay_out_power(root.string()) && ok;
    if (ok) printf("sim: sandbox laid out at %s\n", root.c_str());
    return ok;
}

}  // namespace sim
