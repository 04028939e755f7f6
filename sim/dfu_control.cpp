/*
 * Lets control commands steer and inspect the DFU target inside the simulated BLE chip. Each verb
 * checks its words first and looks the chip up second, so a refused command changes nothing.
 * Settings go straight into the DFU target or the chip's line faults, and the state queries read
 * the target's JSON and add whether the chip is in its bootloader.
 */
#include "dfu_control.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "ble_mcu.h"
#include "simulator.h"
#include "verb_words.h"

namespace sim {
namespace {

using verb::number;
using verb::usage;

constexpr std::string_view kBleLine = "ttyHSL2";
constexpr unsigned kSlowAnswerMs = 6000;  // past the box's 5-second read time

// A missing device and a device of another class both come out as null, so callers test just one
// pointer.
BleMcu* ble_mcu(Simulator& sim) { return dynamic_cast<BleMcu*>(sim.device(kBleLine)); }

std::string no_chip() { return "error no BLE chip on " + std::string(kBleLine); }

}  // namespace

std::string verb_dfu_fault(Simulator& sim, DfuVerbArgs args) {
    constexpr std::string_view kUsage = "dfu-fault none|silent|crc|slow|long-response|early-restart";
    const std::optional<DfuFault> fault = args.size() == 1 ? dfu_fault_from(args[0]) : std::nullopt;
    if (!fault) return usage(kUsage);
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    // The delay is written for each fault, so `none` or `crc` after `slow` brings it back to 0. A
    // delay set on this line by other means is overwritten too.
    ble->dfu().set_fault(*fault);
    // Slow answers are the line's delay, so the switch request and the probe are late too.
    ble->faults().delay_ms = *fault == DfuFault::SLOW ? kSlowAnswerMs : 0;
    printf("sim: ble: dfu fault %s\n", args[0].c_str());
    return "ok dfu-fault " + args[0];
}

std::string verb_dfu_mtu(Simulator& sim, DfuVerbArgs args) {
    constexpr std::string_view kUsage = "dfu-mtu N";
    // The bound 0xffff matches the uint16_t that the value is cast to below.
    const std::optional<unsigned> mtu = args.size() == 1 ? number(args[0], 0xffff) : std::nullopt;
    if (!mtu) return usage(kUsage);
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    ble->dfu().set_mtu(static_cast<uint16_t>(*mtu));
    return "ok dfu-mtu " + args[0];
}

std::string verb_dfu_state(Simulator& sim, DfuVerbArgs args) {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "exit")) return usage("dfu-state [exit]");
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    if (!args.empty()) ble->set_bootloader(false);  // the bootloader gives up and starts the application
    // Read after a possible exit, so the answer describes the chip as the verb leaves it.
    nlohmann::json out = ble->dfu().to_json();
    out["bootloader"] = ble->in_bootloader();
    return "ok " + out.dump();
}

nlohmann::json ble_flash_state(const Simulator& sim) {
    // Simulator::device() hands out the devices for verbs; reading one changes nothing.
    const auto* ble = dynamic_cast<const BleMcu*>(const_cast<Simulator&>(sim).device(kBleLine));
    if (!ble) return nullptr;
    // While an image is coming in, the block counts belong to it, but size, crc and version still
    // describe the last image finished.
    const nlohmann::json dfu = ble->dfu().to_json();
    return {{"blocks_done", dfu["blocks_done"]}, {"blocks_total", dfu["blocks_total"]}, {"size", dfu["size"]},
            {"crc", dfu["crc"]},                 {"version", dfu["version"]},           {"bootloader", ble->in_bootloader()}};
}

}  // namespace sim
