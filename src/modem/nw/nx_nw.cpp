/*
 * Serves registration events, operator name and codes, and LTE cell data from the modem's NAS
 * queries. The getters ask the modem on each call; the shared state is the registered handler and
 * the last state reported, both under one mutex. Serving-system indications reach the handler only
 * when the registration state differs from the last one reported.
 */
#include "modem/nw/nx_nw.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "modem/nx_text.h"
#include "modem/qmi/nas/src/nx_qmi_nas.h"

namespace {

constexpr uint8_t kFillerDigit = 0xF;
constexpr int kNoState = -1;

struct Nw {
    std::mutex mutex;
    nx_reg_state_handler_t handler = nullptr;
    int last_state = kNoState;  // the first indication always counts
};
Nw nw;

void on_serving_system(const nx::NasServingSystem& serving) {
    nx_reg_state_handler_t handler = nullptr;
    {
        std::lock_guard lock(nw.mutex);
        if (!nw.handler || serving.registration_state == nw.last_state) return;
        nw.last_state = serving.registration_state;
        handler = nw.handler;
    }
    // Called after the mutex is released, so a handler that registers another one does not block
    // on it.
    handler(serving.registration_state);
}

// Callers pass three digits, so the terminator still fits the four bytes when none is a filler.
void put_digits(char (&out)[4], std::initializer_list<uint8_t> digits) {
    int n = 0;
    for (uint8_t d : digits)
        if (d != kFillerDigit) out[n++] = static_cast<char>('0' + d);
    out[n] = '\0';
}

}  // namespace

// For 262/01 the bytes 62 F2 10 give the digits 2, 6, 2 and 0, 1, F; the F is dropped, leaving
// "262" and "01".
void nx_nw_decode_plmn(std::span<const uint8_t, 3> plmn, char (&mcc)[4], char (&mnc)[4]) {
    put_digits(mcc, {static_cast<uint8_t>(plmn[0] & 0x0f), static_cast<uint8_t>(plmn[0] >> 4),
                     static_cast<uint8_t>(plmn[1] & 0x0f)});
    put_digits(mnc, {static_cast<uint8_t>(plmn[2] & 0x0f), static_cast<uint8_t>(plmn[2] >> 4),
                     static_cast<uint8_t>(plmn[1] >> 4)});
}

int NX_NW_AddRegStateEventHandler(nx_reg_state_handler_t handler) {
    if (!nx::nas_get_serving_system()) return -1;
    {
        std::lock_guard lock(nw.mutex);
        nw.handler = handler;
    }
    nx::nas_set_serving_system_handler(on_serving_system);
    return 0;
}

int NX_NW_GetNetworkNameMccMnc(char* name, int name_size, char* mcc, int mcc_size, char* mnc, int mnc_size) {
    if (!name && !mcc && !mnc) return -1;
    std::optional<nx::NasServingSystem> serving = nx::nas_get_serving_system();
    if (!serving || !serving->has_plmn) return -1;
    if (mcc && mcc_size > 0) snprintf(mcc, static_cast<size_t>(mcc_size), "%d", serving->mcc);
    // The width keeps leading zeros: 1 becomes "01" or, with three digits, "001".
    if (mnc && mnc_size > 0)
        snprintf(mnc, static_cast<size_t>(mnc_size), serving->mnc_three_digits ? "%03d" : "%02d", serving->mnc);
    if (name && name_size > 0) snprintf(name, static_cast<size_t>(name_size), "%s", serving->description.c_str());
    return 0;
}

int NX_NW_GetCurrCellInfo(st_nx_cell_info* info) {
    if (!info) return -1;
    std::optional<nx::NasCellLocation> location = nx::nas_get_cell_location();
    if (!location) return -1;
    // Without an LTE cell the call still succeeds, and info stays as the caller passed it.
    if (!location->lte) return 0;
    std::optional<int32_t> signal = nx::nas_get_signal_strength(nx::kNasSignalMaskLteRsrp);
    if (!signal) return -1;
    nx_nw_decode_plmn(location->lte->plmn, info->mcc, info->mnc);
    info->cell_id = location->lte->cell_id;
    info->tac = location->lte->tac;
    info->signal = *signal;
    return 0;
}
