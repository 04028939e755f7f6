// The parts' fields inside the extra-data and battery answers, read back from records laid out by
// hand at their byte offsets (not by the packer under test).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cloud/zirko_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Overwrites just the bytes given, so the rest of a field keeps the record's fill. The caller
// makes sure the value fits.
void put(Bytes& b, size_t offset, const Bytes& v) { std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(offset)); }
// Copies the characters without a terminating NUL, as a part's text may end in 0xFF instead.
void put(Bytes& b, size_t offset, std::string_view t) { std::copy(t.begin(), t.end(), b.begin() + static_cast<long>(offset)); }

}  // namespace

// Offsets count from the start of the whole answer, so the first field is at 7, behind head,
// serial and address. The rows run without gaps: each offset plus its size is the next offset, up
// to 82 + 2 = 84.
TEST(QueryFields, BatteryFieldsSitAtTheirOffsets) {
    struct Row {
        BatteryField field;
        uint8_t offset, size;
    };
    const Row rows[] = {
        {BatteryField::MANUFACTURER, 7, 10},    {BatteryField::MODEL, 17, 10},
        {BatteryField::MANUFACTURE_DATE, 27, 4}, {BatteryField::SERIAL_NUMBER, 31, 24},
        {BatteryField::PROTOCOL, 55, 4},        {BatteryField::SOFTWARE_VERSION, 59, 4},
        {BatteryField::HARDWARE_VERSION, 63, 4}, {BatteryField::HEALTH, 67, 1},
        {BatteryField::FULL_CAPACITY, 68, 2},   {BatteryField::REMAINING_CAPACITY, 70, 2},
        {BatteryField::CYCLE_COUNT, 72, 2},     {BatteryField::LAST_CHARGED, 74, 2},
        {BatteryField::STATE_OF_CHARGE, 76, 2}, {BatteryField::VOLTAGE, 78, 2},
        {BatteryField::CURRENT, 80, 2},         {BatteryField::TEMPERATURE, 82, 2},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(battery_field(r.field).offset, r.offset) << static_cast<int>(r.field);
        EXPECT_EQ(battery_field(r.field).size, r.size) << static_cast<int>(r.field);
    }
}

TEST(QueryFields, ABatteryAnswerReadsBackFieldByFieldAndUnansweredFieldsAreAbsent) {
    // Starting from 0xFF makes every field unanswered until a value is put over it.
    Bytes rec(84, 0xFF);
    // Head 01 00, then the serial 0x11223344 low byte first, then the pack's address 0x15.
    put(rec, 0, Bytes{0x01, 0x00, 0x44, 0x33, 0x22, 0x11, 0x15});
    // A text ended by NULs, where the model below ends at the 0xFF fill; both endings must be
    // dropped on reading.
    put(rec, 7, Bytes{'V', 'E', 'L', 'O', 0, 0, 0, 0, 0, 0});
    put(rec, 17, "VB36");  // the rest of the model stays 0xFF
    put(rec, 31, "SN-0001");
    put(rec, 59, Bytes{1, 4, 0, 0});
    rec[67] = 97;
    // 0x0578 is 1400, low byte first.
    put(rec, 68, Bytes{0x78, 0x05});
    put(rec, 76, Bytes{0x37, 0x00});
    // The bytes give 0xFC18, or 64536 unsigned; as a signed 16-bit value that is 64536 - 65536 =
    // -1000.
    put(rec, 80, Bytes{0x18, 0xFC});  // -1000
    put(rec, 82, Bytes{0x19, 0x00});

    battery_response_t r;
    ASSERT_TRUE(unpack_battery_response(rec, r));
    EXPECT_EQ(r.RequestSerial, 0x11223344u);
    EXPECT_EQ(r.address, 0x15);
    // The span covers all 84 bytes, head included, because the field offsets count from the start
    // of the record.
    const battery_fields_t f = unpack_battery_fields(std::span<const uint8_t, 84>(r.info));
    EXPECT_EQ(f.manufacturer, "VELO");
    EXPECT_EQ(f.model, "VB36");
    EXPECT_EQ(f.serial_number, "SN-0001");
    EXPECT_EQ(f.software_version, (std::array<uint8_t, 4>{1, 4, 0, 0}));
    EXPECT_EQ(f.health, 97);
    EXPECT_EQ(f.full_capacity, 1400);
    EXPECT_EQ(f.state_of_charge, 55);
    EXPECT_EQ(f.current, -1000);
    EXPECT_EQ(f.temperature, 25);
    // Never answered: still all 0xFF in the record.
    EXPECT_FALSE(f.manufacture_date);
    EXPECT_FALSE(f.protocol);
    EXPECT_FALSE(f.hardware_version);
    EXPECT_FALSE(f.remaining_capacity);
    EXPECT_FALSE(f.cycle_count);
    EXPECT_FALSE(f.last_charged);
    EXPECT_FALSE(f.voltage);
}

// The motor block is spread over three places in the answer: its bytes 47-54 at offset 10, 23-46
// at 28 and 55-104 at 112. The unpacker must put them back together before the fields can be read.
TEST(QueryFields, TheMotorAndDisplayFieldsOfAnExtraAnswerReadBackFromTheirPieces) {
    Bytes rec(207, 0xFF);
    // Four head bytes, the serial 1, then the length 197, which is 207 less these 10 bytes.
    put(rec, 0, Bytes{0x01, 0x03, 0x05, 0x03, 1, 0, 0, 0, 197, 0});
    put(rec, 10, Bytes{1, 2, 0, 5, 1, 0, 0, 2});  // motor block 47-54: software, boot
    put(rec, 18, Bytes(10, 0));
    // Exactly 24 characters, so the text has no terminator and the field's width must end it.
    put(rec, 28, "MC24A0001234567890ABCDEF");     // motor block 23-46: serial number
    put(rec, 52, "Nubo30");
    put(rec, 58, Bytes{2, 1, 0, 3});              // display block: software version
    put(rec, 62, "VDP-C240");
    // display branch (82..111) never answered
    put(rec, 112, "VDM-250W-M2");                 // motor block 55-74: model
    put(rec, 132, "velora-drive/release-2.5");    // motor block 75-104: branch
    // Two four-byte versions side by side, the GD32's at 162 and the BLE chip's at 166.
    put(rec, 162, Bytes{3, 0, 1, 7, 1, 2, 0, 7});
    // Clears bytes 170 to 206, the settings and network codes, which this test doesn't read.
    put(rec, 170, Bytes(37, 0));

    extra_response_t r;
    ASSERT_TRUE(unpack_extra_response(rec, r));
    const component_fields_t c = unpack_component_fields(r);
    EXPECT_EQ(c.motor_software_version, (std::array<uint8_t, 4>{1, 2, 0, 5}));
    EXPECT_EQ(c.motor_boot_version, (std::array<uint8_t, 4>{1, 0, 0, 2}));
    EXPECT_EQ(c.motor_serial_number, "MC24A0001234567890ABCDEF");
    EXPECT_EQ(c.motor_model, "VDM-250W-M2");
    EXPECT_EQ(c.motor_branch, "velora-drive/release-2.5");
    EXPECT_EQ(c.display_software_version, (std::array<uint8_t, 4>{2, 1, 0, 3}));
    EXPECT_EQ(c.display_model, "VDP-C240");
    // The software version and model of the same display were answered, so absence is decided
    // field by field and not for the block.
    EXPECT_FALSE(c.display_branch);
}
