/*
 * Turns control words into changes on the simulated modem and answers each with one line that
 * begins with "ok" or "error". All the verbs but the wake one first find the model through the
 * simulator's AT line, then check their words in full, and only then touch the model, so a refused
 * command leaves the modem as it was. The wake verb writes to a FIFO under the simulator's root
 * instead. The last part binds command-line options to one shared object that the device factory
 * reads, so the options must be parsed before the device is made.
 */
#include "modem_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <CLI/CLI.hpp>

#include "modem_device.h"
#include "platform/platform.h"
#include "simulator.h"
#include "verb_words.h"

namespace sim {
namespace {

using verb::on_off;

constexpr std::string_view kAtLine = "smd7";
// Appended to the simulator's root, so this is a path inside the simulated box and not the host's
// own /tmp.
constexpr const char* kWakeFifo = "/tmp/wakemsgid_fifo";
constexpr size_t kWakeIdBytes = 4;  // the power manager writes four bytes per event
constexpr int kMaxCsq = 31;
// The one value outside 0..kMaxCsq that modem-signal takes. The model reports the same 99 while it
// is not registered.
constexpr int kUnknownCsq = 99;

// The cast gives null both for an empty line and for a device of another type, so callers need a
// single check. The model belongs to the device; callers only borrow it.
ModemModel* modem_of(Simulator& sim) {
    auto* device = dynamic_cast<ModemDevice*>(sim.device(kAtLine));
    return device ? &device->model() : nullptr;
}

// The bounds count characters, not the value: with 3 and 3, "001" passes and "1" fails. Signs and
// blanks fail too.
bool all_digits(std::string_view s, size_t min, size_t max) {
    return s.size() >= min && s.size() <= max && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string error_no_modem() { return "error the simulator has no modem on its AT line"; }

}  // namespace

// Sets the network's registration state, for good or for a limited time. The reply reads the state
// back from the model, so with the radio off it shows "not registered" whatever was asked for.
std::string verb_modem_register(Simulator& sim, ModemVerbArgs args) {
    ModemModel* m = modem_of(sim);
    if (!m) return error_no_modem();
    static constexpr const char* kUsage = "error usage: modem-register on|off|STATE [SECONDS]";
    // SECONDS: the state holds that many device seconds, then the modem registers again.
    std::optional<long long> hold;
    // The optional second word is taken off here, so the parsing below sees a single word in both
    // forms.
    if (args.size() == 2) {
        hold = verb::integer(args[1]);
        // The upper limit is one week, 604800 seconds. Zero is refused, so a hold that is present
        // has a positive length.
        if (!hold || *hold <= 0 || *hold > 7 * 24 * 3600) return kUsage;
        args = args.first(1);
    }
    std::optional<long long> state;
    // The words on and off are tried first; a lone word that is neither is read as the state
    // number itself.
    if (std::optional<bool> on = on_off(args))
        state = *on ? ModemModel::kRegistered : ModemModel::kNotRegistered;
    else if (args.size() == 1)
        state = verb::integer(args[0]);
    // Text that is no number leaves the state empty and ends here too, before the model is
    // touched.
    if (!state || *state < 0 || *state > 255) return kUsage;
    m->set_network_state(static_cast<int>(*state));
    // A later registration change overrides a pending return.
    static unsigned changes = 0;
    // Each accepted command takes the next number, and a delayed return keeps the one it was made
    // with. Say "off 60" takes 1 and "on" takes 2 ten seconds later: when the first timer fires, 1
    // no longer equals 2 and it does nothing.
    const unsigned change = ++changes;
    if (!hold) return "ok registration " + std::to_string(m->registration_state());
    // The same lookup and cast succeeded in modem_of above, which is why the result is not tested
    // again.
    auto* device = dynamic_cast<ModemDevice*>(sim.device(kAtLine));
    // The loop counts host time, so the device seconds are converted before the task is scheduled.
    device->loop().after(std::chrono::duration_cast<HostClock::duration>(platform::clock::host_duration(std::chrono::seconds(*hold))),
                         [m, change] {
                             if (change == changes) m->set_network_state(ModemModel::kRegistered);
                         });
    return "ok registration " + std::to_string(m->registration_state()) + " for " + std::to_string(*hold) + " s";
}

std::string verb_modem_drop_call(Simulator& sim, ModemVerbArgs args) {
    ModemModel* m = modem_of(sim);
    if (!m) return error_no_modem();
    if (!args.empty()) return "error usage: modem-drop-call";
    // Ends only the calls that exist now; one started afterwards is not affected.
    m->drop_calls();
    return "ok calls dropped";
}

std::string verb_modem_refuse_call(Simulator& sim, ModemVerbArgs args) {
    ModemModel* m = modem_of(sim);
    if (!m) return error_no_modem();
    std::optional<bool> on = on_off(args);
    if (!on) return "error usage: modem-refuse-call on|off";
    // The model reads this setting when a call finishes connecting. It therefore also fails calls
    // that are still connecting, while those already up stay up.
    m->set_refuse_calls(*on);
    return std::string("ok calls ") + (*on ? "refused" : "accepted");
}

std::string verb_modem_cell(Simulator& sim, ModemVerbArgs args) {
    ModemModel* m = modem_of(sim);
    if (!m) return error_no_modem();
    // MCC and MNC are checked as text because the number of MNC digits is part of the network's
    // identity: "01" and "001" are both 1 as numbers, but reach the model with digit counts 2 and
    // 3.
    if (args.size() != 4 || !all_digits(args[0], 3, 3) || !all_digits(args[1], 2, 3))
        return "error usage: modem-cell MCC MNC CELLID TAC (MCC three digits, MNC two or three)";
    std::optional<long long> cell = verb::integer(args[2]), tac = verb::integer(args[3]);
    // The limits are 2^28 - 1 and 2^16 - 1, so the casts to uint32_t below lose nothing.
    if (!cell || *cell < 0 || *cell > 0x0FFFFFFF || !tac || *tac < 0 || *tac > 0xFFFF)
        return "error CELLID is 28 bits and TAC 16 bits";
    // stoi cannot throw here: both strings are known to hold two or three digits and nothing else.
    m->set_cell(std::stoi(args[0]), std::stoi(args[1]), static_cast<int>(args[1].size()), static_cast<uint32_t>(*cell),
                static_cast<uint32_t>(*tac));
    return "ok cell " + args[0] + "-" + args[1] + " " + std::to_string(*cell) + " tac " + std::to_string(*tac);
}

std::string verb_modem_signal(Simulator& sim, ModemVerbArgs args) {
    ModemModel* m = modem_of(sim);
    if (!m) return error_no_modem();
    std::optional<long long> csq = args.empty() ? std::nullopt : verb::integer(args[0]);
    std::optional<long long> rsrp = args.size() > 1 ? verb::integer(args[1]) : std::nullopt;
    // Both words are parsed before either is judged, so a wrong count, a non-number and a value
    // out of range share one answer. The two RSRP limits are themselves allowed.
    if (args.empty() || args.size() > 2 || !csq || (*csq != kUnknownCsq && (*csq < 0 || *csq > kMaxCsq)) ||
        (args.size() == 2 && (!rsrp || *rsrp < -140 || *rsrp > -44)))
        return "error usage: modem-signal CSQ [RSRP] (CSQ 0-31 or 99, RSRP -140..-44 dBm)";
    m->set_signal(static_cast<int>(*csq), rsrp ? std::optional<int32_t>(static_cast<int32_t>(*rsrp)) : std::nullopt);
    // CSQ is repeated from the argument, since the model's csq() gives 99 while unregistered
    // although the new value is stored. RSRP comes from the model, which keeps its former value
    // when the word is left out.
    return "ok csq " + std::to_string(*csq) + " rsrp " + std::to_string(m->rsrp());
}

std::string verb_modem_imsi(Simulator& sim, ModemVerbArgs args) {
    ModemModel* m = modem_of(sim);
    if (!m) return error_no_modem();
    if (args.size() == 1 && args[0] == "none") {
        // Only the IMSI file stops being readable; the ICCID can still be read.
        m->set_imsi(std::nullopt);
        return "ok the IMSI cannot be read";
    }
    if (args.size() != 1 || !all_digits(args[0], 6, 15)) return "error usage: modem-imsi IMSI|none (6-15 digits)";
    m->set_imsi(args[0]);
    return "ok imsi " + args[0];
}

std::string verb_modem_stall_at(Simulator& sim, ModemVerbArgs args) {
    ModemModel* m = modem_of(sim);
    if (!m) return error_no_modem();
    std::optional<bool> on = on_off(args);
    if (!on) return "error usage: modem-stall-at on|off";
    // Bytes that arrive during a stall are discarded, not answered later. A reply already
    // scheduled still goes out.
    m->set_at_stalled(*on);
    return std::string("ok AT port ") + (*on ? "stalled" : "answering");
}

// Sends one wake event the way the power manager does. It needs no modem model, so it also works
// with nothing on the AT line.
std::string verb_modem_wake(Simulator& sim, ModemVerbArgs args) {
    if (args.size() != 1 || args[0].empty() || args[0].size() > kWakeIdBytes ||
        args[0].find_first_not_of("0123456789") != std::string::npos)
        return "error usage: modem-wake ID (a decimal id of at most four digits)";
    const std::string path = sim.root() + kWakeFifo;
    struct stat st {};
    // The type is checked because opening an ordinary file would succeed and the bytes would
    // simply land in it.
    if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return "error no wake FIFO at " + path;
    // Never blocks: with no reader the open fails at once.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::string("error cannot open the wake FIFO: ") + strerror(errno);
    // Short ids are filled up with zero bytes: "17" goes out as '1', '7', 0, 0. A four-digit id
    // fills the array and has no terminator.
    std::array<char, kWakeIdBytes> bytes{};
    memcpy(bytes.data(), args[0].data(), args[0].size());
    // A pipe takes a write this small whole or not at all, so a full FIFO shows up here as an
    // error and not as a partial event.
    if (write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return std::string("error cannot write the wake FIFO: ") + strerror(errno);
    return "ok wake " + args[0];
}

std::string verb_modem_nv(Simulator& sim, ModemVerbArgs args) {
    ModemModel* m = modem_of(sim);
    if (!m) return error_no_modem();
    if (args.size() != 1) return "error usage: modem-nv show|wrong|product";
    if (args[0] == "wrong")
        m->set_wrong_items();
    else if (args[0] == "product")
        m->set_product_items();
    else if (args[0] != "show")
        return "error usage: modem-nv show|wrong|product";
    // All three words end here, so "wrong" and "product" answer with the items as they stand after
    // the change.
    return "ok " + m->items_json().dump();
}

std::string verb_modem_profile(Simulator& sim, ModemVerbArgs args) {
    ModemModel* m = modem_of(sim);
    if (!m) return error_no_modem();
    std::optional<long long> index = args.empty() ? std::nullopt : verb::integer(args[0]);
    if (!index || *index < 1 || *index > ModemModel::kMaxProfiles || args.size() < 2 || args.size() > 3)
        return "error usage: modem-profile P PDP [APN] | modem-profile P none";
    const int p = static_cast<int>(*index);
    if (args[1] == "none") {
        // The result is not looked at: a profile that was already missing also counts as deleted.
        m->delete_profile(p);
        return "ok profile " + args[0] + " deleted";
    }
    std::optional<long long> pdp = verb::integer(args[1]);
    if (!pdp || *pdp < 1 || *pdp > ModemModel::kMaxProfiles) return "error PDP is a context number 1-16";
    // Judged before the old profile is deleted, because modify_profile would refuse such text and
    // leave the new profile without its APN.
    if (args.size() == 3 && !ModemModel::storable_text(args[2])) return "error APN is printable ASCII";
    // create_profile refuses an index in use, so the delete must come first. It also clears the
    // old APN, user and password, which makes this a full replacement and not an edit.
    m->delete_profile(p);
    m->create_profile(p, static_cast<int>(*pdp));
    if (args.size() == 3) m->modify_profile(p, args[2], std::nullopt);
    return "ok profile " + args[0] + " context " + args[1];
}

// One object for the whole process, made on first use. The parser writes into its fields by
// reference, and each device gets a copy, so a later change does not reach a running modem.
ModemOptions& modem_options() {
    static ModemOptions options;
    return options;
}

void add_modem_options(CLI::App& run) {
    // CLI11 takes an empty string from a validator as a pass and any other text as the error to
    // show.
    auto digits = [](size_t min, size_t max) {
        return CLI::Validator(
            [min, max](std::string& s) {
                return all_digits(s, min, max) ? std::string()
                                               : "must be " + std::to_string(min) + "-" + std::to_string(max) + " digits";
            },
            "DIGITS");
    };
    ModemOptions& o = modem_options();
    run.add_option("--imei", o.imei, "the modem's IMEI")->capture_default_str()->check(digits(15, 15));
    run.add_option("--meid", o.meid, "the modem's MEID (empty: none, as on an LTE-only module)");
    run.add_option("--esn", o.esn, "the modem's ESN (empty: none)");
    run.add_option("--imsi", o.imsi, "the SIM's IMSI")->capture_default_str()->check(digits(6, 15));
    run.add_option("--iccid", o.iccid, "the SIM's ICCID")->capture_default_str()->check(digits(10, 20));
    run.add_option("--module-sn", o.serial, "the module serial number (AT+LCTSN)")->capture_default_str();
}

}  // namespace sim
