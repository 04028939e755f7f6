// The cipher of the BLE security: AES-128 against the worked examples of FIPS-197 and against
// OpenSSL's AES-128-ECB (which pads with PKCS#7 as well) on random inputs; the padding rule; the
// modular power of the key agreement.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ble/Aes.h"
#include "ble/bt_security.h"
#include "support/byte_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& hex) { return hex_decode(hex).value(); }

// Copies without a bounds check, so the input must be no longer than the key's 16 bytes; a shorter
// one would leave zeros at the end.
AesKey key_of(const Bytes& b) {
    AesKey k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// OpenSSL's AES-128-ECB with its default PKCS#7 padding.
Bytes openssl_encrypt(const AesKey& key, const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes, so 32 spare bytes are enough for any length.
    Bytes out(plain.size() + 32);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size())), 1);
    // The padded last block goes behind the n1 bytes already written. For 20 bytes of input the
    // update yields one full block and this call the second, 32 in all.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Takes no key: it uses the one last given to AES_Init, which a test must call first. The output
// is sized by pkcs7_padded_length, so the check on n also ties that function to what AES_Encrypt
// reports.
Bytes encrypt(const Bytes& plain) {
    Bytes out(static_cast<size_t>(pkcs7_padded_length(static_cast<int>(plain.size()))));
    // Starts at a length no call can return, so an output length that was never written fails the
    // check.
    int n = -1;
    AES_Encrypt(plain.data(), static_cast<int>(plain.size()), out.data(), &n);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

}  // namespace

TEST(Aes128, FipsWorkedExamplesEncryptAndDecrypt) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"2b3f4c92420bce57e3989dce43c2c7c5", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"009e604a6e419cd6a010ed980eea3d8a", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const AesKey key = key_of(from_hex(c.key));
        // One expanded key serves both directions; the decryption below takes the same schedule.
        const AesRoundKeys rk = aes128_expand_key(key);
        const Bytes plain = from_hex(c.plain);
        const AesBlock sealed = aes128_encrypt_block(rk, std::span<const uint8_t, 16>(plain.data(), 16));
        EXPECT_EQ(Bytes(sealed.begin(), sealed.end()), from_hex(c.cipher));
        const AesBlock opened = aes128_decrypt_block(rk, sealed);
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain);
    }
}

TEST(Aes128, KeyExpansionEndsWithTheStandardsLastRoundKey) {
    const AesRoundKeys rk = aes128_expand_key(key_of(from_hex("2b3f4c92420bce57e3989dce43c2c7c5")));
    // The schedule is 11 round keys of 16 bytes, so the last one starts at byte 160. Bytes 0 to 15
    // are the cipher key itself, which makes byte 16 the start of the first derived word.
    EXPECT_EQ(Bytes(rk.begin() + 160, rk.end()), from_hex("d014f9a8c9ee2589e13f0cc8b6630ca6"));
    EXPECT_EQ(Bytes(rk.begin() + 16, rk.begin() + 20), from_hex("a0fafe17"));
}

TEST(Aes128, TheSystemCipherAgreesWithOpenSslOnRandomKeysAndLengths) {
    // A new seed each run widens the coverage; the trace prints it, so a failing run can be
    // repeated by putting that number in here.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        AesKey key{};
        for (uint8_t& b : key) b = static_cast<uint8_t>(byte(rng));
        // Lengths run from 0 to 69 and each comes up at least twice in 200 rounds, including the
        // empty input and the exact multiples of 16, where a whole block of padding is added.
        Bytes plain(static_cast<size_t>(round % 70));
        for (uint8_t& b : plain) b = static_cast<uint8_t>(byte(rng));
        AES_Init(key.data());
        const Bytes sealed = encrypt(plain);
        ASSERT_EQ(sealed, openssl_encrypt(key, plain)) << "length " << plain.size();

        // As large as the ciphertext, since the padding is only known after decryption; n then
        // tells how much of it is plain text.
        Bytes opened(sealed.size());
        int n = -1;
        AES_Decrypt(opened.data(), &n, sealed.data(), static_cast<int>(sealed.size()));
        // Must stop the test on a mismatch: n is used as an iterator offset in the next line, and
        // -1 would point before the buffer.
        ASSERT_EQ(n, static_cast<int>(plain.size()));
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + n), plain);
    }
}

TEST(Aes128, DecryptInPlaceAndAPaddingByteBeyondTheLengthGivesNoNegativeLength) {
    const AesKey key = key_of(from_hex("009e604a6e419cd6a010ed980eea3d8a"));
    AES_Init(key.data());
    // Five bytes become one block with eleven padding bytes of 0x0B. The same buffer is then both
    // input and output of the decryption.
    Bytes buf = encrypt(Bytes(5, 0x41));
    int n = -1;
    AES_Decrypt(buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(n, 5);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), Bytes(5, 0x41));

    // A block whose last plain byte is 0xFF: "padding" longer than the 16 bytes there are.
    AesBlock plain{};
    // Read as a padding length, 0xFF is 255, and 16 - 255 would be -239; the expected length is 0.
    plain.fill(0xFF);
    // Encrypted as a bare block, because AES_Encrypt would append valid padding of its own. The
    // round keys are those in force since AES_Init, so AES_Decrypt gets exactly the 0xFF bytes
    // back.
    const AesBlock sealed = aes128_encrypt_block(aes_round_keys(), plain);
    Bytes out(16);
    AES_Decrypt(out.data(), &n, sealed.data(), 16);
    EXPECT_EQ(n, 0);
}

TEST(Pkcs7, PaddingIsAlwaysAddedUpToTheNextMultipleOf16) {
    struct Case {
        int len;
        int padded;
    };
    // Both sides of each block boundary: 15 still fits into 16, while 16 already needs 32.
    const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(pkcs7_padded_length(c.len), c.padded);
        Bytes data(static_cast<size_t>(c.len), 0xAB);
        Bytes out(static_cast<size_t>(c.padded), 0x00);
        PKCS7_Pad(data.data(), c.len, c.padded, out.data());
        Bytes expected = data;
        // Each padding byte holds the number of padding bytes: length 17 padded to 32 ends in
        // fifteen bytes of 0x0F.
        expected.resize(static_cast<size_t>(c.padded), static_cast<uint8_t>(c.padded - c.len));
        EXPECT_EQ(out, expected);
    }
}

TEST(Pkcs7, SixteenBytesEncryptToThirtyTwoWhoseSecondBlockIsSixteenBytesOf0x10) {
    const AesKey key = key_of(from_hex("2b3f4c92420bce57e3989dce43c2c7c5"));
    AES_Init(key.data());
    Bytes plain(16);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13);
    const Bytes sealed = encrypt(plain);
    ASSERT_EQ(sealed.size(), 32u);
    AesBlock pad{};
    pad.fill(0x10);
    // ECB encrypts each block on its own, so the second block can be computed from the padding
    // alone, without the first.
    const AesBlock second = aes128_encrypt_block(aes128_expand_key(key), pad);
    EXPECT_EQ(Bytes(sealed.begin() + 16, sealed.end()), Bytes(second.begin(), second.end()));
}

TEST(MyPower, KnownValuesAndTheEdgeModuli) {
    struct Case {
        uint32_t base, exponent, modulus, expected;
    };
    // In the row with base 65535, the base is 14 more than the modulus, so its square leaves 14 *
    // 14 = 196.
    const Case cases[] = {
        {5, 3, 1, 0},          // modulus 1
        {5, 3, 0, 0},          // no modulus: 0, not a division by zero
        {2, 10, 1000, 24},     // 1024 mod 1000
        {3, 0, 7, 1},          // x^0
        {0, 5, 7, 0},          //
        {7, 65520, 65521, 1},  // Fermat: g^(p-1) = 1 mod a prime
        {65535, 2, 65521, 196},
        {4, 13, 497, 445},     // the textbook example
    };
    for (const Case& c : cases)
        EXPECT_EQ(my_power(c.base, c.exponent, c.modulus), c.expected) << c.base << "^" << c.exponent << " mod " << c.modulus;
}

TEST(MyPower, AgreesWithRepeatedMultiplicationAndBothSidesAgreeOnTheKey) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> small(0, 65535);
    for (int i = 0; i < 300; ++i) {
        // At least 2, because the reference loop divides by m; the zero modulus is covered by the
        // table above.
        const uint32_t m = std::max<uint32_t>(2, small(rng));
        const uint32_t b = small(rng);
        // Kept below 300 because the reference multiplies once per unit of the exponent.
        const uint32_t e = small(rng) % 300;
        uint32_t naive = 1 % m;
        for (uint32_t k = 0; k < e; ++k) naive = static_cast<uint32_t>(static_cast<uint64_t>(naive) * b % m);
        ASSERT_EQ(my_power(b, e, m), naive) << b << "^" << e << " mod " << m;
    }
    const HubLockSettings s = kHubLockDefaults;
    const uint32_t x = 0xBEEF, y = 0x1234;  // box and hub lock
    // Each side publishes the generator raised to its own exponent. Raising the other's value to
    // one's own exponent gives g^(x*y) on both sides, so the two results must match.
    const uint32_t big_b = my_power(s.generator, x, s.modulus), big_a = my_power(s.generator, y, s.modulus);
    EXPECT_EQ(my_power(big_a, x, s.modulus), my_power(big_b, y, s.modulus));
}

TEST(HubLockRules, KeyAndCommandBlockLayoutsAndPublicValues) {
    // The shared number goes in with its lowest byte first, 0xCD then 0xAB, and zeros fill the
    // rest of the 16 bytes.
    const AesKey key = hub_lock_aes_key(0x0000ABCD);
    EXPECT_EQ(Bytes(key.begin(), key.end()), from_hex("cdab0000000000000000000000000000"));
    const AesBlock plain = hub_lock_command_plain(kHubLockDefaults.lock_word);
    // Only the first four bytes are checked here; a change to the rest of the block would not fail
    // this test.
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 4), (Bytes{'L', 'O', 'C', 'K'}));
    EXPECT_EQ(hub_lock_word(kHubLockDefaults, 1), kHubLockDefaults.lock_word);
    EXPECT_EQ(hub_lock_word(kHubLockDefaults, 0), kHubLockDefaults.unlock_word);
    // Fewer than four bytes give no value at all, rather than a partly filled number.
    EXPECT_FALSE(hub_lock_public_value({}));
    const Bytes three{1, 2, 3};
    EXPECT_FALSE(hub_lock_public_value(three));
    const Bytes four{0x78, 0x56, 0x34, 0x12};
    // Lowest byte first again: 0x78 comes first in the data and last in the number.
    EXPECT_EQ(hub_lock_public_value(four), 0x12345678u);
}

// The old exponent was the clock's low 16 bits: the same for every draw within one second.
TEST(HubLockRules, ThePrivateExponentIsDrawnNotTakenFromTheClock) {
    std::set<uint16_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(hub_lock_private_exponent());
    // Half the draws leaves room for chance repeats, while a value that stays the same would leave
    // a single entry in the set.
    EXPECT_GT(seen.size(), 32u);
}

TEST(TokenFlag, HoldsWhatTheHostStored) {
    // The 7 shows that the number is kept as given and not reduced to 0 or 1. It is also the value
    // the flag is left with after this test.
    for (int v : {1, 0, 7}) {
        bt_token_ctl(v);
        EXPECT_EQ(get_bt_token_ctl(), v);
    }
}
