/*
 * Handlers for the text commands that drive the simulated BLE chip and the phone behind it. Each
 * takes the words after the verb, checks their number, finds the chip on its serial line, acts on
 * it and returns a single reply, which on success starts with "ok". Nothing is kept here:
 * connection, key line, readings and logs live in the BleMcu, so the order of commands matters,
 * and phone-send fails until phone-connect has been given.
 */
#include "ble_control.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "ble_mcu.h"
#include "bike_parts.h"
#include "simulator.h"
#include "support/byte_codec.h"
#include "verb_words.h"

namespace sim {
namespace {

using verb::number;
using verb::on_off;
using verb::usage;

constexpr std::string_view kBleLine = "ttyHSL2";
constexpr unsigned kDefaultLogEntries = 16;

// Null when the line holds another kind of device, so each handler tests the result before using
// it.
BleMcu* ble_mcu(Simulator& sim) { return dynamic_cast<BleMcu*>(sim.device(kBleLine)); }

std::string no_chip() { return "error no BLE chip on " + std::string(kBleLine); }

// A node name ("MOTOR", "BOX") or an address number.
std::optional<NodeAddress> node_address(std::string_view word) {
    // Names are compared through node_name itself, so there is no reverse table to keep in step.
    // The counter is wider than a byte because a uint8_t could never pass 0xff and the loop would
    // not end.
    for (unsigned a = 0; a <= 0xff; ++a)
        if (node_name(static_cast<NodeAddress>(a)) == word) return static_cast<NodeAddress>(a);
    if (auto n = number(word, 0xff)) return static_cast<NodeAddress>(*n);
    return std::nullopt;
}

// No word means 16 entries, and a second word gives nullopt, which the callers answer with their
// usage text. A count above what the log holds returns the whole log.
std::optional<size_t> entries(BleVerbArgs args) {
    if (args.empty()) return kDefaultLogEntries;
    if (args.size() != 1) return std::nullopt;
    return number(args[0], 1000);
}

}  // namespace

std::string verb_phone_connect(Simulator& sim, BleVerbArgs args) {
    if (!args.empty()) return usage("phone-connect");
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    ble->phone_connect();
    return "ok phone connected";
}

std::string verb_phone_disconnect(Simulator& sim, BleVerbArgs args) {
    if (!args.empty()) return usage("phone-disconnect");
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    ble->phone_disconnect();
    return "ok phone disconnected";
}

std::string verb_phone_send(Simulator& sim, BleVerbArgs args) {
    constexpr std::string_view kUsage = "phone-send FRAME_HEX | phone-send DST ID [DATA_HEX]";
    std::vector<uint8_t> frame;
    if (args.size() == 1) {
        // A whole frame as the app built it; passed on as it stands, right or wrong.
        auto bytes = hex_decode(args[0]);
        if (!bytes || bytes->empty()) return usage(kUsage);
        frame = std::move(*bytes);
    } else if (args.size() == 2 || args.size() == 3) {
        std::optional<NodeAddress> dst = node_address(args[0]);
        std::optional<unsigned> id = number(args[1], 0xffff);
        // With two words the data is an empty vector, not nullopt, so that nullopt keeps the one
        // meaning of unreadable hex.
        auto data = args.size() == 3 ? hex_decode(args[2]) : std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{});
        if (!dst || !id || !data) return usage(kUsage);
        // The buffer starts at the full frame size and is cut to the length the builder reports; a
        // length of 0 leaves it empty and the command is refused.
        frame.resize(data->size() + kFrameOverhead);
        frame.resize(build_bus_frame(*dst, NodeAddress::APP, static_cast<MsgId>(*id), *data, frame));
        if (frame.empty()) return usage(kUsage);
    } else {
        return usage(kUsage);
    }
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    if (!ble->phone_send(frame)) return "error no phone connected (try: phone-connect)";
    printf("sim: ble: phone sends %s\n", hex_encode(frame).c_str());
    return "ok sent " + hex_encode(frame);
}

std::string verb_phone_last(Simulator& sim, BleVerbArgs args) {
    std::optional<size_t> n = entries(args);
    if (!n) return usage("phone-last [N]");
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    return "ok " + ble->phone_log(*n).dump();
}

std::string verb_ble_frames(Simulator& sim, BleVerbArgs args) {
    std::optional<size_t> n = entries(args);
    if (!n) return usage("ble-frames [N]");
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    return "ok " + ble->control_log(*n).dump();
}

std::string verb_ble_key(Simulator& sim, BleVerbArgs args) {
    // `set` is empty both for no word and for a bad word; the size test below tells them apart.
    // Without a word the verb only reports the key state.
    std::optional<bool> set = args.size() == 1 ? on_off(args[0]) : std::nullopt;
    if (args.size() > 1 || (args.size() == 1 && !set)) return usage("ble-key [on|off]");
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    if (set) ble->set_key_line(*set);
    return "ok " + ble->key_state().dump();
}

std::string verb_ble_battery(Simulator& sim, BleVerbArgs args) {
    constexpr std::string_view kUsage = "ble-battery [voltage MV] [charging on|off] [main N]";
    if (args.size() % 2 != 0) return usage(kUsage);
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    // Changes are collected in a copy and stored after the last pair, so "voltage 3700 charging
    // maybe" changes nothing. A repeated key takes its last value, and no words at all just report
    // the readings.
    BleReadings next = ble->readings();
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string& key = args[i];
        const std::string& value = args[i + 1];
        if (key == "voltage") {
            auto mv = number(value, 0xffff);
            if (!mv) return usage(kUsage);
            next.backup_mv = static_cast<uint16_t>(*mv);
        } else if (key == "charging") {
            auto on = on_off(value);
            if (!on) return usage(kUsage);
            next.backup_charging = *on;
        } else if (key == "main") {
            auto status = number(value, 0xff);
            if (!status) return usage(kUsage);
            next.main_status = static_cast<uint8_t>(*status);
        } else {
            return usage(kUsage);
        }
    }
    ble->readings() = next;
    return "ok " + next.to_json().dump();
}

std::string verb_ble_silent(Simulator& sim, BleVerbArgs args) {
    std::optional<bool> on = args.size() == 1 ? on_off(args[0]) : std::nullopt;
    if (!on) return usage("ble-silent on|off");
    BleMcu* ble = ble_mcu(sim);
    if (!ble) return no_chip();
    ble->faults().silent = *on;
    printf("sim: ble: silent %s\n", *on ? "on" : "off");
    return std::string("ok ble-silent ") + (*on ? "on" : "off");
}

}  // namespace sim
