/*
 * Keeps the module's power state entirely in files under the sandbox root, with nothing held in
 * memory between calls. lay_out_power writes the starting contents, and power_status reads back
 * whatever the files hold at that moment. The two verbs are the host's side: one replaces the
 * backup-battery record, the other passes a wake id to verb_modem_wake. When the main battery
 * returns, the first verb does both, and the record is in place before the wake event goes out.
 */
#include "power_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "modem_control.h"
#include "simulator.h"
#include "unique_fd.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

// Written at layout and again by each power-backup call that gives no MV; the voltage of the
// previous record is not carried over.
constexpr int kDefaultBackupMv = 3900;
// The largest value the record's two voltage bytes can hold.
constexpr int kMaxBackupMv = 65535;

// Box path and the content after a module start.
struct Node {
    // Starts with a slash, because it is appended to the root without a separator.
    std::string_view path;
    std::string_view initial;
};
constexpr std::array<Node, 11> kNodes = {{
    {"/sys/power/wake_lock", ""},
    {"/sys/power/wake_unlock", ""},
    {"/sys/power/autosleep", "off"},
    {"/sys/devices/virtual/android_usb/android0/enable", "1"},
    {"/sys/devices/virtual/android_usb/android0/dusb", "1"},
    {"/sys/class/gpio/export", ""},
    {"/sys/class/gpio/gpio4/direction", "in"},
    {"/sys/class/gpio/gpio4/value", "0"},
    {"/sys/class/gpio/gpio7/direction", "in"},
    {"/sys/class/gpio/gpio7/value", "0"},
    {"/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode", "0"},
}};

// Wake event names the power manager knows, by id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kWakeNames = {{
    {"sms", "1"},
    {"call", "2"},
    {"call-end", "3"},
    {"mcu-suspend", "4"},
    {"mcu-resume", "5"},
    {"rtc", "6"},
}};

// Must stay equal to the id of mcu-resume in kWakeNames.
constexpr std::string_view kMainBatteryBackWake = "5";  // mcu-resume

bool write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A node's text as the kernel would show it: a wake-lock record ends at its first NUL, and the
// trailing newline of a shell write is not part of the value.
std::optional<std::string> node_text(const std::string& root, std::string_view box_path) {
    std::ifstream in(root + std::string(box_path), std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty one gives an empty string; status
    // shows the first as null and the second as "".
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

nlohmann::json text_or_null(const std::string& root, std::string_view box_path) {
    auto t = node_text(root, box_path);
    return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
}

std::optional<int> number(const std::string& text, int max) {
    // Digits only, so a sign or a space is refused, and at most five of them, which keeps stoi
    // from overflowing. 65536 passes this line and is then turned down by the max of 65535.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int v = std::stoi(text);
    return v <= max ? std::optional<int>(v) : std::nullopt;
}

}  // namespace

// The voltage goes low byte first: 3900 is 0x0F3C, so on main power and not charging the record is
// 3c 0f 00 00 00 00.
std::array<uint8_t, kBackupRecordSize> backup_record(bool on_backup, int millivolts, bool charging) {
    return {static_cast<uint8_t>(millivolts & 0xFF), static_cast<uint8_t>((millivolts >> 8) & 0xFF),
            static_cast<uint8_t>(charging ? 1 : 0), static_cast<uint8_t>(on_backup ? 1 : 0), 0, 0};
}

bool lay_out_power(const std::string& root) {
    bool ok = true;
    std::error_code ec;
    // A node that fails is reported and clears ok, but the loop goes on, so one run names each
    // path that cannot be written.
    for (const Node& n : kNodes) {
        const fs::path path = root + std::string(n.path);
        fs::create_directories(path.parent_path(), ec);
        if (ec || !write_file(path, n.initial)) {
            printf("sim: cannot lay out %s\n", path.c_str());
            ok = false;
        }
    }
    const fs::path backup = root + kBackupBatteryFile;
    fs::create_directories(backup.parent_path(), ec);
    const auto record = backup_record(false, kDefaultBackupMv, false);
    // The write stands before "&& ok" so that the record is still written after an earlier node
    // has failed.
    ok = !ec && write_file(backup, std::string_view(reinterpret_cast<const char*>(record.data()), record.size())) && ok;
    return ok;
}

nlohmann::json power_status(const std::string& root) {
    nlohmann::json j;
    j["wake_lock"] = text_or_null(root, "/sys/power/wake_lock");
    j["wake_unlock"] = text_or_null(root, "/sys/power/wake_unlock");
    j["autosleep"] = text_or_null(root, "/sys/power/autosleep");
    j["usb"] = {{"enable", text_or_null(root, "/sys/devices/virtual/android_usb/android0/enable")},
                {"dusb", text_or_null(root, "/sys/devices/virtual/android_usb/android0/dusb")}};
    j["gpio"] = {{"lna", text_or_null(root, "/sys/class/gpio/gpio4/value")},
                 {"can", text_or_null(root, "/sys/class/gpio/gpio7/value")},
                 {"exported", text_or_null(root, "/sys/class/gpio/export")}};
    j["audio_pa_mode"] = text_or_null(root, "/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode");
    std::ifstream in(root + kBackupBatteryFile, std::ios::binary);
    std::array<char, kBackupRecordSize> r{};
    // Only a full six-byte read counts; a missing or shorter file shows as a null backup.
    if (in.read(r.data(), r.size())) {
        // Goes through uint8_t because char may be signed: a low byte of 0x9c would otherwise turn
        // negative and fill the upper bits of the voltage.
        const auto b = [&](size_t i) { return static_cast<uint8_t>(r[i]); };
        j["backup"] = {{"millivolts", b(0) | (b(1) << 8)}, {"charging", b(2) == 1}, {"on_backup", b(3) == 1}};
    } else {
        j["backup"] = nullptr;
    }
    return j;
}

std::string verb_power_backup(Simulator& sim, PowerVerbArgs args) {
    static constexpr const char* kUsage = "error usage: power-backup on|off [MV] [charging]";
    if (args.empty() || args.size() > 3 || (args[0] != "on" && args[0] != "off")) return kUsage;
    int mv = kDefaultBackupMv;
    bool charging = false;
    // The voltage and "charging" may come in either order. With two voltages the last one wins.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "charging") {
            charging = true;
        } else if (auto v = number(args[i], kMaxBackupMv)) {
            mv = *v;
        } else {
            return kUsage;
        }
    }
    const bool on = args[0] == "on";
    const auto record = backup_record(on, mv, charging);
    const std::string path = sim.root() + kBackupBatteryFile;
    // Replaced whole, so a reader never sees half a record.
    const std::string tmp = path + ".new";
    if (!write_file(tmp, std::string_view(reinterpret_cast<const char*>(record.data()), record.size())) ||
        rename(tmp.c_str(), path.c_str()) != 0)
        return std::string("error cannot write ") + path + ": " + strerror(errno);
    std::string answer = std::string("ok ") + (on ? "main battery gone, on the backup battery" : "main battery present") +
                         " at " + std::to_string(mv) + " mV";
    // Losing the main battery changes the record only and sends no wake event. The previous record
    // is not looked at, so "off" tries to send the event even when the main battery was already
    // present.
    if (on) return answer;
    // The main battery's return raises the MCU's GPIO line, which the power manager reports as a
    // resume event: that is what wakes a sleeping module. Without a service reading the FIFO there
    // is no one to tell, and the record alone is the news.
    const std::vector<std::string> resume{std::string(kMainBatteryBackWake)};
    // A failed wake does not fail the verb: the record is already written, so the answer still
    // begins with "ok" and carries the reason at its end.
    const std::string wake = verb_modem_wake(sim, resume);
    // On failure the first word of the wake answer is dropped, so "error no reader" is shown as
    // "no reader". An answer without a space stays whole, since npos + 1 wraps to 0.
    return answer + (wake.starts_with("ok") ? "; wake event " : "; no wake event: ") +
           (wake.starts_with("ok") ? std::string(kMainBatteryBackWake) : wake.substr(wake.find(' ') + 1));
}

// A known name is replaced by its id, so "rtc" is sent as "6". Other text is passed on unchanged
// and unchecked here, which lets a scenario send an id that has no name.
std::string verb_power_wake(Simulator& sim, PowerVerbArgs args) {
    if (args.size() != 1) return "error usage: power-wake rtc|mcu-suspend|mcu-resume|sms|call|call-end|ID";
    for (const auto& [name, id] : kWakeNames)
        if (args[0] == name) {
            const std::vector<std::string> as_id{std::string(id)};
            return verb_modem_wake(sim, as_id);
        }
    return verb_modem_wake(sim, args);
}

}  // namespace sim
