/*
 * Turns one AT command line into the complete text of the modem's reply. at_reply splits the line
 * into a name and the rest, finds the name in kCommands and hands the rest to that handler.
 * Handlers keep no state of their own: they read or change the ModemModel and return either framed
 * information, a bare OK or ERROR. Those that take lists of values split them with at_arguments
 * and use the number of values to tell a read from a write.
 */
#include "modem_at.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "modem_model.h"

namespace sim {
namespace {

constexpr std::string_view kOk = "\r\nOK\r\n";
constexpr std::string_view kError = "\r\nERROR\r\n";
constexpr std::string_view kReadMode = "0";
constexpr std::string_view kWriteMode = "1";
constexpr std::string_view kBurstQuery = "2";

// Frames the body and adds the final result: "+CFUN: 1" becomes "\r\n+CFUN: 1\r\n\r\nOK\r\n".
std::string info(std::string_view body) {
    std::string out = "\r\n";
    out += body;
    out += "\r\n";
    out += kOk;
    return out;
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// ---- commands ----------------------------------------------------------------------------------
// Each gets what follows its name: "", "?", "=?" or "=arguments".

using Handler = std::string (*)(ModemModel&, std::string_view rest);

std::string at_ok(ModemModel&, std::string_view) { return std::string(kOk); }

// This only stores the flag; at_reply never puts the command itself into its answer.
std::string at_echo_off(ModemModel& m, std::string_view) {
    m.set_echo(false);
    return std::string(kOk);
}

std::string at_echo_on(ModemModel& m, std::string_view) {
    m.set_echo(true);
    return std::string(kOk);
}

// The second value is the bit error rate, where 99 means not known.
std::string at_csq(ModemModel& m, std::string_view) { return info("+CSQ: " + std::to_string(m.csq()) + ",99"); }

std::string at_psrat(ModemModel& m, std::string_view) { return info(m.registered() ? "+PSRAT:FDD LTE" : "+PSRAT:NONE"); }

// Only the query is answered; an attempt to enter a PIN gets ERROR.
std::string at_cpin(ModemModel&, std::string_view rest) {
    return rest == "?" ? info("+CPIN: READY") : std::string(kError);
}

std::string at_cfun(ModemModel& m, std::string_view rest) {
    if (rest == "?") return info("+CFUN: " + std::string(m.radio_on() ? "1" : "0"));
    // The whole rest is compared, so a form with a second argument such as "=1,1" is an error and
    // leaves the radio as it was.
    if (rest == "=0" || rest == "=1") {
        m.set_radio(rest == "=1");
        return std::string(kOk);
    }
    return std::string(kError);
}

std::string at_reset(ModemModel& m, std::string_view) {
    // The model is reset before the OK is returned, so the state has already changed when the
    // caller gets the reply.
    m.reset();
    return std::string(kOk);
}

std::string at_poweroff(ModemModel& m, std::string_view) {
    m.power_off();
    return std::string(kOk);
}

std::string at_lctsn(ModemModel& m, std::string_view) { return info("+LCTSN:" + in_quotes(m.identity().serial)); }

// at+nvrw=0,ITEM reads; at+nvrw=1,ITEM,"VALUE" writes.
std::string at_nvrw(ModemModel& m, std::string_view rest) {
    if (!rest.starts_with('=')) return std::string(kError);
    std::vector<std::string> a = at_arguments(rest.substr(1));
    // Mode and argument count must both fit. A comma in a written value needs quotes, or it makes
    // a fourth argument and the write ends in ERROR.
    if (a.size() == 2 && a[0] == kReadMode) {
        std::optional<std::string> v = m.nv_item(a[1]);
        // An item that is not set gives ERROR, while one set to an empty text gives a pair of
        // quotes and OK.
        return v ? info("+NVRW:" + in_quotes(*v)) : std::string(kError);
    }
    if (a.size() == 3 && a[0] == kWriteMode) {
        m.set_nv_item(a[1], a[2]);
        return std::string(kOk);
    }
    return std::string(kError);
}

// at+efsrw=0,0,"PATH" reads; at+efsrw=1,0,"PATH","VALUE" writes.
std::string at_efsrw(ModemModel& m, std::string_view rest) {
    if (!rest.starts_with('=')) return std::string(kError);
    std::vector<std::string> a = at_arguments(rest.substr(1));
    // The second argument must be present but its value is not looked at. Unlike the NVRW reply,
    // the value is returned without quotes.
    if (a.size() == 3 && a[0] == kReadMode) {
        std::optional<std::string> v = m.efs_item(a[2]);
        return v ? info("+EFSRW:" + *v) : std::string(kError);
    }
    if (a.size() == 4 && a[0] == kWriteMode) {
        m.set_efs_item(a[2], a[3]);
        return std::string(kOk);
    }
    return std::string(kError);
}

// at+nvburs=2 asks; at+nvburs=0 / =1 sets.
std::string at_nvburs(ModemModel& m, std::string_view rest) {
    // The query is "=2"; a plain "?" falls through to ERROR.
    if (rest == "=" + std::string(kBurstQuery)) return info("+nvburs: " + std::to_string(m.nv_burst()));
    if (rest == "=0" || rest == "=1") {
        m.set_nv_burst(rest == "=1" ? 1 : 0);
        return std::string(kOk);
    }
    return std::string(kError);
}

// The PDP contexts are the data profiles, each listed under its PDP context number.
std::string at_cgdcont(ModemModel& m, std::string_view rest) {
    if (rest == "?") {
        // The reply is built by hand because each context ends its own line. Without profiles it
        // is just an empty line followed by OK.
        std::string out = "\r\n";
        for (const auto& [index, p] : m.profiles())
            out += "+CGDCONT: " + std::to_string(p.pdp_context) + "," + in_quotes(p.pdp_type) + "," + in_quotes(p.apn) +
                   ",\"0.0.0.0\",0,0,0,0\r\n";
        out += kOk;
        return out;
    }
    if (rest == "=?") return info("+CGDCONT: (1-16),\"IP\",,,(0-2),(0-4)");
    if (!rest.starts_with('=')) return std::string(kError);
    std::vector<std::string> a = at_arguments(rest.substr(1));
    // atoi gives 0 for an empty or non-numeric argument, which the range check below then rejects.
    int cid = a.empty() ? 0 : atoi(a[0].c_str());
    if (cid < 1 || cid > ModemModel::kMaxProfiles) return std::string(kError);
    // "=3" alone deletes context 3, while "=3,\"IP\"" defines it with an empty APN.
    if (a.size() == 1) {
        m.delete_profile(cid);  // an undefined context is no error
        return std::string(kOk);
    }
    // Arguments after the APN are ignored. A context the model declines to define is answered with
    // ERROR.
    return std::string(m.define_context(cid, a[1], a.size() > 2 ? a[2] : "") ? kOk : kError);
}

struct Command {
    std::string_view name;  // upper case
    Handler handler;
};

// Names are compared in full, so "AT" does not shadow "AT+CSQ" and the order is free. A name must
// be upper case without '=' or '?', or at_reply can never match it.
constexpr std::array kCommands = {
    Command{"AT", at_ok},
    Command{"ATE0", at_echo_off},
    Command{"ATE1", at_echo_on},
    Command{"AT+CSQ", at_csq},
    Command{"AT+PSRAT", at_psrat},
    Command{"AT+CPIN", at_cpin},
    Command{"AT+CFUN", at_cfun},
    Command{"AT+RESET", at_reset},
    Command{"AT+POWEROFF", at_poweroff},
    Command{"AT+LCTSN", at_lctsn},
    Command{"AT+NVRW", at_nvrw},
    Command{"AT+EFSRW", at_efsrw},
    Command{"AT+NVBURS", at_nvburs},
    Command{"AT+CGDCONT", at_cgdcont},
};

// The lookup stops at the first match, so a second entry with the same name would never be
// reached; here it stops the build instead.
consteval bool commands_unique() {
    for (size_t i = 0; i < kCommands.size(); ++i)
        for (size_t j = i + 1; j < kCommands.size(); ++j)
            if (kCommands[i].name == kCommands[j].name) return false;
    return true;
}
static_assert(commands_unique(), "two AT commands share a name");

// The casts are needed because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

// Quotes are dropped and only protect commas: `1,0,"/a,b",x` gives "1", "0", "/a,b" and "x". There
// is no escape for a quote, and spaces are kept. The result has at least one element, since empty
// text gives one empty string and a trailing comma adds another.
std::vector<std::string> at_arguments(std::string_view text) {
    std::vector<std::string> out(1);
    bool quoting = false;
    for (char c : text) {
        if (c == '"') {
            quoting = !quoting;
        } else if (c == ',' && !quoting) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// For "at+cfun=1\r" the line end is trimmed, the name becomes "AT+CFUN" and the handler gets "=1".
// An empty or unknown command gets ERROR.
std::string at_reply(ModemModel& modem, std::string_view command) {
    command = trim(command);
    // The split is at the first of the two characters, so "=?" reaches the handler whole.
    size_t split = command.find_first_of("=?");
    std::string name(command.substr(0, split));
    // Only the name is changed to upper case; the rest keeps its case because it can carry values
    // to be stored.
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string_view rest = split == std::string_view::npos ? std::string_view() : command.substr(split);
    for (const Command& c : kCommands)
        if (c.name == name) return c.handler(modem, rest);
    return std::string(kError);
}

}  // namespace sim
