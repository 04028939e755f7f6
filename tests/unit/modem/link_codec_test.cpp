// The modem link's line codec, shared by the modem layer and the simulated modem.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem/nx_link.h"
#include "support/byte_codec.h"

using namespace nx::link;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

}  // namespace

TEST(LinkCodec, EncodesEachKindOnOneLine) {
    EXPECT_EQ(encode(request(7, "uim-read", {"3F007FFF", "6F07"})), "? 7 uim-read 3F007FFF 6F07\n");
    EXPECT_EQ(encode(answer_ok(7, {"0849"})), "= 7 ok 0849\n");
    EXPECT_EQ(encode(answer_error(8, "no such file")), "= 8 error no%20such%20file\n");
    EXPECT_EQ(encode(indication("dsi-event", {"1", "net-conn"})), "! 0 dsi-event 1 net-conn\n");
}

TEST(LinkCodec, AnyFieldSurvivesTheRoundTrip) {
    const std::vector<std::string> fields = {
        "",                       // empty: an APN or a password that is not set
        "China Mobile",           // spaces
        "100%~",                  // the escape characters themselves
        "~",                      // what an empty field looks like, as content
        "line\nbreak\rand\ttab",  // control characters
        bytes({0x00, 0xff, 0x7f, 0x80}),
        "user@ctnet.example",
    };
    for (const std::string& f : fields) {
        Message m = request(42, "wds-modify", {"1", f, "x"});
        std::string line = encode(m);
        ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line only";
        ASSERT_EQ(line.find(bytes({0})), std::string::npos);
        std::optional<Message> back = decode(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(*back, m) << line;
    }
}

TEST(LinkCodec, RejectsWhatIsNotAMessage) {
    const char* const lines[] = {
        "",                     // nothing
        "? 1",                  // no name
        "x 1 ok",               // unknown kind
        "?? 1 ok",              // kind of two characters
        "? one ok",             // id not a number
        "? -1 ok",              // negative id
        "? 99999999999 ok",     // id beyond 32 bits
        "? 1 ok %4",            // escape cut short
        "? 1 ok %G0",           // escape not hexadecimal
        "? 1 ok a~b",           // '~' only stands alone
        "? 1 ~",                // empty name
        "? 1 ok  two-spaces",   // an empty word between two spaces
    };
    for (const char* line : lines) EXPECT_FALSE(decode(line)) << "[" << line << "]";
    EXPECT_TRUE(decode("= 3 ok\r")) << "a CR before the line end is tolerated";
}

TEST(LinkCodec, SplitterReassemblesLinesAcrossChunks) {
    LineSplitter s;
    s.feed("= 1 ok 864");
    EXPECT_FALSE(s.next());
    s.feed("100040012345\n! 0 nas-serving 1\n= 2");
    EXPECT_EQ(s.next(), "= 1 ok 864100040012345");
    EXPECT_EQ(s.next(), "! 0 nas-serving 1");
    EXPECT_FALSE(s.next());
    s.feed(" ok\n");
    EXPECT_EQ(s.next(), "= 2 ok");
}

TEST(LinkCodec, SplitterDropsAnOverlongLineAndKeepsTheNext) {
    LineSplitter s;
    s.feed(std::string(kMaxLine, 'a'));
    s.feed(std::string(10, 'b'));  // over the limit now, still no line end
    s.feed("\n= 5 ok\n");
    EXPECT_EQ(s.next(), "= 5 ok");
    EXPECT_FALSE(s.next());

    s.feed(std::string(kMaxLine, 'c') + "\n");  // exactly the limit is still a line
    std::optional<std::string> full = s.next();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), kMaxLine);
}

TEST(LinkCodec, HexAndNumberFields) {
    const std::vector<uint8_t> raw = {0x08, 0x49, 0x06, 0xff, 0x00};
    EXPECT_EQ(hex_encode(raw), "084906FF00");
    EXPECT_EQ(hex_decode("084906ff00"), raw);

    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    const Case cases[] = {{"0", 0},   {"-85", -85}, {"+5", 5},        {"4294967295", 4294967295LL},
                          {"", {}},   {"12a", {}},  {" 1", {}},       {"0x10", {}}};
    for (const Case& c : cases) EXPECT_EQ(to_number(c.text), c.value) << c.text;
}
