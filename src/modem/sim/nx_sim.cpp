/*
 * Reads the subscriber and card numbers from the SIM and unpacks their digits, stored two to a
 * byte, into the caller's buffer. The getters check the buffer before they ask the modem. A
 * successful read returns 0 even when the decoded text is empty or cut.
 */
#include "modem/sim/nx_sim.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "modem/qmi/uim/src/nx_qmi_uim.h"
#include "support/byte_codec.h"

namespace {

constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kGsmFolder = 0x7FFF;  // the USIM application folder
constexpr uint16_t kEfImsi = 0x6F07;
constexpr uint16_t kEfIccid = 0x2FE2;
constexpr std::array<uint16_t, 2> kImsiPath{kMasterFile, kGsmFolder};
constexpr std::array<uint16_t, 1> kIccidPath{kMasterFile};

constexpr uint8_t kUnusedByte = 0xFF;
constexpr uint8_t kFillerNibble = 0xF;

// Appends while there is room for the digit and the NUL; false once full.
bool put(char* out, int size, int& len, char c) {
    // With size 4, digits go in at positions 0 to 2 and the fourth is refused, which keeps
    // position 3 for the NUL.
    if (len + 1 >= size) return false;
    out[len++] = c;
    return true;
}

}  // namespace

int nx_sim_decode_imsi(std::span<const uint8_t> ef, char* out, int size) {
    if (!out || size <= 0) return 0;
    int len = 0;
    // Bytes 08 29 26 decode to "262": 08 is skipped, 29 gives only its high 2, and 26 gives 6,
    // then 2. Empty input never enters the loop and gives "".
    for (size_t i = 1; i < ef.size() && ef[i] != kUnusedByte; ++i) {
        const uint8_t lo = ef[i] & 0x0f;
        const uint8_t hi = ef[i] >> 4;
        // Byte 1 carries the first digit in its high nibble only; the low one is the identity type.
        if (i > 1) {
            if (lo == kFillerNibble || !put(out, size, len, static_cast<char>('0' + lo))) break;
        }
        if (hi == kFillerNibble || !put(out, size, len, static_cast<char>('0' + hi))) break;
    }
    out[len] = '\0';
    return len;
}

int nx_sim_decode_iccid(std::span<const uint8_t> ef, char* out, int size) {
    if (!out || size <= 0) return 0;
    int len = 0;
    for (size_t i = 0; i < ef.size() && ef[i] != kUnusedByte; ++i) {
        // Bytes 98 94 become "8949". A full buffer may end the text between the two digits of a
        // byte.
        if (!put(out, size, len, hex_digit(ef[i])) || !put(out, size, len, hex_digit(ef[i] >> 4))) break;
    }
    out[len] = '\0';
    return len;
}

int NX_SIM_GetIMSI(char* out, int size) {
    if (!out || size <= 0) return -1;
    std::optional<std::vector<uint8_t>> ef = nx::uim_read_transparent(kImsiPath, kEfImsi);
    if (!ef) return -1;
    nx_sim_decode_imsi(*ef, out, size);
    return 0;
}

int NX_SIM_GetICCID(char* out, int size) {
    if (!out || size <= 0) return -1;
    std::optional<std::vector<uint8_t>> ef = nx::uim_read_transparent(kIccidPath, kEfIccid);
    if (!ef) return -1;
    nx_sim_decode_iccid(*ef, out, size);
    return 0;
}
