// MD5 against the RFC 1321 test suite, and the two file digests against the md5sum tool.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox.h"
#include "support/md5.h"
#include "support/byte_codec.h"

namespace {

// Taking the array by reference fixes the length at 16 in the type. Lower case matches both the
// RFC strings and the output of md5sum.
std::string to_hex(const uint8_t (&digest)[16]) { return hex_encode(digest, HexCase::LOWER); }

// One context goes through init, a single update and final. This is the one-shot result that the
// piecewise test compares with.
std::string md5_of(const std::string& data) {
    psMd5_t ctx;
    psMd5Init(&ctx);
    psMd5Update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    uint8_t digest[16];
    psMd5Final(&ctx, digest);
    return to_hex(digest);
}

// The reference tool's digest of a file, read from its first output word.
std::string md5sum_of(const std::string& file) {
    std::string cmd = "md5sum '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    // One byte more than is read, all zero. If md5sum fails, fewer than 32 characters arrive and
    // the caller's length check catches it.
    std::array<char, 33> word{};
    const size_t n = fread(word.data(), 1, 32, p);
    pclose(p);
    return std::string(word.data(), n);
}

// Bytes that do not repeat with any short period, so misplaced blocks change the digest.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    // A fixed seed gives the same bytes on every run, so a failing size can be repeated.
    uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat quickly; the
        // lowest one merely alternates.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

TEST(Md5, Rfc1321TestSuite) {
    const std::vector<std::pair<std::string, std::string>> suite = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : suite) EXPECT_EQ(md5_of(text), digest) << '"' << text << '"';
}

TEST(Md5, PiecewiseUpdatesEqualOneShot) {
    const std::string data = pattern(1000);
    const std::string whole = md5_of(data);
    // The steps lie around the 64-byte block: below it data must be kept between calls, at 64
    // nothing is left over, and 200 covers several blocks in one call. With 65, fifteen full
    // pieces leave a last one of 25 bytes.
    for (size_t step : {1u, 3u, 55u, 63u, 64u, 65u, 200u}) {
        psMd5_t ctx;
        psMd5Init(&ctx);
        for (size_t pos = 0; pos < data.size(); pos += step) {
            const size_t n = std::min(step, data.size() - pos);
            psMd5Update(&ctx, data.data() + pos, static_cast<uint32_t>(n));
        }
        uint8_t digest[16];
        psMd5Final(&ctx, digest);
        EXPECT_EQ(to_hex(digest), whole) << "step " << step;
    }
}

TEST(Md5, FileDigestsMatchMd5sum) {
    velora_test::Sandbox sb;
    // Padding boundaries (55/56/64), both read sizes (128, 1024) and neither (3000).
    for (size_t size : {0u, 55u, 56u, 63u, 64u, 65u, 128u, 1024u, 3000u, 4096u}) {
        const std::string box = "/iot/conf/x.bin";
        sb.write(box, pattern(size));
        const std::string want = md5sum_of(sb.path(box));
        // Stops here if the tool gave no full digest, instead of blaming the functions under test.
        ASSERT_EQ(want.size(), 32u);

        uint8_t digest[16] = {};
        ASSERT_EQ(get_file_md5(box.c_str(), digest), 1) << size;
        EXPECT_EQ(to_hex(digest), want) << "get_file_md5, size " << size;

        char text[33];
        // With the buffer filled beforehand, the zero at text[32] can only come from
        // compute_file_md5.
        std::fill(std::begin(text), std::end(text), '#');
        ASSERT_EQ(compute_file_md5(box.c_str(), text), 1) << size;
        EXPECT_EQ(text[32], '\0');
        EXPECT_EQ(std::string(text), want) << "compute_file_md5, size " << size;
    }
}

TEST(Md5, MissingFileFailsBothWays) {
    velora_test::Sandbox sb;
    uint8_t digest[16] = {};
    EXPECT_EQ(get_file_md5("/iot/conf/missing.bin", digest), 0);
    char text[33] = {};
    // Capture starts after get_file_md5 has run, so the "open error" text must come from
    // compute_file_md5.
    testing::internal::CaptureStdout();
    EXPECT_EQ(compute_file_md5("/iot/conf/missing.bin", text), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("open error"), std::string::npos);
}

}  // namespace
