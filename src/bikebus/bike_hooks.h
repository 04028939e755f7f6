// Calls the bike bus makes into the layers above it (the BLE line, the power manager, the firmware
// update, the cloud). The bus only declares them; start-up installs them, so that the bus compiles
// and reads without those layers. A hook not installed does nothing and answers 0.
#pragma once

#include <cstdint>

#include "serial/message_ids.h"

struct Msg;  // a parsed bus frame (usart_lock_handle_answers.h)

struct BikeBusHooks {
    // The phone relay: a bus frame addressed to the phone app.
    void (*relay_to_phone)(const void* frame, int len) = [](const void*, int) {};
    // A frame the box itself sends to the phone app, queued on the BLE line.
    int (*post_to_phone)(const void* frame, int len) = [](const void*, int) { return 0; };
    // The BLE line: a frame out, one exchange with an awaited answer, the key line.
    int (*send_to_ble)(const void* frame, int len) = [](const void*, int) { return 0; };
    int (*request_ble)(MsgId id, const void* frame, int len, void* answer) =
        [](MsgId, const void*, int, void*) { return 0; };
    int (*ble_key_line)(int on) = [](int) { return 0; };
    // The hub-lock answers the bus receives for the BLE line's lock exchange.
    int (*hub_lock_answer)(const Msg& m) = [](const Msg&) { return 0; };
    // The power manager: the CAN transceiver line, taken when the bus opens and released when it closes.
    int (*open_can_line)() = [] { return 0; };
    int (*close_can_line)() = [] { return 0; };
    // The firmware updates a bus command starts.
    void (*opencpu_upgrade)(int reply_line, const void* frame, int len) = [](int, const void*, int) {};
    int (*update_opencpu)() = [] { return 0; };
    void (*usb_update_ble)() = [] {};
    void (*usb_update_gd)() = [] {};
    // The cloud: an event of the bike state to publish.
    int (*raise_event)(int type) = [](int) { return 0; };
};

// Installed once at start-up, before any bus thread runs.
void install_bike_bus_hooks(const BikeBusHooks& hooks);
const BikeBusHooks& bike_bus_hooks();
