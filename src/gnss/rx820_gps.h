// The location client: navigation start and stop over the modem services socket, the NMEA
// indications sorted into the six sentence slots, and the GSV cycle collection.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "gnss/nmea.h"

// Location service messages this client uses.
enum class LocMsg : uint16_t { StartReq = 0x22, StopReq = 0x23, PositionReportInd = 0x24, NmeaInd = 0x26 };
inline constexpr int kLocSessionId = 1;
inline constexpr std::size_t kNmeaInfoSize = nmea::SentenceSlots::kBufferSize;  // 6 x 201 bytes

// 0 when navigation was started; -1 when it already was, or the client could not open or start.
int rx820_loc_start_navigation();
// 0 when navigation was stopped; -1 when it was not started.
int rx820_loc_stop_navigation();
bool rx820_loc_navigating();
// -1 for a null buffer or without navigation; otherwise the six slots copied in (slot order), 0.
int rx820_loc_get_nmea_info(char* buffer);

// One NMEA event indication of the location service (its indication thread).
void rx820_loc_nmea_ind(std::string_view sentence);
// A GSV sentence into the cycle in progress (see nmea::GsvCollector).
int rx820_get_all_gpgsv_data(std::string_view sentence);
// The cycle hand-over between the indication thread and the parser.
nmea::GsvCollector& rx820_gsv_collector();
// The console line of a sentence refused for its checksum (computed/received), which field
// engineers look for.
void print_crc_mismatch(const nmea::Checksum& sums);
