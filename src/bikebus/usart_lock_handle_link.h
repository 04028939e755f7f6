// The link's internals (usart_lock_handle.cpp): opening and closing the port, the reader's shortcut to
// the phone relay, the ageing of the communication mode and the polling schedule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bikebus/usart_lock_handle.h"
#include "serial/bus_frame.h"
#include "support/communication_mode.h"

int lock_open_com();
int lock_usart_CloseCom();

// For the handlers: 1 when the pending exchange awaits `id`.
int request_com_awaits(MsgId id);

// The reader's shortcut of the bike-bus line: a valid frame for the phone app goes to the relay
// and never reaches the handler table. True when it took the frame.
bool bike_bus_reader_shortcut(std::span<const uint8_t> frame);

// The mode itself is support/communication_mode.h; the bus ages it back to normal.
void check_communication_mode();

// The polling schedule: 78 data-less frame templates; three rows carry data that the poller fills.
inline constexpr size_t kPollRows = 78;
inline constexpr size_t kPollRowSize = 10;
using PollRow = std::array<uint8_t, kPollRowSize>;
extern const std::array<PollRow, kPollRows> ebike_send;

struct PollValues {
    uint8_t lte_csq;     // 0xF40B
    bool gps_valid;      // 0xF435
    uint16_t gps_snr;    // 0xF409
};
inline constexpr size_t kPollFrameMax = kFrameOverhead + 2;
// The frame the poller sends for one row; returns its length.
size_t build_poll_frame(const PollRow& row, const PollValues& values, std::span<uint8_t, kPollFrameMax> out);
