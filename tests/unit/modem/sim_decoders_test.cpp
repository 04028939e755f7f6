// The modem layer's decoders of raw SIM files and of the network's PLMN identity.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "modem/nw/nx_nw.h"
#include "modem/sim/nx_sim.h"

namespace {

// Checks the decoders of swapped-nibble digits against tables of raw bytes and expected text. A
// Case goes through decode_imsi or decode_iccid, which give the decoder a buffer of the stated
// size, compare the returned count with the length of the text and hand the text back for
// comparison. The network identity decoder has fixed sizes and gets its own table.
struct Case {
    const char* what;
    std::vector<uint8_t> ef;
    int size;
    const char* text;
};

std::string decode_imsi(const std::vector<uint8_t>& ef, int size) {
    // The size must be at least 1, as the result is read as a C string. The X filling keeps a
    // terminator the decoder forgot from being hidden by zeros already in the buffer.
    std::vector<char> out(static_cast<size_t>(size), 'X');
    int n = nx_sim_decode_imsi(ef, out.data(), size);
    EXPECT_EQ(n, static_cast<int>(strlen(out.data())));
    return out.data();
}

std::string decode_iccid(const std::vector<uint8_t>& ef, int size) {
    std::vector<char> out(static_cast<size_t>(size), 'X');
    int n = nx_sim_decode_iccid(ef, out.data(), size);
    EXPECT_EQ(n, static_cast<int>(strlen(out.data())));
    return out.data();
}

}  // namespace

TEST(SimDecoders, Imsi) {
    // Low nibble first: 0x49 gives only its high nibble 4, then 0x06 gives 6 and 0, so the text
    // starts 460. A size of 6 leaves five digits and the terminator.
    const Case cases[] = {
        {"15 digits: the length byte skipped, type nibble skipped",
         {0x08, 0x49, 0x06, 0x10, 0x21, 0x43, 0x65, 0x87, 0x09}, 20, "460011234567890"},
        {"14 digits end with a filler nibble", {0x08, 0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43, 0xF5}, 20,
         "23456789012345"},
        {"stops at an unused byte", {0x08, 0x29, 0x43, 0xFF, 0x21, 0x43}, 20, "234"},
        {"cut to the caller's buffer", {0x08, 0x49, 0x06, 0x10, 0x21, 0x43, 0x65, 0x87, 0x09}, 6, "46001"},
        {"only the length byte", {0x08}, 20, ""},
        {"nothing at all", {}, 20, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_imsi(c.ef, c.size), c.text) << c.what;
}

TEST(SimDecoders, Iccid) {
    // An F nibble beside a digit is printed here, while in the IMSI it ends the text; a whole 0xFF
    // byte ends both.
    const Case cases[] = {
        {"20 digits, low nibble first", {0x98, 0x68, 0x10, 0x12, 0x08, 0x21, 0x43, 0x65, 0x87, 0x09}, 32,
         "89860121801234567890"},
        {"19 digits show their filler", {0x98, 0x68, 0x10, 0x12, 0x08, 0x21, 0x43, 0x65, 0x87, 0xF9}, 32,
         "8986012180123456789F"},
        {"hexadecimal digits stay as they are", {0xA9, 0x0B}, 32, "9AB0"},
        {"stops at an unused byte", {0x98, 0x68, 0xFF, 0x12}, 32, "8986"},
        {"a full buffer ends it, even mid-byte", {0x98, 0x68, 0x10}, 4, "898"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_iccid(c.ef, c.size), c.text) << c.what;
}

TEST(SimDecoders, NothingIsWrittenWithoutRoom) {
    // Stays X only if a size of 0 suppresses the terminator as well as the digits.
    char none = 'X';
    const std::vector<uint8_t> ef{0x08, 0x49};
    EXPECT_EQ(nx_sim_decode_imsi(ef, &none, 0), 0);
    EXPECT_EQ(nx_sim_decode_iccid(ef, nullptr, 32), 0);
    EXPECT_EQ(none, 'X');
}

TEST(SimDecoders, PlmnIdentity) {
    struct Plmn {
        std::array<uint8_t, 3> bytes;
        const char* mcc;
        const char* mnc;
    };
    const Plmn cases[] = {
        {{0x64, 0xF0, 0x10}, "460", "01"},   // two-digit MNC: its third digit is the filler
        {{0x13, 0x00, 0x62}, "310", "260"},  // three digits
        {{0x32, 0xF4, 0x05}, "234", "50"},
    };
    for (const Plmn& c : cases) {
        // Prefilled so that a two-digit MNC needs its own terminator: without it, 01 would read as
        // 01x.
        char mcc[4] = "xxx";
        char mnc[4] = "xxx";
        nx_nw_decode_plmn(c.bytes, mcc, mnc);
        EXPECT_STREQ(mcc, c.mcc);
        EXPECT_STREQ(mnc, c.mnc);
    }
}
