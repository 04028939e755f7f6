// The extra-data and battery queries: the cloud asks for the bike's identity and version data or
// for every battery's details; the answers are read fresh from the bike's parts and published on
// the matching response topic.
#include "cloud/zirko_handle_query.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "bikebus/usart_lock_handle.h"
#include "bikebus/usart_lock_handle_state.h"
#include "bikebus/usart_lock_handle_query.h"
#include "cellular/lte_handle.h"
#include "cloud/zirko_handle.h"
#include "cloud/zirko_records.h"
#include "config/iot_config.h"
#include "support/device_api.h"
#include "power/lpm_handle.h"
#include "support/nuvix_common.h"

namespace {

constexpr int kImeiMin = 10;
constexpr int kImeiBuf = 64;
constexpr int kIccidBuf = 32;
constexpr size_t kIccidShort = 19;  // a 19-digit ICCID packs its missing 20th digit as 0
constexpr int kTopicBuf = 128;
constexpr int kSettingBuf = 64;
constexpr int kTextBufSize = 2 * kQueryResponseBufSize + 1;

struct QueryState {
    std::array<uint8_t, kQueryResponseBufSize> response_buf{};
    std::array<char, kTextBufSize> text_buf{};
};
QueryState q;

bool serial_of(const uint8_t* request, int len, uint32_t& serial) {
    request_header_t h;
    if (!request || len < kRequestHeaderSize || !unpack_request_header({request, static_cast<size_t>(len)}, h)) {
        printf(" request too short for its serial: %d bytes \r\n", len < 0 ? 0 : len);
        return false;
    }
    serial = h.RequestSerial;
    return true;
}

// The IMEI of the response topic; logged when it cannot be read, the answer goes anyway.
std::array<char, kImeiBuf> read_imei() {
    std::array<char, kImeiBuf> imei{};
    get_modem_imei(imei.data());
    imei.back() = '\0';
    if (static_cast<int>(strlen(imei.data())) < kImeiMin) printf("IMEI get failed \r");
    return imei;
}

// A text setting into its NUL-padded field, cut at the field's size; absent leaves it all NUL.
template <size_t N>
void text_setting(int (*get)(char*), std::array<char, N>& out) {
    std::array<char, kSettingBuf> buf{};
    out.fill('\0');
    if (!get(buf.data())) return;
    buf.back() = '\0';
    std::copy_n(buf.begin(), std::min(N, strlen(buf.data())), out.begin());
}

int publish(TopicKind kind, const char* imei, const char* id, const uint8_t* record, int len) {
    printf(" id: %s \r\n", id);
    std::array<char, kTopicBuf> topic{};
    if (make_topic(kind, imei, id, topic.data(), static_cast<int>(topic.size())) < 0) {
        printf(" topic too long \r\n");
        return 0;
    }
    printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic.data());
    q.text_buf.fill('\0');
    const int hex_len = record_to_hex({record, static_cast<size_t>(len)}, q.text_buf.data(), static_cast<int>(q.text_buf.size()));
    printf(" \r\n mqtt_post: %s \r\n", q.text_buf.data());
    return dev_mqtt_post(topic.data(), q.text_buf.data(), hex_len);
}

// Low power keeps the bike-bus link closed, so a query opens it for its own requests (without the
// poller) and closes it again after, unless low power has ended meanwhile.
class LowPowerBusLease {
public:
    LowPowerBusLease() : opened_(get_lowPower_status() != 0) {
        if (opened_) open_lock_uart_task();
    }
    ~LowPowerBusLease() {
        if (opened_ && get_lowPower_status()) close_lock_uart_task();
    }
    LowPowerBusLease(const LowPowerBusLease&) = delete;
    LowPowerBusLease& operator=(const LowPowerBusLease&) = delete;

private:
    const bool opened_;
};

// The address of the n-th pack present (0-based), or -1 (pack number 1..3 in `pack`).
int nth_present_pack(int n, int& pack) {
    const battery_info_t battery = bike_records().battery;
    const battery_info_t* b = &battery;
    int seen = 0;
    for (int i = 0; i < kBatteryPacks; ++i) {
        if (b->present[i] != kPackPresent) continue;
        if (seen++ == n) {
            pack = i + 1;
            return b->address[i];
        }
    }
    return -1;
}

}  // namespace

void build_extra_response(const uint8_t* request, int request_len, const uint8_t* iccid, uint8_t* out, int* out_len) {
    if (out_len) *out_len = 0;
    uint32_t serial = 0;
    if (!out || !serial_of(request, request_len, serial)) return;

    extra_response_t r;
    r.RequestSerial = serial;
    r.mc_info.fill(0xFF);
    r.display_info.fill(0xFF);
    r.ble_version.fill(0xFF);
    r.gd32_version.fill(0xFF);
    get_extra_ble_info_t(r.ble_version.data());
    get_extra_gd_info_t(r.gd32_version.data());
    text_setting(get_order_number, r.order_number);
    text_setting(get_backup_bms_model, r.backup_battery_model);

    int mcc = -1, mnc = -1;
    uint32_t cell_id = 0, tac = 0;
    int signal = 0;
    get_lte_cellinfo(&mcc, &mnc, &cell_id, &tac, &signal);

    if (get_BikeOnStatus()) {
        mc_info_t mc;
        std::memcpy(&mc, r.mc_info.data(), sizeof mc);
        get_extra_motor_info_t(&mc);
        std::memcpy(r.mc_info.data(), &mc, sizeof mc);
        get_extra_display_info_t(r.display_info.data());
    } else {
        printf(" BikeOnStatus = POWER_OFF \r");
    }

    if (iccid) std::copy_n(iccid, r.iccid.size(), r.iccid.begin());
    r.backup_battery_capacity = static_cast<uint16_t>(get_backupbattery_capacity());
    r.lte_variant = static_cast<uint8_t>(get_nxm910_version());
    r.mcc = static_cast<uint16_t>(mcc);
    r.mnc = static_cast<uint8_t>(mnc);

    BodyLock lock;
    const int n = pack_extra_response(r, {out, static_cast<size_t>(kQueryResponseBufSize)});
    if (out_len) *out_len = n;
}

int post_iot_extra_message(const char* id, const uint8_t* data, int len) {
    std::array<char, kIccidBuf + 1> iccid{};
    get_iccid(iccid.data());
    iccid.back() = '\0';
    std::string_view text(iccid.data());
    // The SIM pads a 19-digit ICCID with a filler nibble that the modem shows as "F"; it is the
    // missing 20th digit, not a digit of the ICCID (they are decimal).
    while (!text.empty() && (text.back() == 'F' || text.back() == 'f')) text.remove_suffix(1);
    iccid[text.size()] = '\0';
    printf("## iccid %s \r\n", iccid.data());
    printf("## iccid_len %d \r\n", static_cast<int>(text.size()));
    if (text.size() == kIccidShort) printf("## iccid_20 %s \r\n", iccid.data());
    std::array<uint8_t, kPackedIccidSize> packed{};
    pack_iccid(text, packed);
    dhex("--->>> ccid_buf <<<---", packed.data(), static_cast<int>(packed.size()));

    q.response_buf.fill(0);
    int n = 0;
    {
        const LowPowerBusLease bus;
        build_extra_response(data, len, packed.data(), q.response_buf.data(), &n);
    }
    if (n == 0) return 0;

    const auto imei = read_imei();
    return publish(TopicKind::EXTRA_DATA_RESPONSE, imei.data(), id ? id : "", q.response_buf.data(), n);
}

void build_battery_response(const uint8_t* request, int request_len, int index, uint8_t* out, int* out_len) {
    if (out_len) *out_len = 0;
    uint32_t serial = 0;
    if (!out || !serial_of(request, request_len, serial)) return;

    battery_response_t r;
    r.RequestSerial = serial;
    r.info.fill(0xFF);
    int pack = 0;
    const int address = index >= 0 && index < kBatteryPacks ? nth_present_pack(index, pack) : -1;
    if (address < 0) {
        printf("no battery->%d \r\n", index);
        r.address = 0xFF;
    } else {
        r.address = static_cast<uint8_t>(address);
        constexpr std::array<int (*)(void*), kBatteryPacks> kPackQueries{
            get_battery1_response_info, get_battery2_response_info, get_battery3_response_info};
        kPackQueries[static_cast<size_t>(pack - 1)](r.info.data());
    }
    const int n = pack_battery_response(r, {out, static_cast<size_t>(kQueryResponseBufSize)});
    if (out_len) *out_len = n;
}

int iot_battery_task_handle(const char* id, const uint8_t* data, int len) {
    const auto imei = read_imei();
    int count = 0;
    count = bike_records().battery.count;
    printf("battery number->%d \r\n", count);
    const LowPowerBusLease bus;
    int sent = 0;
    for (int i = 0; i < std::min(count, kBatteryPacks); ++i) {
        q.response_buf.fill(0);
        int n = 0;
        build_battery_response(data, len, i, q.response_buf.data(), &n);
        if (n == 0) return 0;
        sent = publish(TopicKind::BATTERY_RESPONSE, imei.data(), id ? id : "", q.response_buf.data(), n);
    }
    return sent;
}
