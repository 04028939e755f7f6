// The pure parts of the cellular subsystem: the APN table, the recovery ladder's counts, the AT
// reply codecs, the context-list check and the SNTP packet and reply check.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cellular/lte_handle.h"
#include "cellular/nv_handle.h"

namespace {

// A match is checked from both sides: the APN and the pair flag against the table below, and the
// row's own prefix against the IMSI.
TEST(ApnTable, PicksTheFirstRowWhoseMccMncBeginsTheImsi) {
    struct Case {
        const char* imsi;
        const char* apn;  // nullptr: no row
        bool operator_pair;
    };
    const Case cases[] = {
        {"460091234567890", "3gnet", false},  // the last row
        {"460011234567890", "3gnet", false},
        {"460001234567890", "cmnet", false},
        {"460031234567890", "ctnet", true},
        {"460051234567890", "ctlte", true},
        {"460111234567890", "CTNET", true},
        {"460131234567890", "CTNET", true},
        {"460041234567890", "cmiot", false},
        {"234501234567890", "hologram", false},
        {"240421234567890", "internet.lte.cxn", false},
        {"208011234567890", "orange.m2m.spec", false},
        {"204041234567890", "internet4gd.gdsp", false},
        {"232011234567890", "linksnet", false},
        {"310260123456789", nullptr, false},  // no row for this operator
        {"4600", nullptr, false},             // shorter than any MCC-MNC
        {"", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.imsi);
        const ApnItem* item = find_apn_item(c.imsi);
        // Rows with a null apn expect no match and leave the loop body here, so the field checks
        // below run only on a found item.
        if (!c.apn) {
            EXPECT_EQ(item, nullptr);
            continue;
        }
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->apn, c.apn);
        EXPECT_EQ(item->operator_pair, c.operator_pair);
        // The comparison is as long as the row's own prefix: if that is 46003, the first five
        // digits of 460031234567890 are compared. Two- and three-digit MNCs therefore need no
        // separate case.
        EXPECT_EQ(std::string(c.imsi).substr(0, item->mccmnc.size()), item->mccmnc);
    }
    EXPECT_EQ(find_apn_item(nullptr), nullptr);
}

// Apart from the early re-dial at 3, the due counts are those where count + 1 is a multiple of 20:
// 19, 39, 59 and so on. REG_NONE keeps registration out of the first part, so the count alone
// decides there.
TEST(RecoveryLadder, RedialsAtThreeEveryTwentyAndOnRegistration) {
    std::vector<int> redials;
    for (int count = 0; count < 100; ++count)
        if (lte_redial_due(count, REG_NONE)) redials.push_back(count);
    EXPECT_EQ(redials, (std::vector<int>{3, 19, 39, 59, 79, 99}));
    // Registration regained makes any pass re-dial; a done re-dial or a call does not.
    EXPECT_TRUE(lte_redial_due(7, REG_REGISTERED));
    // Count 7 is not a due count, so the true result just above comes from the registration state
    // alone, and these two states must not add a re-dial of their own.
    EXPECT_FALSE(lte_redial_due(7, REG_REDIALED));
    EXPECT_FALSE(lte_redial_due(7, REG_CONNECTED));
}

// After 300 and 500 the step is 300, up to 1700. The next step would be 2000, which the loop
// includes, so its absence from the list shows that the toggles stop instead of repeating for
// ever.
TEST(RecoveryLadder, TogglesAirplaneModeOnlyAtItsCounts) {
    std::vector<int> toggles;
    for (int count = 1; count <= 2000; ++count)
        if (lte_airplane_due(count)) toggles.push_back(count);
    EXPECT_EQ(toggles, (std::vector<int>{300, 500, 800, 1100, 1400, 1700}));
}

// Order of matching matters: WCDMA and TDSCDMA both contain the text CDMA but belong to other
// classes than CDMA&EVDO, so a bare search for CDMA must not come first. NET_NONE is an answer
// that replaces the old class, while -1 means the reply said nothing about it.
TEST(AtReplies, NetworkClassFromThePsratAnswer) {
    struct Case {
        const char* reply;
        int standard;
    };
    const Case cases[] = {
        {"\r\n+PSRAT:FDD LTE\r\n\r\nOK\r\n", NET_LTE},
        {"\r\n+PSRAT:TDD LTE\r\n\r\nOK\r\n", NET_LTE},
        {"\r\n+PSRAT:TDSCDMA\r\n\r\nOK\r\n", NET_LTE},
        {"\r\n+PSRAT:HSPA+\r\n\r\nOK\r\n", NET_3G},
        {"\r\n+PSRAT:WCDMA\r\n\r\nOK\r\n", NET_3G},
        {"\r\n+PSRAT:HSDPA\r\n\r\nOK\r\n", NET_3G},
        {"\r\n+PSRAT:CDMA&EVDO\r\n\r\nOK\r\n", NET_2G},
        {"\r\n+PSRAT:EHRPD\r\n\r\nOK\r\n", NET_2G},
        {"\r\n+PSRAT:GSM\r\n\r\nOK\r\n", NET_2G},
        {"\r\n+PSRAT:EDGE\r\n\r\nOK\r\n", NET_2G},
        {"\r\n+PSRAT:NONE\r\n\r\nOK\r\n", NET_NONE},
        {"\r\n+PSRAT:NR5G\r\n\r\nOK\r\n", NET_NONE},  // not recognised
        {"\r\nERROR\r\n", NET_NONE},
        {"\r\n+PSRAT:LTE\r\n\r\nERROR\r\n", NET_NONE},  // an error wins over the class
        {"\r\nOK\r\n", -1},                              // no PSRAT: keep the previous class
        {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(parse_network_standard(c.reply), c.standard);
    }
}

TEST(AtReplies, SignalQualityNeedsBothNumbers) {
    struct Case {
        const char* reply;
        int values;
        int rssi;
    };
    // The first row starts with the echoed command, which also contains +CSQ but without the
    // colon. The reading must come from the later +CSQ: text, giving 23.
    const Case cases[] = {
        {"AT+CSQ\r\n\r\n+CSQ: 23,99\r\n\r\nOK\r\n", 2, 23},
        {"\r\n+CSQ: 31,0\r\n", 2, 31},
        {"\r\n+CSQ: 17\r\n", 1, 17},
        {"\r\n+CSQ: x\r\n", 0, 0},
        {"\r\nOK\r\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        CsqReading r = parse_csq(c.reply);
        EXPECT_EQ(r.values, c.values);
        // values counts the numbers that were read, so 17 alone gives 1. The rssi is held to a
        // value only when both were read; callers should test values first.
        if (c.values == 2) {
            EXPECT_EQ(r.rssi, c.rssi);
        }
    }
}

TEST(AtReplies, SerialNumberBetweenQuotesWithin32Characters) {
    struct Case {
        std::string reply;
        std::string sn;  // empty: none
    };
    const std::string thirty_one(31, 'S');
    // The closing quote must be among the 32 characters after the opening one. With 31 characters
    // of serial number it is the 32nd and is accepted; with 32 it is the 33rd and the result is 0.
    // The last row ends right after the prefix, where there is no opening quote to step over.
    const Case cases[] = {
        {"\r\n+LCTSN:\"NXM9E10000123456\"\r\n\r\nOK\r\n", "NXM9E10000123456"},
        {"\r\n+LCTSN:\"" + thirty_one + "\"\r\nOK\r\n", thirty_one},
        {"\r\n+LCTSN:\"" + std::string(32, 'S') + "\"\r\nOK\r\n", ""},  // the quote comes too late
        {"\r\n+LCTSN:\"NXM9E1000012\r\nOK\r\n", ""},                   // no closing quote
        {"\r\n+LCTSN:\"\"\r\nOK\r\n", ""},
        {"\r\nERROR\r\n", ""},
        {"+LCTSN:", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::array<char, 33> out{};
        int len = parse_lctsn(c.reply.c_str(), out.data());
        // An empty serial number, a missing quote and an error reply all give length 0, so a
        // caller cannot tell them apart by the result.
        EXPECT_EQ(len, static_cast<int>(c.sn.size()));
        if (!c.sn.empty()) {
            EXPECT_EQ(std::string(out.data()), c.sn);
        }
    }
}

TEST(ContextList, FirstContextNamedTwiceDeletesTheOneAfterIt) {
    const std::string one = "+CGDCONT: 1,\"IP\",\"cmnet\",\"0.0.0.0\",0,0\r\n";
    const std::string two = "+CGDCONT: 2,\"IPV4V6\",\"ims\",\"0.0.0.0\",0,0\r\n";
    const std::string three = "+CGDCONT: 3,\"IP\",\"\",\"0.0.0.0\",0,0\r\n";
    struct Case {
        std::string reply;
        int delete_context;
    };
    // The result is the number of the repeated context plus one, and 0 when none repeats. Context
    // 2 listed twice gives 3; context 3 listed twice gives 4, although the reply lists no context
    // 4.
    const Case cases[] = {
        {"\r\n" + one + two + three + "\r\nOK\r\n", 0},
        {"\r\n" + one + "\r\nOK\r\n", 0},
        {"\r\n" + one + one + "\r\nOK\r\n", 2},
        {"\r\n" + one + two + two + "\r\nOK\r\n", 3},
        {"\r\n" + one + two + three + three + "\r\nOK\r\n", 4},
        {"\r\nOK\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(cgdcont_duplicate(c.reply), c.delete_context);
    }
}

// The first character fills the high four bits and the second the low four. A character that is
// not a hex digit counts as 0 and is not reported, so g1 and 01 both give 0x01.
TEST(CharToHex, EitherCaseAndZeroForOtherCharacters) {
    EXPECT_EQ(char2hex('a', 'F'), 0xAF);
    EXPECT_EQ(char2hex('0', '9'), 0x09);
    EXPECT_EQ(char2hex('E', 'c'), 0xEC);
    EXPECT_EQ(char2hex('g', '1'), 0x01);
    EXPECT_EQ(char2hex('7', ' '), 0x70);
}

// ---- SNTP ---------------------------------------------------------------------------------------

TEST(SntpCodec, RequestIsAVersionOneClientPacketWithTheTransmitSeconds) {
    const time_t now = 1700000000;
    SntpPacket p = build_sntp_request(now);
    // 0x0B is 00 001 011 in bits: leap indicator 0, version 1, mode 3 for a client.
    EXPECT_EQ(p[0], 0x0B);
    // NTP counts seconds from 1900 and Unix time from 1970, 2208988800 seconds apart. Here the sum
    // is 3908988800, or 0xE8FE6F80, which still fits 32 bits and goes out high byte first as E8 FE
    // 6F 80.
    const uint32_t ntp = static_cast<uint32_t>(now + 2208988800LL);
    EXPECT_EQ(p[40], ntp >> 24);
    EXPECT_EQ(p[41], (ntp >> 16) & 0xff);
    EXPECT_EQ(p[42], (ntp >> 8) & 0xff);
    EXPECT_EQ(p[43], ntp & 0xff);
    // Everything else stays zero, including the transmit fraction in bytes 44 to 47. The reply
    // check relies on that, since a server copies the whole eight-byte stamp back.
    for (size_t i = 1; i < p.size(); ++i)
        if (i < 40 || i > 43) {
            EXPECT_EQ(p[i], 0) << "byte " << i;
        }
}

TEST(SntpCodec, ReplyIsAcceptedOnlyFromAServerAnsweringThisRequest) {
    const SntpPacket request = build_sntp_request(1700000000);
    std::vector<uint8_t> good(48, 0);
    good[0] = 0x0C;                                                   // version 1, mode 4
    // A server returns the request's transmit stamp, bytes 40 to 47, as the originate stamp in
    // bytes 24 to 31. This copy is what ties the reply to this request.
    std::copy(request.begin() + 40, request.begin() + 48, good.begin() + 24);  // originate
    const std::array<uint8_t, 4> tx = {0xE9, 0x2B, 0x4C, 0x80};
    std::copy(tx.begin(), tx.end(), good.begin() + 40);

    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        SntpVerdict verdict;
    };
    // Works on a copy of the good reply and changes one byte, so a rejected row has a single
    // cause.
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> r = good;
        r[at] = v;
        return r;
    };
    std::vector<uint8_t> longer = good;
    longer.resize(68, 0xAA);
    // The mode is the low three bits of byte 0: 0x0C gives 4 and 0x0D gives 5, both accepted,
    // while 0x0B gives 3 and 0x09 gives 1. Byte 27 is the lowest byte of the originate seconds, so
    // flipping its last bit makes them one second off.
    const Case cases[] = {
        {"server reply", good, SntpVerdict::Accept},
        {"broadcast", with(0, 0x0D), SntpVerdict::Accept},
        {"with a trailer", longer, SntpVerdict::Accept},
        {"client echo", with(0, 0x0B), SntpVerdict::BadMode},
        {"symmetric", with(0, 0x09), SntpVerdict::BadMode},
        {"originate seconds differ", with(27, good[27] ^ 1), SntpVerdict::WrongOriginate},
        {"originate fraction set", with(31, 1), SntpVerdict::WrongOriginate},
        {"no originate", [&] {
             std::vector<uint8_t> r = good;
             std::fill(r.begin() + 24, r.begin() + 32, 0);
             return r;
         }(), SntpVerdict::WrongOriginate},
        {"47 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 47), SntpVerdict::Short},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SntpReply r = check_sntp_reply(c.reply, request);
        EXPECT_EQ(r.verdict, c.verdict);
        // The time is read from bytes 40 to 43, high byte first. The 20 extra bytes of the longer
        // reply must not shift it, so the fields are found from the start of the packet and not
        // from its end.
        if (c.verdict == SntpVerdict::Accept) {
            EXPECT_EQ(r.transmit_seconds, 0xE92B4C80u);
        }
    }
}

TEST(SntpCodec, ServerEntriesNameAHostAndAnOptionalPort) {
    struct Case {
        const char* entry;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // A missing port means 123, but a colon with nothing after it is an error, not a request for
    // the default. Ports run from 1 to 65535; 65536 would become 0 in a uint16_t, so the range has
    // to be checked before narrowing. Digits followed by other text, as in 12a, are refused whole.
    const Case cases[] = {
        {"pool.ntp.org", true, "pool.ntp.org", 123},
        {"162.159.200.1", true, "162.159.200.1", 123},
        {"127.0.0.1:12323", true, "127.0.0.1", 12323},
        {"time.example:65535", true, "time.example", 65535},
        {"", false, "", 0},
        {":123", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:12a", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        std::optional<NtpServer> s = parse_ntp_server(c.entry);
        ASSERT_EQ(s.has_value(), c.ok);
        // Rejected entries hold no value, so the host and port must not be read from them.
        if (!c.ok) continue;
        EXPECT_EQ(s->host, c.host);
        EXPECT_EQ(s->port, c.port);
    }
}

}  // namespace
