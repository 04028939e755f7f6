#pragma once

#include <cstdint>
#include <span>

struct st_nx_cell_info {  // 20 bytes, zeroed by the caller
    char mcc[4];
    char mnc[4];
    uint32_t cell_id;
    uint32_t tac;
    int32_t signal;
};
static_assert(sizeof(st_nx_cell_info) == 20);

using nx_reg_state_handler_t = void (*)(int state);  // 1 means registered

int NX_NW_AddRegStateEventHandler(nx_reg_state_handler_t handler);
int NX_NW_GetNetworkNameMccMnc(char* name, int name_size, char* mcc, int mcc_size, char* mnc, int mnc_size);
int NX_NW_GetCurrCellInfo(st_nx_cell_info* info);

// A 3GPP PLMN identity (MCC digits 1-2, MCC 3 and MNC 3, MNC 1-2; nibbles low first) as digit
// strings; a filler digit F is dropped. Exposed for its tests.
void nx_nw_decode_plmn(std::span<const uint8_t, 3> plmn, char (&mcc)[4], char (&mnc)[4]);
