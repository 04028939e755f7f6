// velora-sim: the world around a host-built box (serial parties, modem, sensors, clock files),
// laid out in a sandbox folder and driven through a control socket.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "control.h"
#include "layout.h"
#include "modem_control.h"
#include "pass_file.h"
#include "simulator.h"

namespace {

// Used by both run and layout, so the two accept the same world. The options are bound by
// reference: `o` must live until parsing is done.
void add_world_options(CLI::App* cmd, sim::LayoutOptions& o) {
    cmd->add_option("--root", o.root, "sandbox folder (created when missing)")->required();
    cmd->add_option("--broker-port", o.broker_port, "port of the local MQTT broker")->required()->check(CLI::Range(1, 65535));
    cmd->add_option("--broker-host", o.broker_host, "host of the local MQTT broker")->capture_default_str();
    cmd->add_option("--user", o.user, "MQTT user name provisioned into iot.ini")->capture_default_str();
    cmd->add_option("--pass", o.pass, "MQTT password provisioned into iot.ini (visible in ps: prefer --pass-file or VELORA_SIM_PASS)")
        ->envname("VELORA_SIM_PASS");
    // The file is read during parsing and its password goes into the same field that --pass fills.
    // Throwing ValidationError makes a bad file end the program like any other wrong argument.
    cmd->add_option_function<std::string>("--pass-file", [&o](const std::string& path) {
        std::string error;
        if (!sim::read_pass_file(path, o.pass, error)) throw CLI::ValidationError("--pass-file", error);
    }, "MQTT password from the first line of FILE, readable by its owner only (mode 0600 or 0400)");
    cmd->add_option("--lib", o.lib, "service image copied to iot/lib/libVelora.so")->check(CLI::ExistingFile);
    // The limit of ten matches the number of NtpServer keys that provisioned_settings writes.
    cmd->add_option("--ntp", o.ntp, "time servers provisioned into iot.ini (host or host:port, at most 10)")
        ->expected(1, 10);
    cmd->add_option("--ping", o.ping, "MQTT keep-alive seconds (MqttPing)")->capture_default_str()->check(CLI::PositiveNumber);
    cmd->add_option("--setting", o.settings, "a further setting provisioned into iot.ini (Key=Value, repeatable)")
        ->check(CLI::Validator(
            [](std::string& s) {
                const size_t eq = s.find('=');
                // "=5" and "abc" are refused, while "Key=" passes with an empty value. A line
                // break is refused because each setting becomes one line of iot.ini and would
                // otherwise turn into two.
                const bool ok = eq != std::string::npos && eq > 0 && s.find('\n') == std::string::npos;
                return ok ? std::string() : std::string("not Key=Value");
            },
            "Key=Value"));
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes messages appear as they are printed even when stdout is a pipe or a
    // file, where it would otherwise be fully buffered.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    CLI::App app{"velora-sim: the simulated world of a host-built Velora box"};
    // Exactly one subcommand must be given, which lets the end of main treat "neither ctl nor
    // layout" as run.
    app.require_subcommand(1);

    sim::LayoutOptions options;
    CLI::App* run = app.add_subcommand("run", "lay out the sandbox and play the world until SIGINT, SIGTERM or `ctl stop`");
    add_world_options(run, options);
    sim::add_modem_options(*run);
    bool pace = false;
    run->add_flag("--pace", pace, "pace the serial lines at their baud rates (38400 bike bus and BLE line, 115200 factory line)");
    CLI::App* layout = app.add_subcommand("layout", "only lay out the sandbox, then exit");
    add_world_options(layout, options);

    std::string ctl_root;
    bool ctl_json = false;
    CLI::App* ctl = app.add_subcommand("ctl", "send one control command to the running simulator: ctl [--root DIR] [--json] VERB [ARGS...]");
    ctl->add_option("--root", ctl_root, "sandbox folder of the running simulator (env VELORA_SIM_ROOT)")
        ->envname("VELORA_SIM_ROOT");
    ctl->add_flag("--json", ctl_json, "print the answer as bare JSON (for jq); an error goes to stderr");
    ctl->prefix_command();  // everything from the verb on belongs to the verb
    ctl->footer("Verbs:\n" + sim::control_verbs_help());

    // The macro returns from main on --help or a parse error, so everything below works with
    // checked options.
    CLI11_PARSE(app, argc, argv);

    if (*ctl) {
        // The words are the verb and its arguments: `ctl --root box hub-lock-jam on` leaves
        // "hub-lock-jam" and "on".
        std::vector<std::string> words = ctl->remaining();
        // No verb takes "--json" as a word: after the verb it still means the flag.
        if (std::erase(words, std::string("--json")) > 0) ctl_json = true;
        // Wrong usage of ctl exits with 2, which keeps it apart from the 1 of a failed layout.
        if (words.empty()) {
            fprintf(stderr, "velora-sim ctl: no verb given (try: velora-sim ctl help)\n");
            return 2;
        }
        // The verbs are this program's own: listed without a running simulator.
        if (words.size() == 1 && words[0] == "help") {
            fputs(sim::control_verbs_help().c_str(), stdout);
            return 0;
        }
        // The root is checked here and not marked as required on the option, because `ctl help`
        // has to work without one.
        if (ctl_root.empty()) {
            fprintf(stderr, "velora-sim ctl: name the sandbox: --root DIR, or VELORA_SIM_ROOT (. <sandbox>/cloud.env sets it)\n");
            return 2;
        }
        return sim::control_client(ctl_root, words, ctl_json);
    }
    // The layout command ends here without ever constructing a Simulator.
    if (*layout) return sim::lay_out(options) ? 0 : 1;
    sim::Simulator world(options);
    // Pacing is set before run, which keeps control until the world is stopped and then supplies
    // the exit code.
    world.set_pace(pace);
    return world.run();
}
