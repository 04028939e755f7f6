// The blocks the bike's parts fill: the motor-controller, display and battery blocks of the
// component queries, laid out as the cloud's extra-data and battery answers carry them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr int kMcInfoSize = 105;
inline constexpr int kDisplayInfoSize = 54;
inline constexpr int kBatteryResponseSize = 84;

// ---- component fields inside the extra-data and battery answers -------------------------------------
// Where the bike's parts put their values: the component queries of the bike bus fill these spans,
// velora-cloud reads them back out of the same spans.
struct FieldSpan {
    uint8_t offset;
    uint8_t size;
};

// The motor-controller block (105 bytes): only bytes 23 to 104 travel in the extra-data answer.
inline constexpr FieldSpan kMcSerialNumber{23, 24};
inline constexpr FieldSpan kMcSoftwareVersion{47, 4};
inline constexpr FieldSpan kMcBootVersion{51, 4};
inline constexpr FieldSpan kMcModel{55, 20};
inline constexpr FieldSpan kMcBranch{75, 30};
static_assert(kMcBranch.offset + kMcBranch.size == kMcInfoSize);

// The display block (54 bytes).
inline constexpr FieldSpan kDisplaySoftwareVersion{0, 4};
inline constexpr FieldSpan kDisplayModel{4, 20};
inline constexpr FieldSpan kDisplayBranch{24, 30};
static_assert(kDisplayBranch.offset + kDisplayBranch.size == kDisplayInfoSize);

// The battery block (84 bytes; the first 7 are the answer's own header), in query order.
enum class BatteryField : uint8_t {
    MANUFACTURER,
    MODEL,
    MANUFACTURE_DATE,
    SERIAL_NUMBER,
    PROTOCOL,
    SOFTWARE_VERSION,
    HARDWARE_VERSION,
    HEALTH,
    FULL_CAPACITY,
    REMAINING_CAPACITY,
    CYCLE_COUNT,
    LAST_CHARGED,
    STATE_OF_CHARGE,
    VOLTAGE,
    CURRENT,
    TEMPERATURE,
};
inline constexpr int kBatteryFieldCount = 16;
inline constexpr std::array<FieldSpan, kBatteryFieldCount> kBatteryFields{{
    {7, 10},   // manufacturer
    {17, 10},  // model
    {27, 4},   // manufacture date
    {31, 24},  // serial number
    {55, 4},   // protocol
    {59, 4},   // software version
    {63, 4},   // hardware version
    {67, 1},   // health
    {68, 2},   // full capacity
    {70, 2},   // remaining capacity
    {72, 2},   // cycle count
    {74, 2},   // last charged
    {76, 2},   // state of charge
    {78, 2},   // voltage
    {80, 2},   // current
    {82, 2},   // temperature
}};
static_assert(kBatteryFields.back().offset + kBatteryFields.back().size == kBatteryResponseSize);
constexpr FieldSpan battery_field(BatteryField f) { return kBatteryFields[static_cast<size_t>(f)]; }

// The bytes of one field of a block.
inline std::span<const uint8_t> field_of(std::span<const uint8_t> block, FieldSpan f) {
    return block.subspan(f.offset, f.size);
}
inline std::span<uint8_t> field_of(std::span<uint8_t> block, FieldSpan f) { return block.subspan(f.offset, f.size); }
