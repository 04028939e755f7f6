/*
 * Serves the test station's requests on the factory line. handle_factory_frame() parses a frame,
 * ignores it unless it is addressed to the box, and looks its id up in factory_items to find the
 * handler. A handler either replies with the box's own data through kFactorySink or sends a frame
 * on to the GD32 or the BLE chip and returns without dealing with the chip's answer. The same
 * table feeds kFactoryCommandIds and factory_command_name(), so dispatch, id list and names stay
 * in step.
 */
#include "factory/factory_test.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bikebus/usart_lock_handle_msgs.h"
#include "bikebus/usart_lock_handle_answers.h"
#include "cellular/lte_handle.h"
#include "support/device_api.h"
#include "support/nuvix_common.h"

namespace {

constexpr NodeAddress kBox = NodeAddress::BOX;
constexpr NodeAddress kGd32 = NodeAddress::GD32;
constexpr NodeAddress kBleMcu = NodeAddress::BLE_MCU;
constexpr size_t kSnMin = 5;
constexpr size_t kImeiMin = 10;
constexpr size_t kIccidMin = 5;
constexpr uint8_t kCsqUnknown = 32;  // 32 and above: no reading
constexpr double kSensorScale = 10000.0;
constexpr unsigned kGpsLedOnMs = 250;
// Room for 16 data bytes, 26 bytes in all; the forwards built in such a buffer carry two data
// bytes at most.
constexpr size_t kSmallFrame = kFrameOverhead + 16;

// Replies on the factory line go through the registry's factory-line send.
int send_reply(const void* frame, int len) { return dev_send_to_ECU(frame, len); }
void pack_position(const iot_gps_info& fix, std::span<uint8_t, 8> out) { pack_box_position(fix, out); }
constexpr ReplySink kFactorySink{send_reply, false, true, pack_position};

void answer(const Msg& m, std::span<const uint8_t> data) { reply(m, kFactorySink, data); }

void send_to(NodeAddress dst, std::span<const uint8_t> frame) {
    // A builder that returns length 0 ends up here as an empty span, and nothing is sent. Below,
    // every destination other than the GD32 goes to the BLE chip, so a third party would need its
    // own branch.
    if (frame.empty()) return;
    if (dst == kGd32)
        dev_send_to_GD32(frame.data(), static_cast<int>(frame.size()));
    else
        dev_send_to_bluetooth(frame.data(), static_cast<int>(frame.size()));
}

// A new frame to the GD32 or the BLE chip with the requester's source and the request's id.
void forward(const Msg& m, NodeAddress dst) {
    std::array<uint8_t, kSmallFrame> out{};
    send_to(dst, std::span<const uint8_t>(out.data(), build_bus_frame(dst, m.src, m.id, {}, out)));
}

// The request's data length field and its first two data bytes go along (no data: none).
void forward_two_bytes(const Msg& m, NodeAddress dst) {
    if (m.data.empty()) {
        forward(m, dst);
        return;
    }
    std::array<uint8_t, kSmallFrame> out{};
    send_to(dst, std::span<const uint8_t>(out.data(), build_two_byte_copy(m, dst, m.src, out)));
}

// Fixed point with four decimals, rounded to nearest: 0.5 becomes 5000 and -0.25 becomes -2500.
// The scaled value must fit 32 bits, which limits v to about 214748 either way.
int32_t scaled_sensor(float v) { return static_cast<int32_t>(std::lround(v * kSensorScale)); }

// Negative values travel as two's complement, low byte first: -2500 is 0xFFFFF63C and goes out as
// 3C F6 FF FF. The fixed span size makes the compiler reject a buffer that is not 12 bytes.
void put_sensor_triple(std::span<uint8_t, 12> out, float x, float y, float z) {
    put_le32(&out[0], static_cast<uint32_t>(scaled_sensor(x)));
    put_le32(&out[4], static_cast<uint32_t>(scaled_sensor(y)));
    put_le32(&out[8], static_cast<uint32_t>(scaled_sensor(z)));
}

bool write_led(const char* node, const char* value) {
    UniqueFile f(fopen(platform::target_path(node).c_str(), "w"));
    if (!f) return false;
    return fputs(value, f.get()) >= 0;
}

// ---- handlers -----------------------------------------------------------------------------------

int opencpu_app_version(const Msg& m) {
    answer(m, kBoxSoftwareVersion);
    return 0;
}

// The destination is a template argument so that each instance has the plain handler signature the
// table needs. A request that does carry data is refused with -1 and does not reach the chip.
template <NodeAddress Dst>
int forward_dataless(const Msg& m) {
    if (with_data(m)) return -1;
    forward(m, Dst);
    return 0;
}

int sn_msg(const Msg& m) {
    // The zero fill makes a buffer that get_sn() leaves untouched count as length 0, which the
    // minimum below rejects. Four characters are still refused, five are sent; imei_msg() and
    // iccid_msg() work the same way with their own minimum.
    std::array<char, 64> sn{};
    get_sn(sn.data());
    if (strnlen(sn.data(), sn.size()) < kSnMin) {
        mlog(LOG_ERROR, "get_sn failed ,do not need to send\r");
        return -1;
    }
    answer(m, text_bytes(sn.data()));
    return 0;
}

int imei_msg(const Msg& m) {
    std::array<char, 64> imei{};
    get_modem_imei(imei.data());
    if (strnlen(imei.data(), imei.size()) < kImeiMin) {
        mlog(LOG_ERROR, "[factory_mode] IMEI get failed,do not need to send \r");
        return -1;
    }
    answer(m, text_bytes(imei.data()));
    return 0;
}

// The three board flags of the modem information.
struct FlagRead {
    // A pointer to member, so that board_flag() can read whichever field of modem_info_t the
    // instance names.
    uint8_t modem_info_t::*flag;
    const char* read_log;
    const char* zero_log;
};
constexpr FlagRead kLteCalibration{&modem_info_t::lte_calibration,
                                   " [factory_mode] read lte calibration status  = %d\r\n",
                                   " [factory_mode] lte calibration status=0,do not need to send\r"};
constexpr FlagRead kPcbaTest1{&modem_info_t::pcba_test1, " [factory_mode] read PCBA test1 mode status  = %d\r\n",
                              " [factory_mode] test1 mode status=0,,do not need to send\r"};
constexpr FlagRead kPcbaTest2{&modem_info_t::pcba_test2, " [factory_mode] read PCBA test2 mode status  = %d\r\n",
                              " [factory_mode] test2 mode status=0,,do not need to send\r"};

// The FlagRead objects can be template arguments because they are constexpr with static storage; a
// local one would not compile.
template <const FlagRead& F>
int board_flag(const Msg& m) {
    if (with_data(m)) return -1;
    modem_info_t info{};
    get_modem_info(&info);
    const uint8_t flag = info.*F.flag;
    // read_log is used as the format itself and must hold exactly one integer conversion. zero_log
    // is printed through "%s", so its text is not interpreted.
    mlog(LOG_DEBUG, F.read_log, flag);
    if (flag == 0) {
        mlog(LOG_DEBUG, "%s", F.zero_log);
        return -1;
    }
    // The flag goes out as read, not reduced to 0 or 1, followed by a zero byte: a flag of 1 gives
    // 01 00. A zero flag never gets this far, so the station sees silence instead of a zero.
    const std::array<uint8_t, 2> data{flag, 0x00};
    answer(m, data);
    return 0;
}

// Serves two rows of the table, KEY_LINE and BACKUP_CHARGING. The forwarded frame keeps the
// request's id, and that is what tells the chip which of them is meant.
int acc_io_status(const Msg& m) {
    forward_two_bytes(m, kBleMcu);
    return 0;
}

int gps_longitude_latitude(const Msg& m) {
    const auto fix = current_fix();
    // Without a fix the station gets no reply at all, whereas gps_signal() answers with zero in
    // that case.
    if (!fix) {
        mlog(LOG_ERROR, "[factory_mode] gps_info failed,do not need to send \r");
        return -1;
    }
    std::array<uint8_t, 8> data{};
    pack_box_position(*fix, data);
    answer(m, data);
    return 0;
}

int satellites_count(const Msg& m) {
    const auto fix = current_fix();
    mlog(LOG_DEBUG, "[factory_mode] satellites count:%d \n", fix ? static_cast<int>(fix->satellites) : 0);
    const std::array<uint8_t, 2> data{0x00, 0x00};
    answer(m, data);
    return 0;
}

int gps_signal(const Msg& m) {
    // Stays 0 when there is no fix; the error is logged, yet the reply still goes out, so zero may
    // mean either no fix or no signal.
    uint16_t snr = 0;
    if (const auto fix = current_fix())
        snr = static_cast<uint16_t>(fix->snr_sum);
    else
        mlog(LOG_ERROR, "gps_info failed \r");
    mlog(LOG_DEBUG, "[factory_mode] gps_signal   --  %d   --- \r\n", snr);
    reply_u16(m, kFactorySink, snr);
    return 0;
}

int iccid_msg(const Msg& m) {
    std::array<char, 64> iccid{};
    get_iccid(iccid.data());
    if (strnlen(iccid.data(), iccid.size()) < kIccidMin) {
        mlog(LOG_ERROR, "get_iccid failed ,do not need to send\r");
        return -1;
    }
    answer(m, text_bytes(iccid.data()));
    return 0;
}

int get_4g_signal(const Msg& m) {
    uint8_t csq = 0;
    get_lte_csq(&csq);
    mlog(LOG_DEBUG, "[factory_mode] 4g_signal   --  %d   --- \r\n", csq);
    // The last value answered is 31, sent as the single byte 0x1F; 32 and up give -1 and no reply.
    if (csq >= kCsqUnknown) {
        mlog(LOG_ERROR, "get 4g_signal failed ,do not need to send\r");
        return -1;
    }
    const std::array<uint8_t, 1> data{csq};
    answer(m, data);
    return 0;
}

int lte_network(const Msg& m) {
    // Everything starts at zero, so a query that fills in nothing is caught by the cell_id test
    // below. mcc and mnc are fetched only because the call delivers them; they are not sent.
    int mcc = 0, mnc = 0, signal = 0;
    uint32_t cell_id = 0, tac = 0;
    get_lte_cellinfo(&mcc, &mnc, &cell_id, &tac, &signal);
    mlog(LOG_DEBUG, "[factory_mode] cell_id   --  %d   --- \r\n", static_cast<int>(cell_id));
    mlog(LOG_DEBUG, "[factory_mode] lac_id    --  %d   --- \r\n", static_cast<int>(tac));
    if (cell_id == 0) {
        mlog(LOG_ERROR, "get cell_id failed ,do not need to send\r");
        return -1;
    }
    std::array<uint8_t, 12> data{};
    put_le32(&data[0], cell_id);
    put_le32(&data[4], tac);
    // The cast keeps the bit pattern of a negative signal: -95 goes out as A1 FF FF FF, and the
    // reader has to take it as signed.
    put_le32(&data[8], static_cast<uint32_t>(signal));
    answer(m, data);
    return 0;
}

int get_gyroscope(const Msg& m) {
    gyroscope_info_t g{};
    // ret goes to the log only and does not decide whether a reply is sent; g starts zeroed, so
    // fields the call does not write go out as 0.
    const int ret = iot_get_gyroscope_info(&g);
    mlog(LOG_DEBUG, "[factory_mode]%d.gyroscope:%d:%.5f/%.5f/%.5f\n", __LINE__, ret, g.x, g.y, g.z);
    std::array<uint8_t, 12> data{};
    put_sensor_triple(data, g.x, g.y, g.z);
    answer(m, data);
    return 0;
}

int get_gsensor(const Msg& m) {
    gsensor_info_t g{};
    const int ret = iot_get_gsensor_info(&g);
    mlog(LOG_DEBUG, "[factory_mode] %d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n", __LINE__, ret, g.x, g.y, g.z, g.w);
    std::array<uint8_t, 12> data{};
    // g.w appears in the log but not in the reply, which has the same three-value layout as
    // get_gyroscope().
    put_sensor_triple(data, g.x, g.y, g.z);
    answer(m, data);
    return 0;
}

int pcba_can_test(const Msg& m) {
    // Passes m.raw on as it stands instead of building a new frame as forward() does, so no field
    // is rewritten for the GD32.
    dev_send_to_GD32(m.raw.data(), static_cast<int>(m.raw.size()));
    return 0;
}

int net_led_test(const Msg& m) {
    // The LED is switched on and left on; gps_led_test() in contrast ends with its LED off.
    write_led(kNetLedNode, "1");
    reply_echo(m, kFactorySink);
    return 0;
}

int gps_led_test(const Msg& m) {
    write_led(kGpsLedNode, "1");
    // Blocks the calling thread for 250 ms. The echo follows the switch-off, so the station hears
    // back only once the pulse is over.
    platform::clock::sleep_ms(kGpsLedOnMs);
    write_led(kGpsLedNode, "0");
    reply_echo(m, kFactorySink);
    return 0;
}

int model_msg(const Msg& m) {
    mlog(LOG_DEBUG, "## model_data_len: %d \r\n", static_cast<int>(m.data.size()));
    if (with_data(m)) return -1;
    answer(m, text_bytes(kBoxModelText));
    return 0;
}

// Accepts the message without a reply. The row still matters, since it puts the id into
// kFactoryCommandIds and gives it a name.
int handle_boot_message(const Msg&) { return 0; }

// ---- the table ----------------------------------------------------------------------------------

struct FactoryItem {
    MsgId id;
    // Returns 0 when the request was dealt with, or -1 when it was refused or no usable value was
    // there; in the -1 case nothing has been sent.
    int (*handler)(const Msg&);
    const char* name;
};

// Keep kFactoryCommands equal to the number of rows: one row too many does not compile, while a
// missing one leaves an entry with a null handler that a matching id would call.
constexpr std::array<FactoryItem, kFactoryCommands> factory_items{{
    {MsgId::BOX_SOFTWARE_VERSION, opencpu_app_version, "opencpu_app_version"},
    {MsgId::GD32_APP_VERSION, forward_dataless<kGd32>, "gd_app_version"},
    {MsgId::BOOT_VERSION, forward_dataless<kGd32>, "gd_boot_version"},
    {MsgId::BLE_APP_VERSION, forward_dataless<kBleMcu>, "ble_app_version"},
    {MsgId::MODULE_SN, sn_msg, "sn_msg"},
    {MsgId::IMEI, imei_msg, "imei_msg"},
    {MsgId::LTE_CALIBRATION, board_flag<kLteCalibration>, "lte_calibration"},
    {MsgId::PCBA_TEST1, board_flag<kPcbaTest1>, "PCBA_test1"},
    {MsgId::PCBA_TEST2, board_flag<kPcbaTest2>, "PCBA_test2"},
    {MsgId::BLE_MAC, forward_dataless<kBleMcu>, "ble_mac"},
    {MsgId::BLE_CONNECT, forward_dataless<kBleMcu>, "ble_connect"},
    {MsgId::BLE_EEPROM, forward_dataless<kBleMcu>, "ble_eeprom"},
    {MsgId::KEY_LINE, acc_io_status, "acc_io_status"},
    {MsgId::POSITION, gps_longitude_latitude, "gps_longitude_latitude"},
    {MsgId::SATELLITES, satellites_count, "satellites_count"},
    {MsgId::GPS_SIGNAL, gps_signal, "gps_signal"},
    {MsgId::ICCID, iccid_msg, "iccid_msg"},
    {MsgId::LTE_SIGNAL, get_4g_signal, "get_4g_signal"},
    {MsgId::LTE_NETWORK, lte_network, "lte_network"},
    {MsgId::GYROSCOPE, get_gyroscope, "get_gyroscope"},
    {MsgId::ACCELEROMETER, get_gsensor, "get_gsensor"},
    {MsgId::BACKUP_CHARGING, acc_io_status, "battery_charging"},
    {MsgId::BACKUP_VOLTAGE, forward_dataless<kBleMcu>, "backup_battery_voltage"},
    {MsgId::CAN_TEST, pcba_can_test, "pcba_can_test"},
    {MsgId::NET_LED_TEST, net_led_test, "net_led_test"},
    {MsgId::GPS_LED_TEST, gps_led_test, "gps_led_test"},
    {MsgId::MODEL, model_msg, "model_msg"},
    {MsgId::BOOT_MESSAGE, handle_boot_message, "handle_boot_message"},
}};

// Both lookups stop at the first match, so a second row with the same id could never be reached.
static_assert(ids_unique(factory_items), "message ids of the factory table must be unique");

constexpr std::array<MsgId, kFactoryCommands> ids_of(const std::array<FactoryItem, kFactoryCommands>& items) {
    std::array<MsgId, kFactoryCommands> ids{};
    for (size_t i = 0; i < items.size(); ++i) ids[i] = items[i].id;
    return ids;
}

}  // namespace

// Derived from the table at compile time, so it follows the order of the rows and is ready before
// any dynamic initialisation runs.
const std::array<MsgId, kFactoryCommands> kFactoryCommandIds = ids_of(factory_items);

// The factory line itself is started only by the launcher; start-up only marks the spot.
int factory_test_init() {
    printf("%d/%s **************** factory test init ****************\n", 70, "factory_test_init");
    return 1;
}

// Returns a string literal that the caller must not free, or null for an id outside the table, so
// check before printing. The name belongs to the row, not the handler: acc_io_status() also runs
// under "battery_charging".
const char* factory_command_name(MsgId id) {
    for (const FactoryItem& i : factory_items)
        if (i.id == id) return i.name;
    return nullptr;
}

int handle_factory_frame(const char* frame, int len) {
    // Has to come before the cast to size_t below, which would turn a negative len into a huge
    // length.
    if (frame == nullptr || len <= 0) return 0;
    const auto m = as_msg({reinterpret_cast<const uint8_t*>(frame), static_cast<size_t>(len)});
    if (!m) return 0;
    // The station addresses the box; a frame for any other party is not the box's to answer or
    // pass on (the station never broadcasts).
    if (m->dst != kBox) {
        mlog(LOG_DEBUG, "[factory_mode] frame for 0x%02x, not for the box, ignored \r\n", wire(m->dst));
        return 0;
    }
    const auto item = std::find_if(factory_items.begin(), factory_items.end(),
                                   [&](const FactoryItem& i) { return i.id == m->id; });
    // An unknown id returns 0, just like a bad frame, a foreign destination or a handled request,
    // so 0 does not prove that a reply was sent.
    if (item == factory_items.end()) return 0;
    return item->handler(*m);
}
