/*
 * Turns the modem's text fields into typed network values, for synchronous queries and for
 * serving-system indications, with one parser shared by both paths. The handler sits in an atomic
 * because it is set on one thread and read on the client's callback thread. Only the queries
 * create the client, so a handler set before the first query receives nothing until one has run.
 */
#include "modem/qmi/nas/src/nx_qmi_nas.h"

#include <atomic>
#include <vector>

#include "modem/nx_link_client.h"
#include "support/byte_codec.h"

namespace nx {
namespace {

constexpr int kNasClientAttempts = 2;
constexpr int kThreeDigits = 3;

std::atomic<NasServingSystemHandler> serving_handler{nullptr};

// Fails only on fewer than five fields or an unreadable state; an unreadable MCC or MNC just
// leaves has_plmn false. For example "1", "310", "410", "3" and a description give state 1, PLMN
// 310/410 and a three-digit MNC.
std::optional<NasServingSystem> parse_serving(const std::vector<std::string>& f) {
    if (f.size() < 5) return std::nullopt;
    auto state = link::to_number(f[0]);
    if (!state) return std::nullopt;
    NasServingSystem s;
    s.registration_state = static_cast<int>(*state);
    auto mcc = link::to_number(f[1]);
    auto mnc = link::to_number(f[2]);
    auto digits = link::to_number(f[3]);
    if (mcc && mnc) {
        s.has_plmn = true;
        s.mcc = static_cast<int>(*mcc);
        s.mnc = static_cast<int>(*mnc);
        s.mnc_three_digits = digits && *digits == kThreeDigits;
    }
    s.description = f[4];
    return s;
}

void on_indication(const link::Message& m) {
    if (m.name != link::ind::kNasServing) return;
    NasServingSystemHandler handler = serving_handler.load();
    std::optional<NasServingSystem> s = parse_serving(m.fields);
    if (handler && s) handler(*s);
}

ServiceClient& nas_client() {
    static auto* client = new ServiceClient("nas", kNasClientAttempts, link::ind::kNasServing, on_indication);
    return *client;
}

}  // namespace

std::optional<NasServingSystem> nas_get_serving_system() {
    auto fields = nas_client().request(link::req::kNasServing);
    return fields ? parse_serving(*fields) : std::nullopt;
}

std::optional<NasCellLocation> nas_get_cell_location() {
    auto fields = nas_client().request(link::req::kNasCell);
    if (!fields || fields->empty()) return std::nullopt;
    NasCellLocation location;
    // An answer without an LTE cell is a success with `lte` empty, which callers can tell apart
    // from the nullopt of a failed request.
    if ((*fields)[0] != "1") return location;
    if (fields->size() < 4) return std::nullopt;
    auto plmn = hex_decode((*fields)[1]);
    auto cell = link::to_number((*fields)[2]);
    auto tac = link::to_number((*fields)[3]);
    // The exact size matters: the copy below goes into a fixed array of three bytes.
    if (!plmn || plmn->size() != 3 || !cell || !tac) return std::nullopt;
    NasLteCell lte;
    std::copy(plmn->begin(), plmn->end(), lte.plmn.begin());
    lte.cell_id = static_cast<uint32_t>(*cell);
    lte.tac = static_cast<uint32_t>(*tac);
    location.lte = lte;
    return location;
}

std::optional<int32_t> nas_get_signal_strength(uint16_t request_mask) {
    auto fields = nas_client().request(link::req::kNasSignal, {std::to_string(request_mask)});
    if (!fields || fields->empty()) return std::nullopt;
    auto value = link::to_number(fields->front());
    if (!value) return std::nullopt;
    return static_cast<int32_t>(*value);
}

void nas_set_serving_system_handler(NasServingSystemHandler handler) { serving_handler.store(handler); }

}  // namespace nx
