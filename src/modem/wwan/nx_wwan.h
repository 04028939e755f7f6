#pragma once

#include <cstdint>

// Data-call states of a profile slot.
enum nx_wwan_state : int { NX_WWAN_IDLE = 0, NX_WWAN_CONNECTING = 1, NX_WWAN_CONNECTED = 2, NX_WWAN_DISCONNECTING = 3 };

// Socket-address storage blocks as the data service fills them: family in the first two bytes,
// the raw address from byte 8.
struct __attribute__((packed)) st_nx_wwan_addr {
    uint16_t v4_valid;
    uint8_t pad0[2];
    uint8_t v4_iface[128];
    uint8_t v4_gateway[128];
    uint8_t v4_dns1[128];
    uint8_t v4_dns2[128];
    uint16_t v6_valid;  // byte 516
    uint8_t pad1[2];
    uint8_t v6_iface[128];  // byte 520
    uint8_t v6_gateway[128];
    uint8_t v6_dns1[128];
    uint8_t v6_dns2[128];
};
static_assert(sizeof(st_nx_wwan_addr) == 1032);

using nx_conn_state_handler_t = void (*)(int profile, int state, void* user);

int NX_WWAN_Initialize();
int NX_WWAN_AddConnStateEventHandler(nx_conn_state_handler_t handler, void* user);
int NX_WWAN_GetAPN(int profile, char* apn, int apn_size, char* user, int user_size, char* password, int password_size);
int NX_WWAN_SetAPN(int profile, const char* apn, const char* user, const char* password);
int NX_WWAN_StartDataCall(int profile);
int NX_WWAN_StopDataCall(int profile);
int NX_WWAN_GetDeviceName(int profile, char* out, int size);
int NX_WWAN_GetIPAddr(int profile, st_nx_wwan_addr* addr);
