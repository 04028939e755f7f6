// Network access service: serving system and its indications, cell location, signal strength.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace nx {

struct NasServingSystem {
    int registration_state = 0;  // as the network reports it; 1 registered
    bool has_plmn = false;       // the current network's identity was reported
    int mcc = 0;
    int mnc = 0;
    bool mnc_three_digits = false;
    std::string description;
};

struct NasLteCell {
    std::array<uint8_t, 3> plmn{};  // 3GPP PLMN identity
    uint32_t cell_id = 0;
    uint32_t tac = 0;
};

struct NasCellLocation {
    std::optional<NasLteCell> lte;  // empty when the modem reports no LTE serving cell
};

inline constexpr uint16_t kNasSignalMaskLteRsrp = 0x80;

std::optional<NasServingSystem> nas_get_serving_system();                // message 0x24
std::optional<NasCellLocation> nas_get_cell_location();                  // message 0x43
std::optional<int32_t> nas_get_signal_strength(uint16_t request_mask);  // message 0x20

// Called on the client's callback thread for every serving-system indication.
using NasServingSystemHandler = void (*)(const NasServingSystem& serving);
void nas_set_serving_system_handler(NasServingSystemHandler handler);

}  // namespace nx
