// The support helpers' paths and clock: the platform's once it is linked in, and a sink installed
// later takes over every file the helpers open.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/platform.h"
#include "sandbox.h"
#include "support/md5.h"
#include "support/paths_clock.h"

namespace {

using velora_test::Sandbox;

TEST(PathsClock, ThePlatformsAreInstalledBeforeMainRuns) {
    Sandbox sandbox;
    for (const char* p : {"/iot/conf/iot.ini", "iot/log/x", "/dev/ttyHSL1"})
        EXPECT_EQ(paths_clock::target_path(p), platform::target_path(p)) << p;
    // Service time, not the host's: a clock moved back a day shows here too.
    platform::clock::reset_for_test(1, 1'000'000'000);
    EXPECT_NEAR(static_cast<double>(paths_clock::now()), 1e9, 5);
    EXPECT_NEAR(static_cast<double>(paths_clock::wall().tv_sec), 1e9, 5);
}

std::string g_mapped_to;
std::string map_into_mapped_to(std::string_view box_path) {
    return g_mapped_to + "/other" + std::string(box_path);
}

TEST(PathsClock, AnInstalledSinkMapsTheFilesTheHelpersOpen) {
    Sandbox sandbox;
    sandbox.write("/other/iot/a.bin", "abc");
    g_mapped_to = sandbox.root();
    paths_clock::install({.target_path = map_into_mapped_to});
    std::array<uint8_t, 16> digest{};
    ASSERT_EQ(get_file_md5("/iot/a.bin", digest.data()), 1);  // found only where the sink points
    EXPECT_EQ(digest[0], 0x90);  // MD5("abc") = 900150983cd24fb0...
    EXPECT_EQ(digest[1], 0x01);
    // The fields left out kept the platform's clock.
    platform::clock::reset_for_test(1, 2'000'000'000);
    EXPECT_NEAR(static_cast<double>(paths_clock::now()), 2e9, 5);
}

}  // namespace
