// The one system-wide switch: any mode other than normal pauses the bike-bus and BLE pollers;
// factory mode also pauses the MQTT and LTE supervision and the motion thread; update mode also
// drops phone-app frames for the bus. Kept low so that every subsystem may read it without
// reaching into the bike bus, which owns the frames that change it.
#pragma once

#include <cstdint>

enum class CommunicationMode : uint8_t { NORMAL = 0, SLAVE = 1, FACTORY = 2, UPDATE = 4 };

// A plain status word: one writer at a time, read by every thread without a lock.
CommunicationMode get_communication_mode();
void set_communication_mode(CommunicationMode mode);
