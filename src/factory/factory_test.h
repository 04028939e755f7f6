// The factory station's commands: one table of 28 {message id, handler}, searched in order. A
// handler replies on the factory line, forwards to the GD32 (destination 8) or the BLE chip
// (destination 7) with the requester's source kept, or does nothing. Replies and forwards go
// through the device-function registry (factory-line, bike-bus and BLE sends).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "serial/message_ids.h"

int factory_test_init();

inline constexpr size_t kFactoryCommands = 28;
inline constexpr const char* kNetLedNode = "/sys/bus/platform/drivers/ledctrl/net_led";
inline constexpr const char* kGpsLedNode = "/sys/bus/platform/drivers/ledctrl/gps_led";

// Runs the handler of the frame's id: its result (0, or -1 when it declines to answer); 0 for an
// id not in the table, a frame not addressed to the box, or a frame that is not a valid bus frame.
int handle_factory_frame(const char* frame, int len);

// The ids of the table in its order.
extern const std::array<MsgId, kFactoryCommands> kFactoryCommandIds;
// The handler name of an id of the table ("opencpu_app_version"), nullptr for other ids.
const char* factory_command_name(MsgId id);
