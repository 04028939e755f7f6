// MD5 message digest (RFC 1321) and the digests of files.
#include "support/md5.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "platform/platform.h"
#include "support/nuvix_common.h"

namespace {

constexpr std::array<uint32_t, 4> kInitState{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-step shift amounts, four per round.
constexpr std::array<uint32_t, 16> kShift{7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr std::array<uint32_t, 64> kSine{
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr uint32_t rotl(uint32_t v, uint32_t n) { return (v << n) | (v >> (32 - n)); }

void transform(std::array<uint32_t, 4>& state, std::span<const uint8_t, 64> block) {
    std::array<uint32_t, 16> x{};
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = uint32_t{block[i * 4]} | (uint32_t{block[i * 4 + 1]} << 8) | (uint32_t{block[i * 4 + 2]} << 16) |
               (uint32_t{block[i * 4 + 3]} << 24);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f = 0;
        uint32_t k = 0;
        switch (i / 16) {
            case 0: f = (b & c) | (~b & d); k = i; break;
            case 1: f = (d & b) | (~d & c); k = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
        }
        const uint32_t next = b + rotl(a + f + kSine[i] + x[k], kShift[(i / 16) * 4 + i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void transform_ctx(psMd5_t* ctx, const uint8_t* block) {
    std::array<uint32_t, 4> state{ctx->state[0], ctx->state[1], ctx->state[2], ctx->state[3]};
    transform(state, std::span<const uint8_t, 64>(block, 64));
    std::copy(state.begin(), state.end(), ctx->state);
}

using File = UniqueFile;

constexpr size_t kGetChunk = 128;
constexpr size_t kComputeChunk = 1024;

}  // namespace

void psMd5Init(psMd5_t* ctx) {
    std::copy(kInitState.begin(), kInitState.end(), ctx->state);
    ctx->length = 0;
    ctx->used = 0;
    memset(ctx->block, 0, sizeof ctx->block);
}

void psMd5Update(psMd5_t* ctx, const void* data, uint32_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    ctx->length += len;
    while (len > 0) {
        const uint32_t take = std::min<uint32_t>(len, sizeof ctx->block - ctx->used);
        memcpy(ctx->block + ctx->used, p, take);
        ctx->used += take;
        p += take;
        len -= take;
        if (ctx->used == sizeof ctx->block) {
            transform_ctx(ctx, ctx->block);
            ctx->used = 0;
        }
    }
}

void psMd5Final(psMd5_t* ctx, uint8_t digest[16]) {
    const uint64_t bit_length = ctx->length * 8;
    // Pad with 0x80 then zeros up to 56 bytes mod 64, then the bit length little-endian.
    static constexpr uint8_t kPad[64] = {0x80};
    const uint32_t pad_len = ctx->used < 56 ? 56 - ctx->used : 120 - ctx->used;
    psMd5Update(ctx, kPad, pad_len);
    std::array<uint8_t, 8> len_bytes{};
    for (size_t i = 0; i < len_bytes.size(); ++i) len_bytes[i] = static_cast<uint8_t>(bit_length >> (8 * i));
    psMd5Update(ctx, len_bytes.data(), static_cast<uint32_t>(len_bytes.size()));
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(ctx->state[i] >> (8 * j));
    psMd5Init(ctx);  // leave no digest state behind
}

int get_file_md5(const char* path, uint8_t digest[16]) {
    File f(fopen(platform::target_path(path).c_str(), "rb+"));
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
    File f(fopen(platform::target_path(path).c_str(), "rb"));
    if (!f) {
        puts("open error");
        return 0;
    }
    psMd5_t ctx;
    psMd5Init(&ctx);
    std::array<uint8_t, kComputeChunk> buf{};
    for (;;) {
        const size_t n = fread(buf.data(), 1, buf.size(), f.get());
        if (ferror(f.get())) {
            puts("read error");
            return 0;
        }
        psMd5Update(&ctx, buf.data(), static_cast<uint32_t>(n));
        if (n < buf.size()) break;
    }
    f.reset();
    std::array<uint8_t, 16> digest{};
    psMd5Final(&ctx, digest.data());
    for (size_t i = 0; i < digest.size(); ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 1;
}
