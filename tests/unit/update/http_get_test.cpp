// The firmware downloader: the response reader on bytes, and http_get against real loopback
// servers (the standard library's file server, and a scripted one for what a file server never
// sends).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "http_server.h"
#include "platform/platform.h"
#include "sandbox.h"
#include "support/md5.h"
#include "update/http_get.h"
#include "support/byte_codec.h"

using namespace velora_test;

namespace {

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Outcome {
    std::string body;
    bool done = false;
    HttpFault fault = HttpFault::NONE;
};

Outcome read_all(const std::vector<std::string>& chunks) {
    HttpResponseReader r;
    Outcome o;
    for (const std::string& c : chunks) {
        const auto fed = r.feed(bytes(c));
        o.body.append(reinterpret_cast<const char*>(fed.body.data()), fed.body.size());
        o.done = fed.done;
        o.fault = fed.fault;
        if (fed.done || fed.fault != HttpFault::NONE) break;
    }
    return o;
}

std::string md5_hex(const std::string& data) {
    psMd5_t ctx;
    psMd5Init(&ctx);
    psMd5Update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    std::array<uint8_t, 16> d{};
    psMd5Final(&ctx, d.data());
    return hex_encode(d, HexCase::LOWER);
}

}  // namespace

TEST(HttpReader, StatusLinesHeadersAndBodyAccounting) {
    const std::string body = http_body(12000);
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        HttpFault fault;
        bool done;
        std::string body;
    };
    const std::string head = http_head(200, 12000);
    const Case cases[] = {
        {"head and body in one go", {head + body}, HttpFault::NONE, true, body},
        {"body over several reads", {head + body.substr(0, 100), body.substr(100, 5000), body.substr(5100)},
         HttpFault::NONE, true, body},
        {"bytes past the length are dropped", {head + body + "TRAILING"}, HttpFault::NONE, true, body},
        {"bare line feeds end the header",
         {"HTTP/1.0 200 OK\nContent-Length: 12000\n\n" + body}, HttpFault::NONE, true, body},
        {"header ends in the next read", {"HTTP/1.1 200 OK\r\nContent-Length: 12000\r\nX: y", "\r\n\r\n" + body},
         HttpFault::NONE, true, body},
        {"partial content is a success", {http_head(206, 12000, "Partial Content") + body}, HttpFault::NONE, true, body},
        {"not found", {http_head(404, 12000, "Not Found") + body}, HttpFault::BAD_STATUS, false, ""},
        {"redirect", {http_head(301, 12000, "Moved") + body}, HttpFault::BAD_STATUS, false, ""},
        {"server error", {http_head(500, 12000, "Oops") + body}, HttpFault::BAD_STATUS, false, ""},
        {"no status line", {"Content-Length: 12000\r\n\r\n" + body}, HttpFault::BAD_STATUS, false, ""},
        {"status code of two digits", {"HTTP/1.1 20 OK\r\nContent-Length: 12000\r\n\r\n" + body}, HttpFault::BAD_STATUS,
         false, ""},
        {"length only in the second read", {"HTTP/1.1 200 OK\r\nServer: x\r\n", "Content-Length: 12000\r\n\r\n" + body},
         HttpFault::NO_CONTENT_LENGTH, false, ""},
        {"length is no number", {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n"}, HttpFault::BAD_CONTENT_LENGTH, false, ""},
        {"length beyond the counter", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"},
         HttpFault::BAD_CONTENT_LENGTH, false, ""},
        {"10239 is too small", {http_head(200, 10239) + body.substr(0, 10239)}, HttpFault::TOO_SHORT, false, ""},
        {"10240 is enough", {http_head(200, 10240) + body.substr(0, 10240)}, HttpFault::NONE, true, body.substr(0, 10240)},
        {"the length in the body does not count",
         {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nContent-Length: 12000\r\n"}, HttpFault::NO_CONTENT_LENGTH, false, ""},
        {"body cut short", {head + body.substr(0, 3000)}, HttpFault::NONE, false, body.substr(0, 3000)},
    };
    for (const Case& c : cases) {
        const Outcome o = read_all(c.chunks);
        EXPECT_EQ(o.fault, c.fault) << c.name;
        EXPECT_EQ(o.done, c.done) << c.name;
        EXPECT_EQ(o.body, c.body) << c.name;
    }
}

TEST(HttpReader, NothingIsTakenAfterTheEndOrAFault) {
    HttpResponseReader r;
    const std::string body = http_body(10240);
    ASSERT_TRUE(r.feed(bytes(http_head(200, 10240) + body)).done);
    const auto after = r.feed(bytes(body));
    EXPECT_TRUE(after.body.empty());
    EXPECT_EQ(r.remaining(), 0);

    HttpResponseReader refused;
    EXPECT_EQ(refused.feed(bytes(http_head(404, 20000))).fault, HttpFault::BAD_STATUS);
    EXPECT_EQ(refused.feed(bytes(http_head(200, 20000) + body)).fault, HttpFault::BAD_STATUS);
}

TEST(HttpRequest, RequestLineHostAndBareLineFeeds) {
    std::array<char, kHttpRequestSize> out{};
    ASSERT_GT(build_http_request("fw.example", "/fw/m.hex", out), 0);
    EXPECT_STREQ(out.data(),
                 "GET /fw/m.hex HTTP/1.1\nHost: fw.example\nContent-Type: application/x-www-form-urlencoded\n\n\n");
    ASSERT_GT(build_http_request("fw.example", "", out), 0);
    EXPECT_TRUE(std::string(out.data()).starts_with("GET  HTTP/1.1\n"));
    std::array<char, 16> small{};
    EXPECT_EQ(build_http_request("fw.example", "/x", small), 0);
}

class HttpGet : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(box_.root() + "/www");
        platform::clock::reset_for_test(1, 0);
    }
    int get(int port, const std::string& path, const char* file = "/iot/conf/GD32.hex") {
        digest_.fill(0);
        return http_get("127.0.0.1", port, path.c_str(), file, digest_.data());
    }
    Sandbox box_;
    std::array<uint8_t, 16> digest_{};
};

TEST_F(HttpGet, AFileFromTheFileServerArrivesWholeWithItsMd5) {
    const std::string image = http_body(70001, 3);
    write_file(box_.root() + "/www/fw.hex", image);
    FileServer server(box_.root() + "/www");
    ASSERT_TRUE(server.ready()) << server.process().output();

    ASSERT_EQ(get(server.port(), "/fw.hex"), 1);
    EXPECT_EQ(box_.read("/iot/conf/GD32.hex"), image);
    EXPECT_EQ(hex_encode(digest_, HexCase::LOWER), md5_hex(image));
}

TEST_F(HttpGet, ANotFoundPageOrASmallFileIsNeverStoredAsAnImage) {
    write_file(box_.root() + "/www/small.hex", http_body(5000));
    FileServer server(box_.root() + "/www");
    ASSERT_TRUE(server.ready()) << server.process().output();
    box_.write("/iot/conf/GD32.hex", "old image");

    EXPECT_EQ(get(server.port(), "/missing.hex"), 0);
    EXPECT_EQ(box_.read("/iot/conf/GD32.hex"), "");
    EXPECT_EQ(get(server.port(), "/small.hex"), 0);
    EXPECT_EQ(box_.read("/iot/conf/GD32.hex"), "");
}

TEST_F(HttpGet, ScriptedResponses) {
    const std::string body = http_body(20000);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int result;
        std::string stored;
    };
    const Case cases[] = {
        {"body over several writes, extra bytes dropped",
         {http_head(200, 20000) + body.substr(0, 700), body.substr(700, 9000), body.substr(9700) + "EXTRA"}, 1, body},
        {"body cut short by the server", {http_head(200, 20000) + body.substr(0, 4000)}, 0, body.substr(0, 4000)},
        {"closed before any header", {}, 0, ""},
        {"forbidden with a large page", {http_head(403, 20000, "Forbidden") + body}, 0, ""},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.pieces);
        ASSERT_GT(server.port(), 0);
        EXPECT_EQ(get(server.port(), "/x.hex"), c.result) << c.name;
        EXPECT_EQ(box_.read("/iot/conf/GD32.hex"), c.stored) << c.name;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_TRUE(requests[0].starts_with("GET /x.hex HTTP/1.1\nHost: 127.0.0.1\n")) << c.name << ": " << requests[0];
    }
}

TEST_F(HttpGet, AServerThatFallsSilentAfterTheHeaderFailsTheDownload) {
    platform::clock::reset_for_test(20, 0);  // the 2-second silence passes in a tenth of a second
    ScriptedServer server({http_head(200, 20000)}, /*hold_open=*/true);
    EXPECT_EQ(get(server.port(), "/x.hex"), 0);
}

TEST_F(HttpGet, NoServerOrNoHostFails) {
    EXPECT_EQ(get(free_port(), "/x.hex"), 0);
    EXPECT_EQ(http_get("no-such-host.invalid", 80, "/x", "/iot/conf/GD32.hex", nullptr), 0);
}
