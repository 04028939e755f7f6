/*
 * Encrypts and decrypts 16-byte blocks with AES-128 and computes modular powers. A key is first
 * expanded into eleven round keys, which the block functions then apply to a local state, forwards
 * to encrypt and backwards to decrypt. AES_Init stores one such schedule in a table shared by the
 * whole process, and AES_Encrypt and AES_Decrypt use whatever it holds at the time, so the key
 * must be set before them and a new one affects every later call. Both work inside the output
 * buffer, one block at a time, with no chaining between blocks.
 */
#include "ble/Aes.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::array<uint8_t, 256> kSbox = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Swaps index and value, which works because each byte value occurs once in the box: box[0] is
// 0x63, so inv[0x63] becomes 0.
constexpr std::array<uint8_t, 256> invert(const std::array<uint8_t, 256>& box) {
    std::array<uint8_t, 256> inv{};
    for (size_t i = 0; i < box.size(); ++i) inv[box[i]] = static_cast<uint8_t>(i);
    return inv;
}
constexpr std::array<uint8_t, 256> kInvSbox = invert(kSbox);
static_assert(kInvSbox[0x63] == 0x00 && kInvSbox[0x16] == 0xff, "inverse S-box of the standard");

// One constant per round, each the xtime of the one before; 0x80 overflows the byte and gives
// 0x1b.
constexpr std::array<uint8_t, kAesRounds> kRcon = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (0x11B).
constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00)); }

// Shift-and-add multiplication with XOR as the addition. For 0x57 times 3, r takes 0x57, a doubles
// to 0xae, and r ends as 0x57 ^ 0xae = 0xf9.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

// The state is column-major as in the standard: byte r + 4c is row r of column c.
using State = std::array<uint8_t, kAesBlock>;

// XOR undoes itself, so encryption and decryption share this step.
void add_round_key(State& s, const AesRoundKeys& rk, size_t round) {
    for (size_t i = 0; i < kAesBlock; ++i) s[i] ^= rk[round * kAesBlock + i];
}

void sub_bytes(State& s, const std::array<uint8_t, 256>& box) {
    for (uint8_t& b : s) b = box[b];
}

// Row r moves r columns to the left (encrypting) or right (decrypting).
void shift_rows(State& s, bool inverse) {
    // Reads come from s and writes go to the copy; moving in place would overwrite bytes that
    // later columns still need. Row 0 does not move and is right from the copy.
    State t = s;
    for (size_t r = 1; r < 4; ++r)
        for (size_t c = 0; c < 4; ++c) {
            // Adding 4 first keeps the index from going below zero: when decrypting, column 0 of
            // row 1 comes from column (0 + 4 - 1) % 4 = 3.
            const size_t from = inverse ? (c + 4 - r) % 4 : (c + r) % 4;
            t[r + 4 * c] = s[r + 4 * from];
        }
    s = t;
}

void mix_columns(State& s, bool inverse) {
    // Only the first matrix row is stored; each further row is the one above turned right by one.
    // Row 1 picks m[3], m[0], m[1], m[2], which is 1, 2, 3, 1 when encrypting.
    const std::array<uint8_t, 4> m = inverse ? std::array<uint8_t, 4>{0x0e, 0x0b, 0x0d, 0x09}
                                             : std::array<uint8_t, 4>{0x02, 0x03, 0x01, 0x01};
    for (size_t c = 0; c < 4; ++c) {
        // A copy of the column, since all four results need the old bytes.
        const std::array<uint8_t, 4> col{s[4 * c], s[4 * c + 1], s[4 * c + 2], s[4 * c + 3]};
        for (size_t r = 0; r < 4; ++r)
            s[4 * c + r] = static_cast<uint8_t>(gmul(col[0], m[(4 - r) % 4]) ^ gmul(col[1], m[(5 - r) % 4]) ^
                                                gmul(col[2], m[(6 - r) % 4]) ^ gmul(col[3], m[(7 - r) % 4]));
    }
}

struct Cipher {
    AesRoundKeys g_roundKeyTable{};  // zeros until the first key agreement
};
Cipher cipher;

}  // namespace

AesRoundKeys aes128_expand_key(std::span<const uint8_t, kAesKeySize> key) {
    AesRoundKeys w{};
    std::copy(key.begin(), key.end(), w.begin());
    // Builds 44 words of four bytes, each the XOR of the word four places back and the previous
    // one. Every fourth word first passes the previous one through the S-box and a round constant,
    // from kRcon[0] at i = 4 to kRcon[9] at i = 40.
    for (size_t i = 4; i < 4 * (kAesRounds + 1); ++i) {
        std::array<uint8_t, 4> t{w[4 * i - 4], w[4 * i - 3], w[4 * i - 2], w[4 * i - 1]};
        if (i % 4 == 0) {
            // The braces build a whole new array before the assignment, so t[0] is still the old
            // byte when it is read last.
            t = {kSbox[t[1]], kSbox[t[2]], kSbox[t[3]], kSbox[t[0]]};  // RotWord, SubWord
            t[0] ^= kRcon[i / 4 - 1];
        }
        for (size_t j = 0; j < 4; ++j) w[4 * i + j] = static_cast<uint8_t>(w[4 * (i - 4) + j] ^ t[j]);
    }
    return w;
}

AesBlock aes128_encrypt_block(const AesRoundKeys& rk, std::span<const uint8_t, kAesBlock> in) {
    State s{};
    std::copy(in.begin(), in.end(), s.begin());
    add_round_key(s, rk, 0);
    for (size_t round = 1; round <= kAesRounds; ++round) {
        sub_bytes(s, kSbox);
        shift_rows(s, false);
        // The last round has no column mixing; decryption matches this by skipping it at round 0.
        if (round != kAesRounds) mix_columns(s, false);
        add_round_key(s, rk, round);
    }
    return s;
}

AesBlock aes128_decrypt_block(const AesRoundKeys& rk, std::span<const uint8_t, kAesBlock> in) {
    State s{};
    std::copy(in.begin(), in.end(), s.begin());
    add_round_key(s, rk, kAesRounds);
    // Runs from 9 down to 0. The test comes before the decrement because an unsigned counter is
    // never below zero.
    for (size_t round = kAesRounds; round-- > 0;) {
        shift_rows(s, true);
        sub_bytes(s, kInvSbox);
        // The key comes off before the columns are unmixed, the reverse of encryption, which mixes
        // first and adds the key last.
        add_round_key(s, rk, round);
        if (round != 0) mix_columns(s, true);
    }
    return s;
}

void AES_Init(const uint8_t* key) {
    // A null key leaves the previous table in force.
    if (key == nullptr) return;
    cipher.g_roundKeyTable = aes128_expand_key(std::span<const uint8_t, kAesKeySize>(key, kAesKeySize));
}

const AesRoundKeys& aes_round_keys() { return cipher.g_roundKeyTable; }

void PKCS7_Pad(const uint8_t* data, int len, int padded_len, uint8_t* out) {
    if (out == nullptr || len < 0 || padded_len < len) return;
    // memmove allows data and out to overlap, and padding in place skips the copy.
    if (len > 0 && data != nullptr && data != out) memmove(out, data, static_cast<size_t>(len));
    // The fill byte is its own count: 20 bytes padded to 32 get twelve bytes of 0x0c.
    memset(out + len, padded_len - len, static_cast<size_t>(padded_len - len));
}

void AES_Encrypt(const uint8_t* data, int len, uint8_t* out, int* out_len) {
    // Null data is accepted with length 0, which gives one block made of padding alone, sixteen
    // bytes of 0x10.
    if (out == nullptr || len < 0 || (len > 0 && data == nullptr)) {
        if (out_len) *out_len = 0;
        return;
    }
    const int padded = pkcs7_padded_length(len);
    PKCS7_Pad(data, len, padded, out);
    for (int at = 0; at < padded; at += static_cast<int>(kAesBlock)) {
        // The block comes back by value, so it can replace its own input in out.
        const AesBlock b = aes128_encrypt_block(cipher.g_roundKeyTable, std::span<const uint8_t, kAesBlock>(out + at, kAesBlock));
        std::copy(b.begin(), b.end(), out + at);
    }
    if (out_len) *out_len = padded;
}

void AES_Decrypt(uint8_t* out, int* out_len, const uint8_t* in, int len) {
    if (out == nullptr || in == nullptr || len <= 0) {
        if (out_len) *out_len = 0;
        return;
    }
    if (in != out) memmove(out, in, static_cast<size_t>(len));
    // Bytes after the last whole block are copied but not decrypted: with len 20 only the first 16
    // are.
    const int whole = len - len % static_cast<int>(kAesBlock);
    for (int at = 0; at < whole; at += static_cast<int>(kAesBlock)) {
        const AesBlock b = aes128_decrypt_block(cipher.g_roundKeyTable, std::span<const uint8_t, kAesBlock>(out + at, kAesBlock));
        std::copy(b.begin(), b.end(), out + at);
    }
    const int pad = out[len - 1];
    // For len 32, a last byte of 0x0c gives 20 and one of 0x28 (40) gives 0.
    if (out_len) *out_len = pad <= len ? len - pad : 0;
}

uint32_t my_power(uint32_t base, uint32_t exponent, uint32_t modulus) {
    // Everything is 0 modulo 1, and modulus 0 would divide by zero below.
    if (modulus <= 1) return 0;
    // 64-bit products: exact for every 32-bit modulus, the same as 32-bit ones below 65536.
    uint64_t result = 1;
    // b holds the base raised to 1, 2, 4 and so on, and result collects the powers whose exponent
    // bit is set. For 3^5 mod 7, result becomes 3, b goes to 2 and then 4, and the last bit gives
    // 3 * 4 % 7 = 5.
    uint64_t b = base % modulus;
    while (exponent) {
        if (exponent & 1) result = result * b % modulus;
        b = b * b % modulus;
        exponent >>= 1;
    }
    return static_cast<uint32_t>(result);
}
