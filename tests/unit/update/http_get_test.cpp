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

// The span views the string's own storage without a copy, so the string must outlive every use of
// it. A temporary passed here lasts until the end of the full expression, which is enough for a
// feed whose flags are read on the spot.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The body gathers the bytes of every feed, while done and fault keep the values of the last one.
// Neither set means the chunks ran out with the response still unfinished.
struct Outcome {
    std::string body;
    bool done = false;
    HttpFault fault = HttpFault::NONE;
};

// Each chunk stands for one read from the socket, so where a case splits its text is part of what
// it tests. The body bytes are copied out before the next feed.
Outcome read_all(const std::vector<std::string>& chunks, int64_t max_bytes = kHttpMaxBytesDefault) {
    HttpResponseReader r(max_bytes);
    Outcome o;
    for (const std::string& c : chunks) {
        const auto fed = r.feed(bytes(c));
        o.body.append(reinterpret_cast<const char*>(fed.body.data()), fed.body.size());
        o.done = fed.done;
        o.fault = fed.fault;
        // Chunks after the end or a fault are not fed; what a reader does with further input is
        // tested in NothingIsTakenAfterTheEndOrAFault.
        if (fed.done || fed.fault != HttpFault::NONE) break;
    }
    return o;
}

// The expected digest, taken over the whole string in a single update, to compare with the one
// http_get builds up while the data arrives. Lower case on both sides, since the comparison is
// between strings.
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
    // A body whose first bytes end a header of bare line feeds: only the first blank line counts.
    const std::string lf_body = "\n\n" + body.substr(2);
    // It stops after the length line without the blank line, so a case can add another header or
    // cut the CR LF CR LF at any byte. Dropping its last character, for example, leaves the CR in
    // one read and the LF for the next.
    const std::string crlf = "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n";
    // The body is what the reader must hand out, not what is sent. The bound comes last with a
    // default, so a case names it just when it matters.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        HttpFault fault;
        bool done;
        std::string body;
        int64_t max_bytes = kHttpMaxBytesDefault;
    };
    const std::string head = http_head(200, 12000);
    // Mind the pairs that differ by little. A length cut into "120" and "00" must be read as
    // 12000, not refused as 120, yet a first read with no length line at all is a fault. A
    // 12000-byte body fails under a bound of 11999 and passes at 12000; 10239 is too short and
    // 10240 passes. The 20-digit length does not fit 64 bits and is a bad number, while
    // 99999999999 parses and is merely too long.
    const Case cases[] = {
        {"head and body in one go", {head + body}, HttpFault::NONE, true, body},
        {"body over several reads", {head + body.substr(0, 100), body.substr(100, 5000), body.substr(5100)},
         HttpFault::NONE, true, body},
        {"bytes past the length are dropped", {head + body + "TRAILING"}, HttpFault::NONE, true, body},
        {"bare line feeds end the header",
         {"HTTP/1.0 200 OK\nContent-Length: 12000\n\n" + body}, HttpFault::NONE, true, body},
        {"header ends in the next read", {crlf + "X: y", "\r\n\r\n" + body}, HttpFault::NONE, true, body},
        {"line feeds in the body after a CRLF header", {crlf + "\r\n" + lf_body}, HttpFault::NONE, true, lf_body},
        {"blank line cut after its CR", {crlf + "\r", "\n" + body}, HttpFault::NONE, true, body},
        {"blank line cut after the last CR LF", {crlf, "\r\n" + body}, HttpFault::NONE, true, body},
        {"blank line cut in three", {crlf.substr(0, crlf.size() - 1), "\n\r", "\n" + body}, HttpFault::NONE, true, body},
        {"length cut between reads", {"HTTP/1.1 200 OK\r\nContent-Length: 120", "00\r\n\r\n" + body}, HttpFault::NONE,
         true, body},
        {"the same length twice", {crlf + "Content-Length: 12000\r\n\r\n" + body}, HttpFault::NONE, true, body},
        {"no content", {http_head(204, 12000, "No Content") + body}, HttpFault::BAD_STATUS, false, ""},
        {"partial content", {http_head(206, 12000, "Partial Content") + body}, HttpFault::BAD_STATUS, false, ""},
        {"accepted", {http_head(202, 12000, "Accepted") + body}, HttpFault::BAD_STATUS, false, ""},
        {"not found", {http_head(404, 12000, "Not Found") + body}, HttpFault::BAD_STATUS, false, ""},
        {"redirect", {http_head(301, 12000, "Moved") + body}, HttpFault::BAD_STATUS, false, ""},
        {"server error", {http_head(500, 12000, "Oops") + body}, HttpFault::BAD_STATUS, false, ""},
        {"no status line", {"Content-Length: 12000\r\n\r\n" + body}, HttpFault::BAD_STATUS, false, ""},
        {"status code of two digits", {"HTTP/1.1 20 OK\r\nContent-Length: 12000\r\n\r\n" + body}, HttpFault::BAD_STATUS,
         false, ""},
        {"length only in the second read", {"HTTP/1.1 200 OK\r\nServer: x\r\n", "Content-Length: 12000\r\n\r\n" + body},
         HttpFault::NO_CONTENT_LENGTH, false, ""},
        {"length is no number", {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n"}, HttpFault::BAD_CONTENT_LENGTH, false, ""},
        {"length with trailing junk", {"HTTP/1.1 200 OK\r\nContent-Length: 20000abc\r\n\r\n" + body},
         HttpFault::BAD_CONTENT_LENGTH, false, ""},
        {"two lengths in one line", {"HTTP/1.1 200 OK\r\nContent-Length: 12000, 12000\r\n\r\n" + body},
         HttpFault::BAD_CONTENT_LENGTH, false, ""},
        {"blanks around the length", {"HTTP/1.1 200 OK\r\nContent-Length:  12000 \r\n\r\n" + body}, HttpFault::NONE, true,
         body},
        {"two different lengths", {crlf + "Content-Length: 20000\r\n\r\n" + body}, HttpFault::CONFLICTING_LENGTH, false, ""},
        {"a different length in the next read", {crlf, "Content-Length: 12001\r\n\r\n" + body},
         HttpFault::CONFLICTING_LENGTH, false, ""},
        {"length beyond the counter", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
         HttpFault::BAD_CONTENT_LENGTH, false, ""},
        {"length beyond the default bound", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"},
         HttpFault::TOO_LONG, false, ""},
        {"length above the caller's bound", {head + body}, HttpFault::TOO_LONG, false, "", 11999},
        {"length at the caller's bound", {head + body}, HttpFault::NONE, true, body, 12000},
        {"10239 is too small", {http_head(200, 10239) + body.substr(0, 10239)}, HttpFault::TOO_SHORT, false, ""},
        {"10240 is enough", {http_head(200, 10240) + body.substr(0, 10240)}, HttpFault::NONE, true, body.substr(0, 10240)},
        {"the length in the body does not count",
         {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nContent-Length: 12000\r\n"}, HttpFault::NO_CONTENT_LENGTH, false, ""},
        {"a header that never ends", {crlf, "X-Pad: " + std::string(kHttpHeaderMax, 'p')}, HttpFault::HEADER_TOO_LONG,
         false, ""},
        {"body cut short", {head + body.substr(0, 3000)}, HttpFault::NONE, false, body.substr(0, 3000)},
    };
    for (const Case& c : cases) {
        const Outcome o = read_all(c.chunks, c.max_bytes);
        // For the truncated body the fault stays NONE and done stays false: the reader can't know
        // that no more will come, so the caller has to treat a close at this point as a failure.
        EXPECT_EQ(o.fault, c.fault) << c.name;
        EXPECT_EQ(o.done, c.done) << c.name;
        // Checked for refused responses as well, where the expected body is empty: no byte that
        // follows a bad header may be handed out.
        EXPECT_EQ(o.body, c.body) << c.name;
    }
}

TEST(HttpReader, TheDeadlineGrowsWithTheLengthAtTheMinimumRate) {
    EXPECT_EQ(http_deadline_ms(0), kHttpHeaderLimitMs);
    // Ten seconds' worth of bytes at the minimum rate adds 10000 ms to the header limit, which is
    // all that a length of zero gets.
    EXPECT_EQ(http_deadline_ms(kHttpMinBytesPerS * 10), kHttpHeaderLimitMs + 10000u);
    EXPECT_EQ(http_deadline_ms(kHttpMaxBytesDefault), kHttpHeaderLimitMs + 1000u * (kHttpMaxBytesDefault / kHttpMinBytesPerS));
}

TEST(HttpReader, NothingIsTakenAfterTheEndOrAFault) {
    HttpResponseReader r;
    const std::string body = http_body(10240);
    // 10240 is the smallest length accepted, and head and body arrive in one feed, so the reader
    // is finished after this line.
    ASSERT_TRUE(r.feed(bytes(http_head(200, 10240) + body)).done);
    const auto after = r.feed(bytes(body));
    EXPECT_TRUE(after.body.empty());
    EXPECT_EQ(r.remaining(), 0);

    // A fault sticks: the second feed is a complete, valid header, yet the reader still reports
    // the first status instead of starting over.
    HttpResponseReader refused;
    EXPECT_EQ(refused.feed(bytes(http_head(404, 20000))).fault, HttpFault::BAD_STATUS);
    EXPECT_EQ(refused.feed(bytes(http_head(200, 20000) + body)).fault, HttpFault::BAD_STATUS);
}

TEST(HttpRequest, RequestLineHostAndBareLineFeeds) {
    std::array<char, kHttpRequestSize> out{};
    ASSERT_GT(build_http_request("fw.example", "/fw/m.hex", out), 0);
    // The whole text is compared, so header order and line ends are fixed: bare line feeds, and
    // one more after the blank line that ends the header.
    EXPECT_STREQ(out.data(),
                 "GET /fw/m.hex HTTP/1.1\nHost: fw.example\nContent-Type: application/x-www-form-urlencoded\n\n\n");
    // An empty path is not replaced by "/"; it leaves two spaces in the request line.
    ASSERT_GT(build_http_request("fw.example", "", out), 0);
    EXPECT_TRUE(std::string(out.data()).starts_with("GET  HTTP/1.1\n"));
    // The request line "GET /x HTTP/1.1" with its line feed already fills all 16 bytes, leaving no
    // room for the Host line or a terminator. The result is 0 rather than a shortened request.
    std::array<char, 16> small{};
    EXPECT_EQ(build_http_request("fw.example", "/x", small), 0);
}

// Files to serve go under the sandbox's www directory, and downloads are stored under a device
// path that box_ resolves for the checks. http_get returns 1 for a stored file and 0 for a
// failure.
class HttpGet : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(box_.root() + "/www");
        // The first argument is the clock's speed, here real time. Setting it before each test
        // also undoes the factor of 20 that the time-out tests choose.
        platform::clock::reset_for_test(1, 0);
    }
    int get(int port, const std::string& path, const char* file = "/iot/conf/GD32.hex") {
        // Cleared so that a digest left by an earlier download can't satisfy the check of a later
        // one.
        digest_.fill(0);
        return http_get("127.0.0.1", port, path.c_str(), file, digest_.data());
    }
    Sandbox box_;
    std::array<uint8_t, 16> digest_{};
};

TEST_F(HttpGet, AFileFromTheFileServerArrivesWholeWithItsMd5) {
    // One size within a batch of the hashing thread and past one, one over several batches in turn,
    // one ending exactly on a batch's end.
    const size_t sizes[] = {70001, 5 * 65536 + 4093, 4 * 65536};
    // The sizes are 70001, 331773 and 262144 bytes: one batch of 65536 plus 4465, five plus 4093,
    // and four with nothing left over. The content argument changes too, so a file kept from the
    // round before can't match.
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string image = http_body(sizes[i], static_cast<uint8_t>(3 + i));
        write_file(box_.root() + "/www/fw.hex", image);
        FileServer server(box_.root() + "/www");
        ASSERT_TRUE(server.ready()) << server.process().output();

        ASSERT_EQ(get(server.port(), "/fw.hex"), 1) << sizes[i];
        EXPECT_EQ(box_.read("/iot/conf/GD32.hex"), image) << sizes[i];
        // The digest is compared with that of the source data, not of the stored file, so an error
        // common to storing and hashing would still show.
        EXPECT_EQ(hex_encode(digest_, HexCase::LOWER), md5_hex(image)) << sizes[i];
    }
}

TEST_F(HttpGet, ANotFoundPageOrASmallFileIsNeverStoredAsAnImage) {
    write_file(box_.root() + "/www/small.hex", http_body(5000));
    FileServer server(box_.root() + "/www");
    ASSERT_TRUE(server.ready()) << server.process().output();
    // An old file is planted so that the check proves a failed download removes it, not just that
    // nothing new was written.
    box_.write("/iot/conf/GD32.hex", "old image");

    EXPECT_EQ(get(server.port(), "/missing.hex"), 0);
    EXPECT_FALSE(box_.exists("/iot/conf/GD32.hex"));
    // The status is 200 this time; 5000 bytes is below the 10240 minimum, so the length alone
    // refuses it.
    EXPECT_EQ(get(server.port(), "/small.hex"), 0);
    EXPECT_FALSE(box_.exists("/iot/conf/GD32.hex"));
}

TEST_F(HttpGet, ScriptedResponses) {
    const std::string body = http_body(20000);
    const std::string lf_body = "\n\n" + body.substr(2);
    const std::string crlf = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int result;
        std::string stored;
    };
    // The refused pages are 20000 bytes long, so their size can't be what stops them. With two
    // lengths the body is sent twice, 40000 bytes, enough to satisfy either header; the conflict
    // itself must fail the download.
    const Case cases[] = {
        {"body over several writes, extra bytes dropped",
         {http_head(200, 20000) + body.substr(0, 700), body.substr(700, 9000), body.substr(9700) + "EXTRA"}, 1, body},
        {"line feeds at the start of the body", {crlf + "\r\n" + lf_body}, 1, lf_body},
        {"blank line cut between two writes", {crlf + "\r", "\n" + body}, 1, body},
        {"body cut short by the server: nothing stays", {http_head(200, 20000) + body.substr(0, 4000)}, 0, ""},
        {"closed before any header", {}, 0, ""},
        {"forbidden with a large page", {http_head(403, 20000, "Forbidden") + body}, 0, ""},
        {"no content with a body", {http_head(204, 20000, "No Content") + body}, 0, ""},
        {"length with trailing junk", {"HTTP/1.1 200 OK\r\nContent-Length: 20000abc\r\n\r\n" + body}, 0, ""},
        {"two different lengths", {crlf + "Content-Length: 40000\r\n\r\n" + body + body}, 0, ""},
    };
    for (const Case& c : cases) {
        // Written again for each case, since a failure removes it and a success replaces it.
        box_.write("/iot/conf/GD32.hex", "old image");
        ScriptedServer server(c.pieces);
        ASSERT_GT(server.port(), 0);
        EXPECT_EQ(get(server.port(), "/x.hex"), c.result) << c.name;
        EXPECT_EQ(box_.exists("/iot/conf/GD32.hex"), c.result == 1) << c.name;
        // A missing file is expected to read as an empty string, which is why failed cases store
        // ""; the line before tells missing from empty.
        EXPECT_EQ(box_.read("/iot/conf/GD32.hex"), c.stored) << c.name;
        const auto requests = server.requests();
        // One request per download, whatever the outcome: a failure is not retried.
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_TRUE(requests[0].starts_with("GET /x.hex HTTP/1.1\nHost: 127.0.0.1\n")) << c.name << ": " << requests[0];
    }
}

TEST_F(HttpGet, ABodyAboveTheBoundOrTheFreeSpaceIsRefusedFromItsHeader) {
    const std::string body = http_body(20000);
    // Far more than any file system here holds, and within the bound the caller names.
    constexpr int64_t kPetabyte = 1'000'000'000'000'000;
    struct Case {
        const char* name;
        std::string head;
        int64_t max_bytes;
        const char* log;
    };
    // The last case gives a bound of twice the announced length, so the bound lets it through and
    // the free-space check has to refuse it.
    const Case cases[] = {
        {"above the caller's bound", http_head(200, 20000), 19999, "Content-Length above the bound"},
        {"above the default bound", http_head(200, kHttpMaxBytesDefault + 1), kHttpMaxBytesDefault,
         "Content-Length above the bound"},
        {"more than the free space", http_head(200, kPetabyte), 2 * kPetabyte, "no room for"},
    };
    for (const Case& c : cases) {
        // The server keeps the connection open after a part of the body: only the header can end it.
        ScriptedServer server({c.head + body.substr(0, 5000)}, /*hold_open=*/true);
        // The return value is 0 for every kind of failure, so the log is what tells which check
        // refused the response.
        testing::internal::CaptureStdout();
        const int result = http_get("127.0.0.1", server.port(), "/x.hex", "/iot/conf/GD32.hex", nullptr, c.max_bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_NE(out.find(c.log), std::string::npos) << c.name << ": " << out;
        // This message would mean that http_get went on reading until the silence time-out instead
        // of stopping at the header.
        EXPECT_EQ(out.find("recv data from 127.0.0.1 failed"), std::string::npos) << c.name << ": refused before the silence";
        EXPECT_FALSE(box_.exists("/iot/conf/GD32.hex")) << c.name;
    }
}

TEST_F(HttpGet, AServerThatTricklesTheBodyMeetsTheDeadline) {
    platform::clock::reset_for_test(20, 0);  // the server's 30 ms between writes are 0.6 device seconds
    const std::string body = http_body(20480);  // a deadline of 20 + 5 device seconds
    // The head is one write and the body n equal ones: 20480 bytes give 8 slices of 2560 or 64 of
    // 320. An n that doesn't divide the size would add a shorter slice at the end.
    const auto pieces = [&](size_t n) {
        std::vector<std::string> out{http_head(200, static_cast<long>(body.size()))};
        for (size_t at = 0; at < body.size(); at += body.size() / n) out.push_back(body.substr(at, body.size() / n));
        return out;
    };
    struct Case {
        const char* name;
        size_t writes;  // each a little after the last, well inside the silence time-out
        int result;
    };
    // At 0.6 device seconds a write, 8 take 4.8 and 64 take 38.4, against a deadline of 25. No
    // single gap comes near the 2-second silence, so the total time must be what fails the second
    // case. It also has to remove the file the first one stored.
    const Case cases[] = {
        {"8 writes: 5 device seconds", 8, 1},
        {"64 writes: 38 device seconds", 64, 0},
    };
    for (const Case& c : cases) {
        ScriptedServer server(pieces(c.writes));
        EXPECT_EQ(get(server.port(), "/x.hex"), c.result) << c.name;
        EXPECT_EQ(box_.exists("/iot/conf/GD32.hex"), c.result == 1) << c.name;
    }
}

TEST_F(HttpGet, AServerThatFallsSilentAfterTheHeaderFailsTheDownload) {
    platform::clock::reset_for_test(20, 0);  // the 2-second silence passes in a tenth of a second
    // Holding the connection open matters: a close would fail the download at once, and the
    // silence time-out would go untested.
    ScriptedServer server({http_head(200, 20000)}, /*hold_open=*/true);
    EXPECT_EQ(get(server.port(), "/x.hex"), 0);
}

TEST_F(HttpGet, NoServerOrNoHostFails) {
    EXPECT_EQ(get(free_port(), "/x.hex"), 0);
    // The .invalid domain is reserved and never resolves, so this fails at the name lookup, before
    // any connection.
    EXPECT_EQ(http_get("no-such-host.invalid", 80, "/x", "/iot/conf/GD32.hex", nullptr), 0);
}
