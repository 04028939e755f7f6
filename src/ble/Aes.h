// AES-128 (FIPS-197) in ECB with PKCS#7 padding, and the modular power of the hub-lock key
// agreement. One key for the whole system: the round-key table of the last AES_Init.
// The block functions are pure (key schedule in, bytes out) so the simulated hub lock and the
// tests use the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t kAesBlock = 16;
inline constexpr size_t kAesKeySize = 16;
inline constexpr size_t kAesRounds = 10;
inline constexpr size_t kAesRoundKeysSize = kAesBlock * (kAesRounds + 1);  // 176

using AesKey = std::array<uint8_t, kAesKeySize>;
using AesBlock = std::array<uint8_t, kAesBlock>;
using AesRoundKeys = std::array<uint8_t, kAesRoundKeysSize>;

// ---- pure block cipher ----------------------------------------------------------------------
AesRoundKeys aes128_expand_key(std::span<const uint8_t, kAesKeySize> key);
AesBlock aes128_encrypt_block(const AesRoundKeys& rk, std::span<const uint8_t, kAesBlock> in);
AesBlock aes128_decrypt_block(const AesRoundKeys& rk, std::span<const uint8_t, kAesBlock> in);

// The padded length of `len` bytes: always one to sixteen bytes more, a multiple of 16.
constexpr int pkcs7_padded_length(int len) { return len < 0 ? 0 : (len / 16) * 16 + 16; }

// ---- the system's cipher (g_roundKeyTable) --------------------------------------------------
// Expands a 16-byte key into the round-key table.
void AES_Init(const uint8_t* key);
// Pads `data` (PKCS#7, always) to pkcs7_padded_length(len) bytes and encrypts each block on its
// own; `out` must hold that many bytes, `out_len` gets it. Nothing is written for a negative len.
void AES_Encrypt(const uint8_t* data, int len, uint8_t* out, int* out_len);
// Copies `in` to `out` when they differ and decrypts each whole 16-byte block of it in place;
// `out_len` = len minus the last decrypted byte. The padding is not verified, but a last byte
// larger than len gives 0, never a negative length.
void AES_Decrypt(uint8_t* out, int* out_len, const uint8_t* in, int len);
// Copies `len` bytes and fills up to padded_len with bytes of value padded_len - len.
void PKCS7_Pad(const uint8_t* data, int len, int padded_len, uint8_t* out);
// The current round-key table (zeros before the first AES_Init).
const AesRoundKeys& aes_round_keys();

// base^exponent mod modulus by square-and-multiply; modulus 0 or 1 gives 0.
uint32_t my_power(uint32_t base, uint32_t exponent, uint32_t modulus);
