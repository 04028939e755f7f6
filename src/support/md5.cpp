// MD5 message digest (RFC 1321) and the digests of files.
#include "support/md5.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "support/byte_codec.h"
#include "support/nuvix_common.h"
#include "support/paths_clock.h"

namespace {

constexpr std::array<uint32_t, 4> kInitState{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// n must stay between 1 and 31, because shifting a 32-bit value by 32 is undefined. The steps use
// 4 to 23.
constexpr uint32_t rotl(uint32_t v, uint32_t n) { return (v << n) | (v >> (32 - n)); }

// The four round functions, in the forms that need the fewest operations.
constexpr uint32_t f1(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Bit by bit, z chooses x where it is 1 and y where it is 0, which equals f1(z, x, y).
constexpr uint32_t f2(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
constexpr uint32_t f3(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t f4(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step: a = b + ((a + F(b, c, d) + X[k] + T[i]) <<< s), every constant known when compiled.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), uint32_t S>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t xk, uint32_t t) {
    // The unsigned additions wrap modulo 2^32, as the algorithm requires.
    a = b + rotl(a + F(b, c, d) + xk + t, S);
}

// Runs the 64 steps over each whole 64-byte block of `data`.
void transform(uint32_t state[4], const uint8_t* data, size_t blocks) {
    // The working copies run on from block to block and are stored once at the end, so zero blocks
    // leave the state unchanged.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        const std::span<const uint8_t, 64> block(data, 64);
        uint32_t x[16];
        // Words are built byte by byte, so neither the machine's byte order nor the alignment of
        // `data` matters.
        for (size_t i = 0; i < 16; ++i) x[i] = get_le32(block, 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // Round one takes the words in order. Each call changes only its first argument, and the
        // names shift one place per call instead of the values being moved. Every step reads
        // earlier results, so the order is fixed.
        step<f1, 7>(a, b, c, d, x[0], 0xd76aa478);   step<f1, 12>(d, a, b, c, x[1], 0xe8c7b756);
        step<f1, 17>(c, d, a, b, x[2], 0x242070db);  step<f1, 22>(b, c, d, a, x[3], 0xc1bdceee);
        step<f1, 7>(a, b, c, d, x[4], 0xf57c0faf);   step<f1, 12>(d, a, b, c, x[5], 0x4787c62a);
        step<f1, 17>(c, d, a, b, x[6], 0xa8304613);  step<f1, 22>(b, c, d, a, x[7], 0xfd469501);
        step<f1, 7>(a, b, c, d, x[8], 0x698098d8);   step<f1, 12>(d, a, b, c, x[9], 0x8b44f7af);
        step<f1, 17>(c, d, a, b, x[10], 0xffff5bb1); step<f1, 22>(b, c, d, a, x[11], 0x895cd7be);
        step<f1, 7>(a, b, c, d, x[12], 0x6b901122);  step<f1, 12>(d, a, b, c, x[13], 0xfd987193);
        step<f1, 17>(c, d, a, b, x[14], 0xa679438e); step<f1, 22>(b, c, d, a, x[15], 0x49b40821);

        // Round two starts at word 1 and advances by 5 modulo 16: 1, 6, 11, 0, 5.
        step<f2, 5>(a, b, c, d, x[1], 0xf61e2562);   step<f2, 9>(d, a, b, c, x[6], 0xc040b340);
        step<f2, 14>(c, d, a, b, x[11], 0x265e5a51); step<f2, 20>(b, c, d, a, x[0], 0xe9b6c7aa);
        step<f2, 5>(a, b, c, d, x[5], 0xd62f105d);   step<f2, 9>(d, a, b, c, x[10], 0x02441453);
        step<f2, 14>(c, d, a, b, x[15], 0xd8a1e681); step<f2, 20>(b, c, d, a, x[4], 0xe7d3fbc8);
        step<f2, 5>(a, b, c, d, x[9], 0x21e1cde6);   step<f2, 9>(d, a, b, c, x[14], 0xc33707d6);
        step<f2, 14>(c, d, a, b, x[3], 0xf4d50d87);  step<f2, 20>(b, c, d, a, x[8], 0x455a14ed);
        step<f2, 5>(a, b, c, d, x[13], 0xa9e3e905);  step<f2, 9>(d, a, b, c, x[2], 0xfcefa3f8);
        step<f2, 14>(c, d, a, b, x[7], 0x676f02d9);  step<f2, 20>(b, c, d, a, x[12], 0x8d2a4c8a);

        // Round three starts at word 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
        step<f3, 4>(a, b, c, d, x[5], 0xfffa3942);   step<f3, 11>(d, a, b, c, x[8], 0x8771f681);
        step<f3, 16>(c, d, a, b, x[11], 0x6d9d6122); step<f3, 23>(b, c, d, a, x[14], 0xfde5380c);
        step<f3, 4>(a, b, c, d, x[1], 0xa4beea44);   step<f3, 11>(d, a, b, c, x[4], 0x4bdecfa9);
        step<f3, 16>(c, d, a, b, x[7], 0xf6bb4b60);  step<f3, 23>(b, c, d, a, x[10], 0xbebfbc70);
        step<f3, 4>(a, b, c, d, x[13], 0x289b7ec6);  step<f3, 11>(d, a, b, c, x[0], 0xeaa127fa);
        step<f3, 16>(c, d, a, b, x[3], 0xd4ef3085);  step<f3, 23>(b, c, d, a, x[6], 0x04881d05);
        step<f3, 4>(a, b, c, d, x[9], 0xd9d4d039);   step<f3, 11>(d, a, b, c, x[12], 0xe6db99e5);
        step<f3, 16>(c, d, a, b, x[15], 0x1fa27cf8); step<f3, 23>(b, c, d, a, x[2], 0xc4ac5665);

        // Round four starts at word 0 and advances by 7 modulo 16: 0, 7, 14, 5, 12.
        step<f4, 6>(a, b, c, d, x[0], 0xf4292244);   step<f4, 10>(d, a, b, c, x[7], 0x432aff97);
        step<f4, 15>(c, d, a, b, x[14], 0xab9423a7); step<f4, 21>(b, c, d, a, x[5], 0xfc93a039);
        step<f4, 6>(a, b, c, d, x[12], 0x655b59c3);  step<f4, 10>(d, a, b, c, x[3], 0x8f0ccc92);
        step<f4, 15>(c, d, a, b, x[10], 0xffeff47d); step<f4, 21>(b, c, d, a, x[1], 0x85845dd1);
        step<f4, 6>(a, b, c, d, x[8], 0x6fa87e4f);   step<f4, 10>(d, a, b, c, x[15], 0xfe2ce6e0);
        step<f4, 15>(c, d, a, b, x[6], 0xa3014314);  step<f4, 21>(b, c, d, a, x[13], 0x4e0811a1);
        step<f4, 6>(a, b, c, d, x[4], 0xf7537e82);   step<f4, 10>(d, a, b, c, x[11], 0xbd3af235);
        step<f4, 15>(c, d, a, b, x[2], 0x2ad7d2bb);  step<f4, 21>(b, c, d, a, x[9], 0xeb86d391);

        // Adding the values from before the block chains it to the blocks already digested.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

using File = UniqueFile;

// Chunk sizes do not affect the digest. Both are multiples of 64, so full reads go through
// psMd5Update without a copy into the waiting block.
constexpr size_t kGetChunk = 128;
constexpr size_t kComputeChunk = 1024;

}  // namespace

void psMd5Init(psMd5_t* ctx) {
    std::copy(kInitState.begin(), kInitState.end(), ctx->state);
    ctx->length = 0;
    ctx->used = 0;
    memset(ctx->block, 0, sizeof ctx->block);
}

// Between calls `used` stays below 64, because a block is transformed as soon as it fills. With 60
// bytes waiting and 100 arriving, 4 complete the waiting block, 64 are transformed in place and 32
// are kept.
void psMd5Update(psMd5_t* ctx, const void* data, uint32_t len) {
    // Returning here keeps a null pointer with length 0 away from memcpy.
    if (len == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    ctx->length += len;
    if (ctx->used > 0) {  // fill the waiting block first
        const uint32_t take = std::min<uint32_t>(len, sizeof ctx->block - ctx->used);
        memcpy(ctx->block + ctx->used, p, take);
        ctx->used += take;
        p += take;
        len -= take;
        if (ctx->used < sizeof ctx->block) return;
        transform(ctx->state, ctx->block, 1);
        ctx->used = 0;
    }
    // Whole blocks straight from the caller's bytes, the rest kept for the next call.
    const uint32_t whole = len / sizeof ctx->block;
    transform(ctx->state, p, whole);
    p += whole * sizeof ctx->block;
    len -= whole * static_cast<uint32_t>(sizeof ctx->block);
    memcpy(ctx->block, p, len);
    ctx->used = len;
}

void psMd5Final(psMd5_t* ctx, uint8_t digest[16]) {
    // Taken before padding, because the updates below also add to ctx->length.
    const uint64_t bit_length = ctx->length * 8;
    // Pad with 0x80 then zeros up to 56 bytes mod 64, then the bit length little-endian.
    static constexpr uint8_t kPad[64] = {0x80};
    // Padding is 1 to 64 bytes and leaves 8 for the length. With 10 bytes waiting it is 46; with
    // 56 the length no longer fits, so 64 bytes carry it into another block.
    const uint32_t pad_len = ctx->used < 56 ? 56 - ctx->used : 120 - ctx->used;
    psMd5Update(ctx, kPad, pad_len);
    std::array<uint8_t, 8> len_bytes{};
    for (size_t i = 0; i < len_bytes.size(); ++i) len_bytes[i] = static_cast<uint8_t>(bit_length >> (8 * i));
    // These 8 bytes fill the block exactly, so the last transform has run before the state is read
    // out.
    psMd5Update(ctx, len_bytes.data(), static_cast<uint32_t>(len_bytes.size()));
    for (size_t i = 0; i < 4; ++i) put_le32(digest + 4 * i, ctx->state[i]);
    psMd5Init(ctx);  // leave no digest state behind
}

// Gives the digest as 16 raw bytes; when the file cannot be opened, it returns 0 and leaves
// `digest` untouched.
int get_file_md5(const char* path, uint8_t digest[16]) {
    File f(fopen(paths_clock::target_path(path).c_str(), "rb+"));
    if (!f) {
        mlog(LOG_ERROR, "%d:%s - open %s failed\n", __LINE__, __func__, path);
        return 0;
    }
    psMd5_t ctx;
    psMd5Init(&ctx);
    std::array<uint8_t, kGetChunk> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), f.get())) > 0) psMd5Update(&ctx, buf.data(), static_cast<uint32_t>(n));
    psMd5Final(&ctx, digest);
    return 1;
}

int compute_file_md5(const char* path, char out[33]) {
    File f(fopen(paths_clock::target_path(path).c_str(), "rb"));
    if (!f) {
        puts("open error");
        return 0;
    }
    psMd5_t ctx;
    psMd5Init(&ctx);
    std::array<uint8_t, kComputeChunk> buf{};
    for (;;) {
        const size_t n = fread(buf.data(), 1, buf.size(), f.get());
        // Checked before the bytes are used, so a failed read returns 0 with `out` untouched
        // instead of giving the digest of part of a file.
        if (ferror(f.get())) {
            puts("read error");
            return 0;
        }
        psMd5Update(&ctx, buf.data(), static_cast<uint32_t>(n));
        // With errors ruled out, a short read means the end of the file. A file of exactly 1024
        // bytes takes a second pass that reads 0 bytes.
        if (n < buf.size()) break;
    }
    f.reset();
    std::array<uint8_t, 16> digest{};
    psMd5Final(&ctx, digest.data());
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands at out[32], hence the 33 characters.
    for (size_t i = 0; i < digest.size(); ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 1;
}
