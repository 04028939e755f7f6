// The cloud records against known bytes, round trips, topics and the size limits.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/zirko_records.h"

namespace {

// Also checks that the whole text decodes, so a typing slip in a table fails here with the text
// shown and not later as a puzzling mismatch.
std::vector<uint8_t> bytes_of(const std::string& hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    EXPECT_EQ(hex_to_record(hex.data(), static_cast<int>(hex.size()), out), static_cast<int>(out.size())) << hex;
    return out;
}

template <size_t N>
std::string hex_of(const std::array<uint8_t, N>& a, int n) {
    // Only the first n bytes are converted, as the output arrays are often larger than the record;
    // n must not exceed N.
    return record_to_hex(std::span<const uint8_t>(a.data(), static_cast<size_t>(n)));
}

}  // namespace

TEST(CloudRecords, CommandResponseMatchesKnownText) {
    const std::array<uint8_t, 2> result{0x01, 0x00};
    cmd_response_t r{0x12345678, 0x05, 1002, result};
    std::array<uint8_t, 64> out{};
    const int n = pack_cmd_response(r, out);
    // 4 head bytes, 4 of serial, 1 of address, 2 of command id, 2 of length and 2 of body make 15.
    ASSERT_EQ(n, 15);
    // Numbers are stored low byte first: command 1002 is 0x03EA and appears as EA03, and the body
    // length 2 as 0200.
    EXPECT_EQ(hex_of(out, n), "010305037856341205EA0302000100");

    cmd_response_t back{};
    ASSERT_TRUE(unpack_cmd_response(std::span<const uint8_t>(out.data(), 15), back));
    EXPECT_EQ(back.RequestSerial, 0x12345678u);
    EXPECT_EQ(back.TargetAddress, 0x05);
    EXPECT_EQ(back.CmdId, 1002);
    // The unpacked body is copied into a vector because it has no comparison of its own to use
    // here.
    EXPECT_EQ(std::vector<uint8_t>(back.body.begin(), back.body.end()), (std::vector<uint8_t>{1, 0}));
}

// Both parsers see each row, so the table also shows that neither accepts the other's answer. A
// declared length must match the bytes present exactly, in both directions.
TEST(CloudRecords, ResponsesWithWrongHeadOrLengthAreRefused) {
    cmd_response_t c{};
    ota_response_t o{};
    struct Row {
        const char* hex;
        bool cmd_ok;
        bool ota_ok;
    };
    const Row rows[] = {
        {"010305037856341205EA0302000100", true, false},
        {"010305037856341205EA030200010000", false, false},  // one byte more than M says
        {"010305037856341205EA03020001", false, false},      // one byte short
        {"020305037856341205EA0302000100", false, false},    // wrong head
        {"0103050378563412060100", false, true},             // an OTA answer
    };
    for (const auto& row : rows) {
        auto b = bytes_of(row.hex);
        EXPECT_EQ(unpack_cmd_response(b, c), row.cmd_ok) << row.hex;
        EXPECT_EQ(unpack_ota_response(b, o), row.ota_ok) << row.hex;
    }
}

TEST(CloudRecords, TidyRecordCarriesSignedPositions) {
    struct Row {
        int32_t lat, lon;
        const char* lat_hex;
        const char* lon_hex;
    };
    // Negative positions are two's complement, low byte first: -33800000 is 0xFDFC40C0 and is
    // stored as C0 40 FC FD.
    const Row rows[] = {
        {22543210, 113912345, "6A fb 57 01", "19 2A CA 06"},
        {-33800000, -151200000, "C0 40 FC FD", "00 DF FC F6"},
    };
    for (const auto& row : rows) {
        tidy_record_t r;
        r.has_fix = true;
        r.utc = 0x65000000;
        r.position = {row.lat, row.lon, 0x1234, 0x00C8};
        std::array<uint8_t, kTidyRecordSize> out{};
        ASSERT_EQ(pack_tidy_record(r, out), kTidyRecordSize);
        EXPECT_EQ(out[0], 0x04);
        // The second byte names the layout: 0x06 for a record with a position, 0x07 for one with
        // cell data.
        EXPECT_EQ(out[1], 0x06);
        // The table is written with spaces and mixed case for reading, while record_to_hex() gives
        // upper case without spaces.
        auto hex = [](const char* spaced) {
            std::string s;
            for (const char* p = spaced; *p; ++p)
                if (*p != ' ') s += static_cast<char>(toupper(*p));
            return s;
        };
        // Two characters stand for a byte, so character 12 is byte 6, where the latitude starts;
        // the longitude follows at byte 10.
        EXPECT_EQ(hex_of(out, kTidyRecordSize).substr(12, 8), hex(row.lat_hex));
        EXPECT_EQ(hex_of(out, kTidyRecordSize).substr(20, 8), hex(row.lon_hex));
        // 84 characters are the 42 bytes of a tidy record.
        EXPECT_EQ(hex_of(out, kTidyRecordSize).size(), 84u);

        tidy_record_t back;
        ASSERT_TRUE(unpack_tidy_record(out, back));
        EXPECT_TRUE(back.has_fix);
        EXPECT_EQ(back.position.latitude, row.lat);
        EXPECT_EQ(back.position.longitude, row.lon);
    }
}

TEST(CloudRecords, TidyRecordBothLayoutsRoundTripAtTheirOffsets) {
    tidy_record_t r;
    // Without a fix the cell data take the place of the position, from byte 6 on.
    r.has_fix = false;
    r.utc = 1700000000;
    r.cell = {460, 0x0ABCDEF1, 0x2345, 11};
    r.csq = 23;
    r.odo = 123456;
    r.odorange = 42;
    // A negative value, to show that the sign survives: -2 is stored as FE FF.
    r.iot_battery_pack_voltage = -2;
    r.status1 = 0x81;
    r.fault_code1 = 0x0102;
    r.fault_code2 = 0x0304;
    r.tidy_interval = 120;
    r.network_standard = 3;
    r.mcc = 460;
    r.mnc = 11;
    // The middle entry is 0xFF to show that it is stored and read back unchanged, not dropped.
    r.soc = {90, 0xFF, 7};
    r.status2 = 0x42;
    std::array<uint8_t, kTidyRecordSize> out{};
    ASSERT_EQ(pack_tidy_record(r, out), kTidyRecordSize);
    EXPECT_EQ(out[1], 0x07);
    // 460 is 0x01CC, so its low byte CC comes first.
    EXPECT_EQ(out[6], 0xCC);  // 460 little-endian
    EXPECT_EQ(out[7], 0x01);
    EXPECT_EQ(out[18], 23);
    EXPECT_EQ(out[25], 0xFE);  // -2
    EXPECT_EQ(out[26], 0xFF);
    EXPECT_EQ(out[27], 0x81);
    EXPECT_EQ(out[32], 120);
    EXPECT_EQ(out[34], 3);
    EXPECT_EQ(out[37], 11);
    EXPECT_EQ(out[39], 0xFF);
    EXPECT_EQ(out[41], 0x42);

    tidy_record_t back;
    ASSERT_TRUE(unpack_tidy_record(out, back));
    EXPECT_FALSE(back.has_fix);
    EXPECT_EQ(back.cell.mcc, 460u);
    EXPECT_EQ(back.cell.cell_id, 0x0ABCDEF1u);
    EXPECT_EQ(back.cell.tac, 0x2345);
    EXPECT_EQ(back.cell.mnc, 11);
    EXPECT_EQ(back.odo, 123456u);
    EXPECT_EQ(back.iot_battery_pack_voltage, -2);
    EXPECT_EQ(back.fault_code2, 0x0304);
    EXPECT_EQ(back.soc, r.soc);
    EXPECT_EQ(back.status2, 0x42);

    // A layout byte that is neither 0x06 nor 0x07 is refused even though the rest of the record is
    // still good.
    out[1] = 0x05;
    EXPECT_FALSE(unpack_tidy_record(out, back));
    // 41 bytes, one short of a full record. The layout byte is still the bad one, so either reason
    // is enough to refuse it.
    EXPECT_FALSE(unpack_tidy_record(std::span<const uint8_t>(out).first(41), back));
}

// Two bytes of version, four of time, one of type and two each for the last two numbers add up to
// 11. The third row puts the largest time through the round trip.
TEST(CloudRecords, EventRecordIsElevenBytes) {
    struct Row {
        iot_event_record_t r;
        const char* hex;
    };
    const Row rows[] = {
        {{1, 0x64000000, 1, 0, 0}, "0100000000640100000000"},
        {{1, 0x01020304, 4, 2, 1}, "0100040302010402000100"},
        {{1, 0xFFFFFFFF, 8, 2, 0xABCD}, "01 00FFFFFFFF 08 0200 CDAB"},
    };
    for (const auto& row : rows) {
        std::array<uint8_t, kEventRecordSize> out{};
        // This packer takes a bare pointer and no size, so the caller has to provide
        // kEventRecordSize bytes.
        ASSERT_EQ(pack_event_record(row.r, out.data()), 11);
        std::string want;
        // Drops the spaces but leaves the case alone, so the hex in the rows must be in upper
        // case.
        for (const char* p = row.hex; *p; ++p)
            if (*p != ' ') want += *p;
        const std::string text = hex_of(out, 11);
        EXPECT_EQ(text, want);
        EXPECT_EQ(text.size(), 22u);
        iot_event_record_t back{};
        ASSERT_TRUE(unpack_event_record(out, back));
        EXPECT_EQ(back.utc, row.r.utc);
        EXPECT_EQ(back.type, row.r.type);
        EXPECT_EQ(back.value, row.r.value);
    }
}

TEST(CloudRecords, BatteryDataRoundTrip) {
    battery_data_record_t r{1700000001, 0x15, 4400, 87, 52000, -1500, 0x00FF, 300};
    std::array<uint8_t, kBatteryDataSize> out{};
    ASSERT_EQ(pack_battery_data_record(r, out), 19);
    // The literal is split at the field borders. 4400 is 0x1130 and gives 3011; 52000 is 0xCB20
    // and gives 20CB, above the signed 16-bit range; the current -1500 is 0xFA24 and gives 24FA.
    EXPECT_EQ(hex_of(out, 19), "0100" "01F15365" "15" "3011" "5700" "20CB" "24FA" "FF00" "2C01");
    battery_data_record_t back{};
    ASSERT_TRUE(unpack_battery_data_record(out, back));
    EXPECT_EQ(back.current, -1500);
    EXPECT_EQ(back.address, 0x15);
    EXPECT_EQ(back.report_interval, 300);
}

TEST(CloudRecords, CommandRequestHeaderAndBody) {
    const std::array<uint8_t, 2> body{0x3C, 0x00};
    // The declared length is left at 0; the packer writes the size of the body instead, as the
    // 0200 in the expected text shows.
    cmd_request_t r{0x01000000, 0xDEADBEEF, 0x06, 1003, 0, body};
    std::array<uint8_t, 32> out{};
    const int n = pack_cmd_request(r, out);
    // A 13-byte header and 2 bytes of body.
    ASSERT_EQ(n, 15);
    EXPECT_EQ(hex_of(out, n), "00000001EFBEADDE06EB0302003C00");

    cmd_request_t back{};
    ASSERT_TRUE(unpack_cmd_request(std::span<const uint8_t>(out.data(), 15), back));
    EXPECT_EQ(back.CmdId, 1003);
    EXPECT_EQ(back.dataValidLength, 2);
    ASSERT_EQ(back.body.size(), 2u);
    EXPECT_EQ(back.body[0], 0x3C);
    // A declared length beyond the bytes present gives only what is there.
    ASSERT_TRUE(unpack_cmd_request(std::span<const uint8_t>(out.data(), 14), back));
    EXPECT_EQ(back.dataValidLength, 2);
    EXPECT_EQ(back.body.size(), 1u);
    // 12 bytes don't complete the 13-byte header, so there is nothing to read.
    EXPECT_FALSE(unpack_cmd_request(std::span<const uint8_t>(out.data(), 12), back));
}

TEST(CloudRecords, OtaRequestCarriesReversedUrlAndModel) {
    ota_request_t r;
    r.IoTVersion = 0x00010002;
    // Four bytes carried in the order given, not a number to be swapped; the answer to an OTA
    // request has such a field too.
    r.request_bytes = {0xA1, 0xA2, 0xA3, 0xA4};
    r.TargetAddress = 1;
    r.url = "http://h:8080/fw/m.hex";
    r.model = 1;
    std::array<uint8_t, 300> out{};
    const int n = pack_ota_request(r, out);
    // 11 bytes before the URL, 22 characters of URL and 1 model byte.
    ASSERT_EQ(n, 11 + 22 + 1);
    EXPECT_EQ(out[8], 1);
    // The URL length in two bytes, low byte first.
    EXPECT_EQ(out[9], 22);
    EXPECT_EQ(out[10], 0);
    // The URL travels with its characters in reverse order, and unpacking turns it round again.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[11]), 22), "xeh.m/wf/0808:h//:ptth");
    // The model comes straight after the URL, at 11 + 22 = 33, so its place moves with the URL's
    // length.
    EXPECT_EQ(out[33], 1);

    ota_request_t back;
    ASSERT_TRUE(unpack_ota_request(std::span<const uint8_t>(out.data(), static_cast<size_t>(n)), back));
    EXPECT_EQ(back.url, r.url);
    EXPECT_EQ(back.request_bytes, r.request_bytes);
    ASSERT_TRUE(back.model.has_value());
    EXPECT_EQ(*back.model, 1);

    // With no model the record ends with the URL, at 33 bytes. The same back object is reused, so
    // this also checks that the earlier model is cleared.
    r.model.reset();
    r.TargetAddress = 6;
    ASSERT_EQ(pack_ota_request(r, out), 33);
    ASSERT_TRUE(unpack_ota_request(std::span<const uint8_t>(out.data(), 33), back));
    EXPECT_FALSE(back.model.has_value());

    r.url.assign(256, 'u');  // beyond the device's URL buffer
    // Refused for the URL's length and not for lack of room: 11 + 256 = 267 bytes would fit in the
    // 300.
    EXPECT_EQ(pack_ota_request(r, out), 0);
}

TEST(CloudRecords, OtaResponseLayout) {
    ota_response_t r{{0x11, 0x22, 0x33, 0x44}, 8, 1};
    std::array<uint8_t, kOtaResponseSize> out{};
    // 4 head bytes, 4 request bytes, 1 of address and 2 of result, the last stored as 01 00.
    ASSERT_EQ(pack_ota_response(r, out), 11);
    EXPECT_EQ(hex_of(out, 11), "0103050311223344080100");
    ota_response_t back{};
    ASSERT_TRUE(unpack_ota_response(out, back));
    EXPECT_EQ(back.TargetAddress, 8);
    EXPECT_EQ(back.result, 1);
}

// Two digits share a byte, the first in the high half, so 20 digits fill 10 bytes. Shorter input
// is filled with zeros, and unpacking gives 20 characters whatever the input was.
TEST(CloudRecords, IccidPacking) {
    struct Row {
        const char* iccid;
        const char* packed;
    };
    const Row rows[] = {
        {"8986012345678901234", "89860123456789012340"},   // 19 digits: the 20th counts as 0
        {"89860123456789012345", "89860123456789012345"},
        {"8986x1234567890123ab", "898601234567890123AB"},  // non-hex counts as 0, hex keeps its value
        {"", "00000000000000000000"},
    };
    for (const auto& row : rows) {
        std::array<uint8_t, 10> out{};
        pack_iccid(row.iccid, out);
        EXPECT_EQ(unpack_iccid(out), row.packed) << row.iccid;
    }
}

TEST(CloudRecords, ExtraResponsePlacesEveryField) {
    extra_response_t r;
    r.RequestSerial = 0x0A0B0C0D;
    // Each byte holds its own index, so a byte found in the answer tells which byte of the motor
    // block it came from.
    for (int i = 0; i < kMcInfoSize; ++i) r.mc_info[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    pack_iccid("8986012345678901234", r.iccid);
    r.display_info.fill(0xD5);
    r.gd32_version = {1, 2, 3, 4};
    r.ble_version = {5, 6, 7, 8};
    // No NUL is copied; the text ends because the rest of the array is zero.
    memcpy(r.order_number.data(), "ORDER-1", 7);
    memcpy(r.backup_battery_model.data(), "BB48", 4);
    r.backup_battery_capacity = 0x1234;
    r.lte_variant = 2;
    r.mcc = 460;
    r.mnc = 1;
    std::array<uint8_t, kExtraResponseSize> out{};
    ASSERT_EQ(pack_extra_response(r, out), 207);
    // Head, serial low byte first, then 0xC5 = 197, the number of bytes after this length field.
    EXPECT_EQ(hex_of(out, 10), "01030503" "0D0C0B0A" "C500");
    // Motor bytes 47 to 54 are placed ahead of 23 to 46, which start at 28, and 55 to 104 come
    // last at 112. The checks look at both ends of each piece, where a wrong offset or size would
    // show.
    EXPECT_EQ(out[10], 47);
    EXPECT_EQ(out[17], 54);
    EXPECT_EQ(out[18], 0x89);
    EXPECT_EQ(out[27], 0x40);
    EXPECT_EQ(out[28], 23);
    EXPECT_EQ(out[51], 46);
    // The test never sets the box model, so this text comes from the default.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[52]), 6), "Nubo30");
    // The display block fills bytes 58 to 111, and the motor's third piece begins directly after
    // it.
    EXPECT_EQ(out[58], 0xD5);
    EXPECT_EQ(out[111], 0xD5);
    EXPECT_EQ(out[112], 55);
    EXPECT_EQ(out[161], 104);
    EXPECT_EQ(out[162], 1);
    EXPECT_EQ(out[166], 5);
    // Reading up to the first NUL works because the text is shorter than its 21-byte field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[170])), "ORDER-1");
    EXPECT_EQ(out[190], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[191]), 4), "BB48");
    EXPECT_EQ(out[201], 0x34);
    EXPECT_EQ(out[203], 2);
    EXPECT_EQ(out[204], 0xCC);
    EXPECT_EQ(out[206], 1);

    extra_response_t back;
    ASSERT_TRUE(unpack_extra_response(out, back));
    EXPECT_EQ(back.RequestSerial, r.RequestSerial);
    // The first 23 bytes of the motor block aren't carried in the answer and can't come back, so
    // the comparison starts at 23.
    EXPECT_TRUE(std::equal(back.mc_info.begin() + 23, back.mc_info.end(), r.mc_info.begin() + 23));
    EXPECT_EQ(back.iccid, r.iccid);
    EXPECT_EQ(std::string(back.box_model.data(), 6), "Nubo30");
    EXPECT_EQ(back.mcc, 460);
}

TEST(CloudRecords, BatteryResponseKeepsBlockTail) {
    battery_response_t r;
    r.RequestSerial = 7;
    r.address = 0x25;
    // Each byte is 0x80 plus its index, so a shifted copy would show at once.
    for (size_t i = 0; i < r.info.size(); ++i) r.info[i] = static_cast<uint8_t>(0x80 + i);
    std::array<uint8_t, kBatteryResponseSize> out{};
    ASSERT_EQ(pack_battery_response(r, out), 84);
    // Serial and address take the first 7 bytes in place of the block's own, so the first byte of
    // the block to appear is its byte 7, as 0x87.
    EXPECT_EQ(hex_of(out, 8), "0100070000002587");
    EXPECT_EQ(out[83], 0x80 + 83);
    battery_response_t back;
    ASSERT_TRUE(unpack_battery_response(out, back));
    EXPECT_EQ(back.address, 0x25);
    EXPECT_EQ(back.RequestSerial, 7u);
    EXPECT_TRUE(std::equal(back.info.begin() + 7, back.info.end(), r.info.begin() + 7));
}

TEST(CloudTopics, BuildAndParse) {
    struct Row {
        TopicKind kind;
        const char* id;
        const char* topic;
    };
    // The data topics end in a slash and take no id, as the "ignored" row shows. The "+" is MQTT's
    // wildcard for one level, which lets one subscription cover the requests of any id.
    const Row rows[] = {
        {TopicKind::TIDY_DATA, nullptr, "zq/ebike/devices/861234567890123/tidy/data/"},
        {TopicKind::EVT_DATA, "ignored", "zq/ebike/devices/861234567890123/evt/data/"},
        {TopicKind::BATTERY_DATA, nullptr, "zq/ebike/devices/861234567890123/battery/data/"},
        {TopicKind::CMD_REQUEST, "+", "zq/ebike/devices/861234567890123/cmd/request/+"},
        {TopicKind::CMD_RESPONSE, "abc123", "zq/ebike/devices/861234567890123/cmd/response/abc123"},
        {TopicKind::OTA_RESPONSE, "r1", "zq/ebike/devices/861234567890123/ota/response/r1"},
        {TopicKind::EXTRA_DATA_REQUEST, "+", "zq/ebike/devices/861234567890123/extra_data/request/+"},
        {TopicKind::EXTRA_DATA_RESPONSE, "x", "zq/ebike/devices/861234567890123/extra_data/response/x"},
        {TopicKind::BATTERY_RESPONSE, "b", "zq/ebike/devices/861234567890123/battery/response/b"},
    };
    for (const auto& row : rows) {
        std::array<char, 128> buf{};
        const int n = make_topic(row.kind, "861234567890123", row.id, buf.data(), static_cast<int>(buf.size()));
        EXPECT_EQ(std::string(buf.data()), row.topic);
        // The returned length leaves out the terminating NUL.
        EXPECT_EQ(n, static_cast<int>(strlen(row.topic)));
        // The string form takes no null id, so an empty one stands in for it and must give the
        // same topic.
        EXPECT_EQ(make_topic(row.kind, "861234567890123", row.id ? row.id : ""), row.topic);
        auto parsed = parse_topic(row.topic);
        ASSERT_TRUE(parsed) << row.topic;
        EXPECT_EQ(parsed->kind, row.kind);
        EXPECT_EQ(parsed->imei, "861234567890123");
    }
    // 17 characters of prefix, 15 of IMEI and 10 of "/evt/data/" make 42, and the NUL makes 43. A
    // buffer of 42 is therefore refused with -1 instead of receiving a cut topic.
    std::array<char, 42> small{};  // one short of the evt topic with its NUL
    EXPECT_EQ(make_evt_data_topic("861234567890123", small.data(), static_cast<int>(small.size())), -1);
    std::array<char, 43> fits{};
    EXPECT_EQ(make_evt_data_topic("861234567890123", fits.data(), static_cast<int>(fits.size())), 42);

    // In turn: an unknown last part, an id on a data topic, an empty IMEI, a foreign prefix, and
    // an id with a slash in it.
    for (const char* bad : {"zq/ebike/devices/861/cmd/status/1", "zq/ebike/devices/861/tidy/data/x",
                            "zq/ebike/devices//tidy/data/", "other/861/cmd/request/1",
                            "zq/ebike/devices/861/cmd/request/a/b"})
        EXPECT_FALSE(parse_topic(bad)) << bad;
}

TEST(CloudTopics, ResponseGoesToTheSameId) {
    auto req = parse_topic("zq/ebike/devices/861234567890123/cmd/request/abc123");
    ASSERT_TRUE(req);
    // The id read from the request goes into the answer unchanged; this is how the asker matches
    // the two.
    EXPECT_EQ(make_topic(TopicKind::CMD_RESPONSE, req->imei, req->id),
              "zq/ebike/devices/861234567890123/cmd/response/abc123");
}

TEST(CloudTopics, RoutingFirstMatchWins) {
    struct Row {
        const char* topic;
        TopicKind kind;
    };
    // The match looks at the whole topic, id included, and battery is tried before ota. That is
    // why an OTA request whose id is "battery" is routed as a battery request; reordering the
    // checks would change it.
    const Row rows[] = {
        {"zq/ebike/devices/1/extra_data/request/1", TopicKind::EXTRA_DATA_REQUEST},
        {"zq/ebike/devices/1/battery/request/1", TopicKind::BATTERY_REQUEST},
        {"zq/ebike/devices/1/cmd/request/1", TopicKind::CMD_REQUEST},
        {"zq/ebike/devices/1/ota/request/1", TopicKind::OTA_REQUEST},
        {"zq/ebike/devices/1/ota/request/battery", TopicKind::BATTERY_REQUEST},
        {"zq/ebike/devices/1/tidy/data/", TopicKind::NONE},
    };
    for (const auto& row : rows) EXPECT_EQ(route_request_topic(row.topic), row.kind) << row.topic;
}

TEST(CloudTopics, RequestIdLimits) {
    struct Row {
        std::string topic;
        int len;
    };
    // The id is what follows the last slash. An empty id is valid with length 0, which differs
    // from the -1 for a topic without a slash or an id that doesn't fit: 31 characters and the NUL
    // fill the 32-byte buffer.
    const Row rows[] = {
        {"a/cmd/request/1234", 4},
        {"a/cmd/request/", 0},
        {"no-slash", -1},
        {"a/cmd/request/" + std::string(31, 'i'), 31},
        {"a/cmd/request/" + std::string(32, 'i'), -1},
    };
    for (const auto& row : rows) {
        std::array<char, 32> id{};
        EXPECT_EQ(get_request_id(row.topic.c_str(), id.data(), static_cast<int>(id.size())), row.len) << row.topic;
        // On failure the buffer's content isn't checked, so callers should go by the return value.
        if (row.len >= 0) {
            EXPECT_EQ(strlen(id.data()), static_cast<size_t>(row.len));
        }
    }
}

TEST(CloudHex, DecodingRules) {
    struct Row {
        const char* text;
        size_t room;
        int bytes;
    };
    // Decoding gives the whole record or nothing: an odd digit count, a non-hex character even
    // after good digits, or one byte more than the room each give 0. Three bytes into room for
    // three still pass.
    const Row rows[] = {
        {"0a0B", 8, 2}, {"0A0", 8, 0}, {"0G00", 8, 0}, {"FFzz", 8, 0}, {"", 8, 0}, {"00112233", 3, 0}, {"001122", 3, 3},
    };
    for (const auto& row : rows) {
        // Zeroed first, so any byte written before a refusal would be noticed.
        std::vector<uint8_t> out(row.room, 0);
        EXPECT_EQ(hex_to_record(row.text, static_cast<int>(strlen(row.text)), out), row.bytes) << row.text;
        if (row.bytes == 0) {
            for (uint8_t b : out) EXPECT_EQ(b, 0) << row.text;  // nothing decoded is left behind
        }
    }
    std::array<uint8_t, 2> two{0x0A, 0xFF};
    // Two bytes need four digits and a NUL, so 4 characters are refused with 0 and 5 are just
    // enough.
    std::array<char, 4> tight{};
    EXPECT_EQ(record_to_hex(two, tight.data(), static_cast<int>(tight.size())), 0);  // no room for the NUL
    std::array<char, 5> room{};
    EXPECT_EQ(record_to_hex(two, room.data(), static_cast<int>(room.size())), 4);
    EXPECT_STREQ(room.data(), "0AFF");
}
