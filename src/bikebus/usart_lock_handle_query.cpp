// Component information queries: the versions, models, branches and serial numbers of display,
// motor controller, GD32 and BLE microcontroller, and the identity and gauge values of each battery
// pack, one value per data-less request. Each member is the same procedure: the template row, a
// fixed number of exchanges, and the answer's data copied into the caller's field.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <span>

#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_state.h"
#include "bikebus/usart_lock_handle_query.h"
#include "bikebus/bike_blocks.h"
#include "bikebus/bike_hooks.h"
#include "support/low_power_status.h"
#include "serial/message_ids.h"
#include "support/nuvix_common.h"

namespace {

constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kMotor = NodeAddress::MOTOR;
constexpr NodeAddress kDisplay = NodeAddress::DISPLAY;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr NodeAddress kBleMcu = NodeAddress::BLE_MCU;
constexpr NodeAddress kBattery1 = NodeAddress::BATTERY1;
constexpr NodeAddress kBattery2 = NodeAddress::BATTERY2;
constexpr NodeAddress kBattery3 = NodeAddress::BATTERY3;

// Rows of extra_read.
enum class ExtraRow : uint8_t {
    // The values are indexes into extra_read, so they have to move with that table. 6 and 7 are
    // left out because other members send those two rows.
    DISPLAY_SOFTWARE = 0,
    DISPLAY_MODEL = 1,
    DISPLAY_BRANCH = 2,
    MOTOR_SOFTWARE = 3,
    MOTOR_BOOT = 4,
    MOTOR_SERIAL = 5,
    MOTOR_MODEL = 8,
    MOTOR_BRANCH = 9,
    GD32_SOFTWARE = 10,
    BLE_SOFTWARE = 11,
};

// How a member asks: the line, its attempts and the wait of each.
enum class Line : uint8_t { BIKE_BUS, BLE };
// A silent part costs its caller the whole product of attempts and wait: 3 exchanges of 1 s for
// the display or motor, 3 of 2 s for one battery value.
struct Policy {
    Line line;
    // Counts exchanges in all, not repeats after a first try. For a battery pack, query can go
    // past this number, since answers of other packs are partly free.
    int attempts;
    int timeout_s;
};
constexpr Policy kPartPolicy{Line::BIKE_BUS, 3, 1};     // display and motor
constexpr Policy kBatteryPolicy{Line::BIKE_BUS, 3, 2};  // battery packs
// If each wait runs to its end, a silent GD32 holds the caller for about 10 s and a silent BLE
// chip for about 20 s.
constexpr Policy kGd32Policy{Line::BIKE_BUS, 10, 1};
constexpr Policy kBlePolicy{Line::BLE, 10, 2};  // the BLE line's exchange waits its own 2 s

// How the answer's data lands in the field.
enum class Fill : uint8_t {
    BYTES,  // the data, at most the field's size
    U16,    // data bytes 0 and 1
    BYTE0,  // data byte 0
};

using Frame = std::array<uint8_t, kFrameOverhead>;
using Answer = std::array<uint8_t, kExchangeAnswerSize>;

// Returns the length of the answer, which query takes as no answer when it is zero or negative.
// The BLE branch passes no timeout on, so changing timeout_s in kBlePolicy alone has no effect.
int exchange(const Policy& p, MsgId id, const Frame& frame, int len, Answer& answer) {
    if (p.line == Line::BLE) return bike_bus_hooks().request_ble(id, frame.data(), len, answer.data());
    return request_lock_com(id, frame.data(), len, p.timeout_s, answer.data());
}

// Whose answer counts: any part's with the row's id, or only the part asked.
enum class From : uint8_t { ANY, PART_ASKED };
// Answers of other parts a member lets pass before it stops asking.
constexpr int kOtherPartsAnswersMax = 8;

// One member: the template row, up to `p.attempts` exchanges, the first answer with the row's id
// copied into `field`. The field keeps what it held when no answer comes.
int query(const QueryRow& row, const Policy& p, std::span<uint8_t> field, Fill fill, From from = From::ANY) {
    // The request carries no data, so a buffer of kFrameOverhead bytes holds all of it. It is
    // built once and the same bytes are sent again on each attempt.
    Frame frame{};
    const int len = static_cast<int>(build_bus_frame(row.dst, row.src, row.id, {}, frame));
    int others = 0;
    for (int attempt = 0; attempt < p.attempts; ++attempt) {
        // Zeroed anew for each attempt, so bytes left by a rejected answer cannot be read as part
        // of the next one.
        Answer answer{};
        const int n = exchange(p, row.id, frame, len, answer);
        // The test for n <= 0 has to come before the cast: -1 turned into size_t is a huge number
        // and would pass the length check. Requiring kFrameOverhead bytes also keeps the
        // subtraction for data_len from wrapping below zero.
        if (n <= 0 || static_cast<size_t>(n) < kFrameOverhead || frame_id(answer) != row.id) {
            mlog(LOG_DEBUG, "not response \r");
            continue;
        }
        // The packs answer the poller with the same ids: another pack's value is not this one's.
        if (from == From::PART_ASKED && frame_src(answer) != row.dst) {
            mlog(LOG_DEBUG, "answer of 0x%02x, not of 0x%02x \r", answer[kFrameSrcOffset], wire(row.dst));
            // Taking the attempt back lets up to eight foreign answers pass for free; from the
            // ninth on, each one uses up an attempt. With 3 attempts and nothing but foreign
            // answers the loop ends after 8 + 3 = 11 exchanges, so a busy bus cannot keep it
            // running forever.
            if (++others <= kOtherPartsAnswersMax) --attempt;  // not an attempt the pack failed
            continue;
        }
        // The length field is not believed beyond what arrived: if it says 10 but only 4 bytes
        // follow the overhead, data_len is 4.
        const size_t data_len = std::min<size_t>(get_le16(answer, kFrameLenOffset), static_cast<size_t>(n) - kFrameOverhead);
        const std::span<const uint8_t> data(answer.data() + kFrameDataOffset, data_len);
        // Bytes are copied in the order they came, without conversion, also for U16. The copy
        // takes the smallest of three sizes: 6 data bytes for a 4-byte BYTES field copy 4, and 1
        // data byte for a U16 copies 1.
        const size_t wanted = fill == Fill::BYTES ? field.size() : fill == Fill::U16 ? 2 : 1;
        // A shorter answer fills what it carries; the rest keeps the caller's bytes.
        std::copy_n(data.begin(), std::min({data.size(), wanted, field.size()}), field.begin());
        // 1 means that an answer was accepted, not that the field was filled: an answer without
        // data also ends here and leaves the field as it was.
        return 1;
    }
    return 0;
}

// Gives a view into the caller's memory and checks nothing. The block must not be null and must
// reach at least to f.offset + f.size, which is why the members test the pointer before they call
// this.
std::span<uint8_t> field(void* block, FieldSpan f) { return {static_cast<uint8_t*>(block) + f.offset, f.size}; }
std::span<uint8_t> bytes_of(mc_info_t* mc) { return {reinterpret_cast<uint8_t*>(mc), sizeof(mc_info_t)}; }

// The motor fields sit in the motor-controller record where the extra-data answer carries them.
static_assert(offsetof(mc_info_t, serial_number) == kMcSerialNumber.offset);
static_assert(offsetof(mc_info_t, soft_version) == kMcSoftwareVersion.offset);
static_assert(offsetof(mc_info_t, boot_version) == kMcBootVersion.offset);
static_assert(offsetof(mc_info_t, model) == kMcModel.offset);
static_assert(offsetof(mc_info_t, branch) == kMcBranch.offset);
// With the size fixed as well as the offsets, padding or a new member that changes the record
// stops the build instead of shifting bytes at run time.
static_assert(sizeof(mc_info_t) == static_cast<size_t>(kMcInfoSize));
static_assert(kBatteryBlockSize == static_cast<size_t>(kBatteryResponseSize));

const QueryRow& extra_row(ExtraRow r) { return extra_read[static_cast<size_t>(r)]; }

// Uses the default From::ANY, so an answer is matched by its message id alone, unlike the battery
// members. The log text is written only after an accepted answer.
int part_member(ExtraRow r, std::span<uint8_t> f, const char* success_log = nullptr) {
    const int ok = query(extra_row(r), kPartPolicy, f, Fill::BYTES);
    if (ok && success_log) mlog(LOG_DEBUG, "%s", success_log);
    return ok;
}

// ---- last known versions of the GD32 and the BLE chip --------------------------------------------

struct KnownVersions {
    // One lock guards both arrays below. It is held only while they are read or written, not
    // during an exchange.
    std::mutex lock;  // the cloud worker asks, the launcher may ping the BLE chip at the same time
    // Until a part has answered once, the remembered version is all 0xFF, the same bytes a silent
    // part gets in low power.
    std::array<uint8_t, kComponentVersionSize> gd32{0xFF, 0xFF, 0xFF, 0xFF};
    std::array<uint8_t, kComponentVersionSize> ble{0xFF, 0xFF, 0xFF, 0xFF};
};
KnownVersions known;

// Differs from the other members in that it writes to the caller also on failure. If the GD32 once
// answered 01 05 00 02 and is silent now, out receives 01 05 00 02 and the result is 0; in low
// power out receives 0xFF bytes instead, and the remembered version stays for later.
int version_member(ExtraRow r, const Policy& p, std::array<uint8_t, kComponentVersionSize>& last, void* out) {
    if (!out) return 0;
    std::array<uint8_t, kComponentVersionSize> v{};
    // Starts from the caller's bytes so that those a short answer does not reach keep their value.
    // out must therefore be readable for the full kComponentVersionSize, not just writable.
    std::memcpy(v.data(), out, v.size());
    const int ok = query(extra_row(r), p, v, Fill::BYTES);
    // Taken only after query has returned, because a silent part can keep query busy for many
    // seconds and the other caller would wait all that time.
    std::lock_guard guard(known.lock);
    if (ok) {
        last = v;
    } else if (low_power_on()) {
        // In low power a silent part is not taken to still run what it ran before.
        v.fill(0xFF);
    } else {
        v = last;
    }
    // Runs on each of the three paths, so only the return value tells a fresh version from a
    // remembered one.
    std::memcpy(out, v.data(), v.size());
    return ok;
}

// ---- battery rows --------------------------------------------------------------------------------

struct BatteryRowFill {
    // Ties the id that is asked for to the place in the block where its answer goes and to how
    // many of its bytes count.
    MsgId id;
    BatteryField field;
    Fill fill;
};
// The position in this table is the row number used throughout: battery_rows copies the ids in
// this order, get_battery_field_info indexes with it, and the member macro further down has it as
// literals. Row 12, for example, asks for BATTERY_SOC and puts two bytes into STATE_OF_CHARGE.
constexpr std::array<BatteryRowFill, kBatteryReadRows> kBatteryRows{{
    {MsgId::BATTERY_MANUFACTURER, BatteryField::MANUFACTURER, Fill::BYTES},
    {MsgId::BATTERY_MODEL, BatteryField::MODEL, Fill::BYTES},
    {MsgId::BATTERY_MANUFACTURE_DATE, BatteryField::MANUFACTURE_DATE, Fill::BYTES},
    {MsgId::SERIAL_NUMBER, BatteryField::SERIAL_NUMBER, Fill::BYTES},
    {MsgId::HMI_UART_PROTOCOL, BatteryField::PROTOCOL, Fill::BYTES},
    {MsgId::SOFTWARE_VERSION, BatteryField::SOFTWARE_VERSION, Fill::BYTES},
    {MsgId::HARDWARE_VERSION, BatteryField::HARDWARE_VERSION, Fill::BYTES},
    {MsgId::BATTERY_HEALTH, BatteryField::HEALTH, Fill::BYTE0},
    {MsgId::BATTERY_FULL_CAPACITY, BatteryField::FULL_CAPACITY, Fill::U16},
    {MsgId::BATTERY_REMAINING, BatteryField::REMAINING_CAPACITY, Fill::U16},
    {MsgId::BATTERY_CYCLE_COUNT, BatteryField::CYCLE_COUNT, Fill::U16},
    {MsgId::BATTERY_LAST_CHARGE, BatteryField::LAST_CHARGED, Fill::U16},
    {MsgId::BATTERY_SOC, BatteryField::STATE_OF_CHARGE, Fill::U16},
    {MsgId::BATTERY_VOLTAGE, BatteryField::VOLTAGE, Fill::U16},
    {MsgId::BATTERY_CURRENT, BatteryField::CURRENT, Fill::U16},
    {MsgId::BATTERY_TEMPERATURE, BatteryField::TEMPERATURE, Fill::U16},
}};
// Checked at compile time for the table alone; the literal row numbers in the member macro are not
// covered and must be kept in step by hand.
static_assert([] {
    for (size_t i = 0; i < kBatteryRows.size(); ++i)
        if (static_cast<size_t>(kBatteryRows[i].field) != i) return false;
    return true;
}(), "battery rows run in the order of the block's fields");
// An answer is matched to its row by id, so two rows with the same id could not be told apart.
static_assert(ids_unique(kBatteryRows), "a battery row asks for each id once");

// The three packs get the same requests in the same order and differ only in the destination,
// which query later compares with the sender of each answer.
constexpr std::array<QueryRow, kBatteryReadRows> battery_rows(NodeAddress pack_address) {
    std::array<QueryRow, kBatteryReadRows> rows{};
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = {pack_address, kBox, kBatteryRows[i].id};
    return rows;
}

// Packs count from 1. Any other number gives null, which get_battery_field_info turns into 0.
const std::array<QueryRow, kBatteryReadRows>* pack_rows(int pack) {
    switch (pack) {
        case 1: return &battery1_read;
        case 2: return &battery2_read;
        case 3: return &battery3_read;
        default: return nullptr;
    }
}

// Asks for every row even after one has failed, so the block gets whatever the pack does answer,
// and returns 1 only if all rows succeeded. A pack that stays silent costs 16 rows of 3 exchanges,
// 48 in all, or about 96 s if each waits its full 2 s.
int battery_group(int pack, void* block) {
    if (!block) return 0;
    int all = 1;
    for (int row = 0; row < static_cast<int>(kBatteryReadRows); ++row) all &= get_battery_field_info(pack, row, block);
    return all;
}

}  // namespace

// The order must match ExtraRow, which extra_row uses as a plain index. No static_assert checks
// this, unlike the battery table, so a new row belongs at the end.
const std::array<QueryRow, kExtraReadRows> extra_read{{
    {kDisplay, kBox, MsgId::SOFTWARE_VERSION},
    {kDisplay, kBox, MsgId::MODEL},
    {kDisplay, kBox, MsgId::BRANCH},
    {kMotor, kBox, MsgId::SOFTWARE_VERSION},
    {kMotor, kBox, MsgId::BOOT_VERSION},
    {kMotor, kBox, MsgId::SERIAL_NUMBER},
    {kBattery1, kBox, MsgId::BATTERY_STANDBY_TIME},  // sent by set_bms_standby_time
    {kBattery1, kDisplay, MsgId::SYSTEM_STATUS},     // sent by enable_mainpower_out
    {kMotor, kBox, MsgId::MODEL},
    {kMotor, kBox, MsgId::BRANCH},
    {kGd32, kBox, MsgId::GD32_APP_VERSION},
    {kBleMcu, kBox, MsgId::BLE_APP_VERSION},
}};
// battery_rows is constexpr and its argument a constant, so these tables are ready before any
// dynamic initialisation runs.
const std::array<QueryRow, kBatteryReadRows> battery1_read = battery_rows(kBattery1);
const std::array<QueryRow, kBatteryReadRows> battery2_read = battery_rows(kBattery2);
const std::array<QueryRow, kBatteryReadRows> battery3_read = battery_rows(kBattery3);

// ---- display ----------------------------------------------------------------------------------------

int get_display_software_version(void* block) {
    return block ? part_member(ExtraRow::DISPLAY_SOFTWARE, field(block, kDisplaySoftwareVersion), "version_recv  \r") : 0;
}
int get_display_model(void* block) { return block ? part_member(ExtraRow::DISPLAY_MODEL, field(block, kDisplayModel)) : 0; }
int get_display_branch(void* block) {
    return block ? part_member(ExtraRow::DISPLAY_BRANCH, field(block, kDisplayBranch)) : 0;
}

// &= does not short-circuit: model and branch are still asked for when the software version fails.
// Each dump runs regardless of the result, so after a failure it shows what the caller's block
// held before.
int get_extra_display_info_t(void* block) {
    if (!block) return 0;
    int all = get_display_software_version(block);
    dhex("--->>> soft_recv <<<---", field(block, kDisplaySoftwareVersion).data(), kDisplaySoftwareVersion.size);
    all &= get_display_model(block);
    dhex("--->>> model_recv <<<---", field(block, kDisplayModel).data(), kDisplayModel.size);
    all &= get_display_branch(block);
    dhex("--->>> branch_recv <<<---", field(block, kDisplayBranch).data(), kDisplayBranch.size);
    return all;
}

// ---- motor controller -------------------------------------------------------------------------------

int get_motor_software_version(mc_info_t* mc) {
    return mc ? part_member(ExtraRow::MOTOR_SOFTWARE, field(mc, kMcSoftwareVersion), "version response \r") : 0;
}
int get_motor_boot_version(mc_info_t* mc) { return mc ? part_member(ExtraRow::MOTOR_BOOT, field(mc, kMcBootVersion)) : 0; }
int get_motor_sn(mc_info_t* mc) { return mc ? part_member(ExtraRow::MOTOR_SERIAL, field(mc, kMcSerialNumber)) : 0; }
int get_motor_model(mc_info_t* mc) { return mc ? part_member(ExtraRow::MOTOR_MODEL, field(mc, kMcModel)) : 0; }
int get_motor_branch(mc_info_t* mc) { return mc ? part_member(ExtraRow::MOTOR_BRANCH, field(mc, kMcBranch)) : 0; }

int get_extra_motor_info_t(mc_info_t* mc) {
    if (!mc) return 0;
    // A view of the record itself, not a copy, so each dump below shows the bytes the query just
    // before it has written.
    const std::span<const uint8_t> b = bytes_of(mc);
    int all = get_motor_sn(mc);
    dhex("--->>> sn_recv <<<---", field_of(b, kMcSerialNumber).data(), kMcSerialNumber.size);
    all &= get_motor_software_version(mc);
    dhex("--->>> mc_soft_recv <<<---", field_of(b, kMcSoftwareVersion).data(), kMcSoftwareVersion.size);
    all &= get_motor_boot_version(mc);
    dhex("--->>> boot_recv <<<---", field_of(b, kMcBootVersion).data(), kMcBootVersion.size);
    all &= get_motor_model(mc);
    dhex("--->>> model_recv <<<---", field_of(b, kMcModel).data(), kMcModel.size);
    all &= get_motor_branch(mc);
    dhex("--->>> branch_recv <<<---", field_of(b, kMcBranch).data(), kMcBranch.size);
    return all;
}

// ---- GD32 and BLE chip ------------------------------------------------------------------------------

int get_gd_software_version(void* version) {
    return version_member(ExtraRow::GD32_SOFTWARE, kGd32Policy, known.gd32, version);
}
int get_ble_software_version(void* version) {
    return version_member(ExtraRow::BLE_SOFTWARE, kBlePolicy, known.ble, version);
}

// A null pointer is left to version_member, which returns 0 without asking. After a failed query
// the dump shows the remembered version or the 0xFF bytes.
int get_extra_gd_info_t(void* version) {
    const int ok = get_gd_software_version(version);
    if (version) dhex("--->>> gd_software_version <<<---", version, kComponentVersionSize);
    return ok;
}

int get_extra_ble_info_t(void* version) {
    const int ok = get_ble_software_version(version);
    if (version) dhex("--->>> ble_software_version <<<---", version, kComponentVersionSize);
    return ok;
}

// ---- battery packs ----------------------------------------------------------------------------------

int get_battery_field_info(int pack, int row, void* block) {
    const auto* rows = pack_rows(pack);
    // All arguments are checked before the first table access, and a negative row is refused
    // before the cast would make it a huge index. A bad argument gives the same 0 as a silent
    // pack.
    if (!rows || !block || row < 0 || row >= static_cast<int>(kBatteryReadRows)) return 0;
    const BatteryRowFill& how = kBatteryRows[static_cast<size_t>(row)];
    // The row's destination serves as the expected sender. For pack 2 and row 7 the request goes
    // to kBattery2, and only an answer from that address puts its first data byte into the HEALTH
    // field.
    return query((*rows)[static_cast<size_t>(row)], kBatteryPolicy, field(block, battery_field(how.field)), how.fill,
                 From::PART_ASKED);
}

int get_battery1_response_info(void* block) { return battery_group(1, block); }
int get_battery2_response_info(void* block) { return battery_group(2, block); }
int get_battery3_response_info(void* block) { return battery_group(3, block); }

// Generates the named members for one pack; the second argument is the row in kBatteryRows. With P
// = 2, get_Battery2SOC_info(b) becomes get_battery_field_info(2, 12, b). Reordering the table
// without changing these numbers would make a member fetch another value than its name says.
#define VELORA_BATTERY_MEMBERS(P)                                                                    \
    int get_Battery##P##Manufacturer_info(void* b) { return get_battery_field_info(P, 0, b); }       \
    int get_Battery##P##Model_info(void* b) { return get_battery_field_info(P, 1, b); }              \
    int get_Battery##P##ManufactureDate_info(void* b) { return get_battery_field_info(P, 2, b); }    \
    int get_Battery##P##SN_info(void* b) { return get_battery_field_info(P, 3, b); }                 \
    int get_Battery##P##Protocol_info(void* b) { return get_battery_field_info(P, 4, b); }           \
    int get_Battery##P##SW_Version_info(void* b) { return get_battery_field_info(P, 5, b); }         \
    int get_Battery##P##HW_Version_info(void* b) { return get_battery_field_info(P, 6, b); }         \
    int get_Battery##P##Health_info(void* b) { return get_battery_field_info(P, 7, b); }             \
    int get_Battery##P##Full_Capacity_info(void* b) { return get_battery_field_info(P, 8, b); }      \
    int get_Battery##P##CapacityLeft_info(void* b) { return get_battery_field_info(P, 9, b); }       \
    int get_Battery##P##Cycle_Count_info(void* b) { return get_battery_field_info(P, 10, b); }       \
    int get_Battery##P##Last_Charged_info(void* b) { return get_battery_field_info(P, 11, b); }      \
    int get_Battery##P##SOC_info(void* b) { return get_battery_field_info(P, 12, b); }               \
    int get_Battery##P##Voltage_info(void* b) { return get_battery_field_info(P, 13, b); }           \
    int get_Battery##P##Current_info(void* b) { return get_battery_field_info(P, 14, b); }           \
    int get_Battery##P##Temperature_info(void* b) { return get_battery_field_info(P, 15, b); }

VELORA_BATTERY_MEMBERS(1)
VELORA_BATTERY_MEMBERS(2)
VELORA_BATTERY_MEMBERS(3)

#undef VELORA_BATTERY_MEMBERS
