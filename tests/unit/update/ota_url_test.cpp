// Splitting a download URL into host, port and path; URLs that do not fit are refused whole.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "cloud/zirko_handle_ota.h"

// A URL is taken whole or refused whole. A missing port means 80, and a path that is only "/"
// comes back empty.
TEST(OtaUrl, HostPortAndPath) {
    struct Case {
        std::string url;
        int result;
        const char* host;
        int port;
        const char* path;
    };
    // The longest parts that fit: 63 characters of host, and 126 of path, which its "/" makes 127.
    // One more of either is refused.
    const std::string host63(63, 'h');
    const std::string path126(126, 'p');
    const Case cases[] = {
        {"http://fw.example:8080/fw/m.hex", 0, "fw.example", 8080, "/fw/m.hex"},
        {"http://fw.example/fw/m.hex", 0, "fw.example", 80, "/fw/m.hex"},
        {"http://fw.example", 0, "fw.example", 80, ""},
        {"http://fw.example/", 0, "fw.example", 80, ""},
        {"http://10.0.0.7:81/a?b=c", 0, "10.0.0.7", 81, "/a?b=c"},
        {"http://" + host63 + "/x", 0, host63.c_str(), 80, "/x"},
        {"http://h/" + path126, 0, "h", 80, nullptr},  // 127 with its "/"
        {"http://" + host63 + "h/x", -1, "", 0, ""},   // host of 64
        {"http://h/" + path126 + "p", -1, "", 0, ""},  // path of 128
        {"http://h/" + std::string(247, 'p'), -1, "", 0, ""},  // URL of 256
        {"http://", -1, "", 0, ""},
        {"http:///x", 0, "x", 80, ""},
        {"", -1, "", 0, ""},
        {"http://h:/x", -1, "", 0, ""},
        {"http://h:0/x", -1, "", 0, ""},
        {"http://h:65536/x", -1, "", 0, ""},
        {"http://h:8o/x", -1, "", 0, ""},
        {"http://:80/x", -1, "", 0, ""},
    };
    for (const Case& c : cases) {
        // One byte more than the maximum leaves room for the terminator.
        std::array<char, kOtaHostMax + 1> host{};
        std::array<char, kOtaPathMax + 1> path{};
        int port = 0;
        ASSERT_EQ(get_url_info(c.url.c_str(), host, &port, path), c.result) << c.url;
        // For a refused URL only the result counts; the outputs are not examined.
        if (c.result != 0) continue;
        EXPECT_STREQ(host.data(), c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        // A null path in the table stands for the 127-character one, which is built here instead
        // of in the row.
        EXPECT_EQ(std::string(path.data()), c.path ? std::string(c.path) : "/" + path126) << c.url;
    }
}

// Of the request only the serial in bytes 4 to 7 and the target in byte 8 reappear in the answer.
// Byte 9 carries the result.
TEST(OtaUrl, TheAnswerRecordEchoesRequestBytesAndTarget) {
    const uint8_t request[] = {1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 8, 0, 0};
    std::array<uint8_t, 11> out{};
    int len = 0;
    ASSERT_EQ(build_ota_response(request, sizeof request, 1, out.data(), &len), 1);
    EXPECT_EQ(len, 11);
    EXPECT_EQ(out, (std::array<uint8_t, 11>{1, 3, 5, 3, 0x11, 0x22, 0x33, 0x44, 8, 1, 0}));
    ASSERT_EQ(build_ota_response(request, sizeof request, 0, out.data(), &len), 1);
    EXPECT_EQ(out[9], 0);
    // Eight bytes end just before the target at index 8, so no answer is built and the length is
    // set to 0.
    EXPECT_EQ(build_ota_response(request, 8, 1, out.data(), &len), 0);
    EXPECT_EQ(len, 0);
}
