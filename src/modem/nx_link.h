// The modem link: the messages between the modem services layer and the modem, one text line each.
// Pure codec (no I/O, no clock), shared by the service and the simulated modem.
//
// A line is "<kind> <id> <name> <field>...\n": kind '?' for a request, '=' for its answer (same id,
// name "ok" or "error"), '!' for an indication (id 0). Fields are escaped so that any byte string
// survives: '%XX' for spaces, control and non-ASCII bytes, '%' and '~'; an empty field is "~".
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nx::link {

enum class Kind : char { request = '?', answer = '=', indication = '!' };

struct Message {
    Kind kind = Kind::request;
    uint32_t id = 0;
    std::string name;
    std::vector<std::string> fields;

    bool operator==(const Message&) const = default;
};

inline constexpr size_t kMaxLine = 16 * 1024;

inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kError = "error";

// Requests (fields after the name) and what an "ok" answer carries.
namespace req {
inline constexpr std::string_view kIndicate = "indicate";       // kind -> ok; later indications of that kind
inline constexpr std::string_view kDmsSerial = "dms-serial";    // -> imei meid esn
inline constexpr std::string_view kUimRead = "uim-read";        // path-hex ef-hex -> content-hex
inline constexpr std::string_view kNasServing = "nas-serving";  // -> reg-state mcc mnc mnc-digits description
inline constexpr std::string_view kNasCell = "nas-cell";        // -> lte(0|1) [plmn-hex cell-id tac]
inline constexpr std::string_view kNasSignal = "nas-signal";    // mask -> value
inline constexpr std::string_view kWdsQuery = "wds-query";      // profile -> pdp-context pdp-type apn user password
inline constexpr std::string_view kWdsCreate = "wds-create";    // profile pdp-context -> ok
inline constexpr std::string_view kWdsDelete = "wds-delete";    // profile -> ok
inline constexpr std::string_view kWdsModify = "wds-modify";    // profile apn [user password] -> ok
inline constexpr std::string_view kDsiStart = "dsi-start";      // profile apn user password -> ok; events follow
inline constexpr std::string_view kDsiStop = "dsi-stop";        // profile -> ok; a no-network event follows
inline constexpr std::string_view kDsiDevice = "dsi-device";    // profile -> interface name
inline constexpr std::string_view kDsiAddr = "dsi-addr";        // profile -> family iface gateway dns1 dns2
inline constexpr std::string_view kLocStart = "loc-start";      // session -> ok; NMEA indications follow
inline constexpr std::string_view kLocStop = "loc-stop";        // session -> ok; they stop
}  // namespace req

// Indications and the kinds a connection asks for with "indicate".
namespace ind {
inline constexpr std::string_view kNasServing = "nas-serving";  // reg-state mcc mnc mnc-digits description
inline constexpr std::string_view kDsiEvent = "dsi-event";      // profile event
inline constexpr std::string_view kNetConnected = "net-conn";   // dsi-event events
inline constexpr std::string_view kNetNoNet = "net-no-net";
inline constexpr std::string_view kQosFlow = "qos-flow";
inline constexpr std::string_view kLocNmea = "loc-nmea";        // sentence (one per indication)
}  // namespace ind

// One line, '\n' included.
std::string encode(const Message& message);
// A line without its '\n'; nullopt when it is not a message.
std::optional<Message> decode(std::string_view line);

Message request(uint32_t id, std::string_view name, std::vector<std::string> fields = {});
Message answer_ok(uint32_t id, std::vector<std::string> fields = {});
Message answer_error(uint32_t id, std::string reason);
Message indication(std::string_view name, std::vector<std::string> fields = {});

// Splits a byte stream into lines. A line longer than kMaxLine is dropped whole.
class LineSplitter {
public:
    void feed(std::string_view bytes);
    std::optional<std::string> next();

private:
    std::string current_;
    std::deque<std::string> lines_;
    bool skipping_ = false;  // inside an over-long line: drop up to its end
};

// Field helpers; byte fields are hex text (support/byte_codec.h: hex_encode, hex_decode).
std::optional<long long> to_number(std::string_view text);  // decimal, optional sign, nothing else

}  // namespace nx::link
