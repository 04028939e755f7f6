// The extra-data and battery queries of the cloud: answers built from fresh reads of the bike's
// parts (component queries of the bike bus), the SIM, the serving cell and the settings.
#pragma once

#include <cstdint>

inline constexpr int kQueryResponseBufSize = 1024;
inline constexpr int kPackedIccidSize = 10;

// The 207-byte extra-data answer to `request` (at least its 8 header bytes) with the packed ICCID,
// into `out` (kQueryResponseBufSize bytes); `out_len` gets 207, or 0 for a request too short to
// carry its RequestSerial. Queries the bike's parts and blocks until they answered or timed out.
void build_extra_response(const uint8_t* request, int request_len, const uint8_t* iccid, uint8_t* out, int* out_len);

// The 84-byte answer for battery `index` (0 to 2, the n-th pack present) into `out`
// (kQueryResponseBufSize bytes); `out_len` gets 84, or 0 for a request too short.
void build_battery_response(const uint8_t* request, int request_len, int index, uint8_t* out, int* out_len);

// post_iot_extra_message and iot_battery_task_handle are declared with the receive queue
// (zirko_handle.h).
