// OTA requests of the cloud: one job per update target (download, update procedure, one-byte
// answer), the URL splitter and the response record; and the local update tasks of the bike bus.
// Jobs run on an update worker of their own, one at a time, so the cloud worker keeps answering
// commands and queries while a part is flashed.
#pragma once

#include <cstdint>
#include <span>

inline constexpr int kOtaHostMax = 63;   // characters of the host part
inline constexpr int kOtaPathMax = 127;  // characters of the path, with its leading "/"
inline constexpr int kOtaDefaultPort = 80;

// Update targets: the bike-bus addresses of the parts.
enum class OtaTarget : uint8_t { MC = 1, DISPLAY = 3, OPENCPU = 6, BLE = 7, GD32 = 8 };

// Splits "scheme://host[:port][/path]": 0, or -1 when there is no host, the URL is longer than
// 255 characters, the host longer than 63 or the path than 127, or the port is not 1-65535.
// Nothing is cut: a URL that does not fit is refused whole.
int get_url_info(const char* url, std::span<char, kOtaHostMax + 1> host, int* port,
                 std::span<char, kOtaPathMax + 1> path);

// The 11-byte answer to `record` (an OTA request of at least 9 bytes) with `result`; 1 / 0.
int build_ota_response(const uint8_t* record, int record_len, int result, uint8_t* out, int* out_len);

// One job per target: (request id, decoded request record, its length); each publishes its own
// answer and returns its result.
int handle_MC_ota_task(const char* id, const uint8_t* record, int len);
int handle_Display_ota_task(const char* id, const uint8_t* record, int len);
int handle_openCPU_ota_task(const char* id, const uint8_t* record, int len);
int handle_ble_ota_task(const char* id, const uint8_t* record, int len);
int handle_GD32_ota_task(const char* id, const uint8_t* record, int len);

// The component work shared with the local update tasks; 1 / 0.
int handle_ota_motor_task(int model);
int handle_ota_diaplay_task(int model);
int handle_ota_ble_task();
int handle_ota_gd_task();

// Bike-bus update command, targets 7 and 8: update from the file already on the box, answer on
// the bike bus with 0xF434.
void handle_usb_update_ble_task();
void handle_usb_update_gd_task();

// The box came back from a library that did not prove itself: one event record (type
// kEventUpdateRolledBack, value the reason) on the event topic; the publish result.
int post_rollback_report(int reason);

// The serial links an update holds while it runs (bits). A command that needs one of them answers
// 0 at once instead of waiting for the update or disturbing the bootloader on the other end.
enum class UpdateLink : int { NONE = 0, BIKE_BUS = 1, BLE_LINE = 2 };
// The links the running update holds; 0 when no update runs.
int update_busy_link();
// True, with a log line naming `what`, when the running update holds `link`.
bool update_holds_link(UpdateLink link, const char* what);
// Waits up to `timeout_ms` device milliseconds for the running update to end: 1 idle, 0 not.
int update_wait_idle(unsigned timeout_ms);

// What the jobs ask of the rest of the box; the defaults are the cellular layer's IMEI and the
// immediate restart. Tests install their own.
struct ota_link_t {
    int (*get_modem_imei)(char* out);
    void (*restart_now)();
};
void set_ota_link(const ota_link_t* link);  // nullptr: the defaults again
