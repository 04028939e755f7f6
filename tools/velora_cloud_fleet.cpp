/*
 * Keeps the latest known state of each box, built from decoded messages, and renders it as JSON or
 * as one text line. take filters a message, converts it with readable and replaces the part of the
 * box's entry that this record kind covers, so different records fill in different parts over
 * time. summary reads an entry without changing it, and line formats what summary returns. A part
 * that was never reported stays null and is printed as "-".
 */
#include "velora_cloud_fleet.h"

#include <array>
#include <ctime>
#include <string_view>

#include "velora_cloud.h"

namespace velora_cloud {
namespace {

using json = nlohmann::ordered_json;

// The records a box sends; everything else on its topics is the cloud's.
constexpr std::array<std::string_view, 7> kBoxRecords{"tidy_data",           "event",           "battery_data",
                                                      "cmd_response",        "ota_response",    "extra_data_response",
                                                      "battery_response"};

// The network class byte of a tidy record.
constexpr std::array<std::string_view, 4> kNetworks{"none", "2g", "3g", "lte"};

// Formats the host's clock, which take stores as last_seen, not the time inside a record.
std::string iso_time(long long utc) {
    const time_t t = static_cast<time_t>(utc);
    tm parts{};
    std::array<char, 32> out{};
    if (!gmtime_r(&t, &parts) || strftime(out.data(), out.size(), "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return {};
    return out.data();
}

// Indexing a const JSON object with a missing key is undefined, so contains has to come first.
json field(const json& j, const char* key) { return j.contains(key) ? j[key] : json(nullptr); }

// Strings are returned directly because dump would put quotes around them. Null and empty text
// both become "-".
std::string text_of(const json& v) {
    if (v.is_null()) return "-";
    if (v.is_string()) return v.get<std::string>().empty() ? "-" : v.get<std::string>();
    return v.dump();
}

}  // namespace

// Returns true only for the first accepted record of a device. False therefore means either a
// message that was not taken or a box already in the table.
bool FleetTable::take(const json& decoded, long long host_utc) {
    const std::string record = decoded.value("record", "");
    bool from_box = false;
    for (std::string_view r : kBoxRecords) from_box = from_box || record == r;
    // Requests from the cloud and undecodable messages stop here, so they neither create a box nor
    // renew last_seen.
    if (!from_box || !decoded.contains("device") || !decoded["device"].is_string()) return false;
    // From here on the keys are the readable ones, such as pack_voltage_mv, and values that were
    // never received are null.
    const json j = readable(decoded);
    // try_emplace leaves an existing entry as it is, so parts from earlier records survive.
    auto [it, fresh] = boxes_.try_emplace(j["device"].get<std::string>());
    Box& box = it->second;
    box.last_seen = host_utc;
    ++box.records;
    if (record == "tidy_data") {
        const json standard = field(j, "network_standard");
        // A null or otherwise unsuitable value is mapped to the array size, which the range test
        // below turns into null: 3 gives "lte", 4 gives null.
        const size_t n = standard.is_number_unsigned() ? standard.get<size_t>() : kNetworks.size();
        box.link = {{"network", n < kNetworks.size() ? json(std::string(kNetworks[n])) : json(nullptr)},
                    {"network_standard", standard},
                    {"csq", field(j, "csq")},
                    {"mcc", field(j, "mcc")},
                    {"mnc", field(j, "mnc")}};
        box.battery = {{"soc", field(j, "battery_soc")}, {"pack_voltage_mv", field(j, "pack_voltage_mv")}};
        // The position is replaced as a whole, so old coordinates do not linger beside a newer
        // cell.
        if (j.value("layout", "") == "gnss")
            box.position = {{"latitude", j["latitude"]}, {"longitude", j["longitude"]}, {"text", field(j, "position")}};
        else
            box.position = {{"cell", field(j, "cell")}};
        // Added after either layout, so the position carries the record's own time, which may be
        // older than last_seen.
        box.position["utc"] = field(j, "utc");
    } else if (record == "battery_data") {
        // JSON object keys are text, so address 1 becomes "1". A repeated address replaces that
        // pack and leaves the others.
        const std::string address = text_of(field(j, "battery_address"));
        box.packs[address] = {{"soc", field(j, "soc")}, {"voltage_mv", field(j, "voltage_mv")}};
    } else if (record == "extra_data_response") {
        // A part that did not answer is null here, and its version becomes null as well.
        const json motor = field(j, "motor"), display = field(j, "display");
        box.firmware = {{"gd32", field(j, "gd32_version")},
                        {"ble", field(j, "ble_version")},
                        {"motor", motor.is_object() ? field(motor, "software_version") : json(nullptr)},
                        {"display", display.is_object() ? field(display, "software_version") : json(nullptr)},
                        {"box_model", field(j, "box_model")}};
    }
    return fresh;
}

std::vector<std::string> FleetTable::devices() const {
    std::vector<std::string> out;
    for (const auto& [device, _] : boxes_) out.push_back(device);
    return out;
}

json FleetTable::summary(const std::string& device, long long now) const {
    const auto it = boxes_.find(device);
    if (it == boxes_.end()) return nullptr;
    const Box& b = it->second;
    // Null only when neither source has reported. With packs alone, the assignment below turns the
    // null into an object holding just "packs".
    json battery = b.battery.is_null() && b.packs.is_null() ? json(nullptr) : b.battery;
    if (!b.packs.is_null()) battery["packs"] = b.packs;
    return {{"device", device},
            {"last_seen", iso_time(b.last_seen)},
            {"ago_s", now - b.last_seen},
            {"records", b.records},
            {"link", b.link},
            {"battery", battery},
            {"position", b.position},
            {"firmware", b.firmware}};
}

// An unknown device gives an empty string.
std::string FleetTable::line(const std::string& device, long long now) const {
    const json s = summary(device, now);
    if (s.is_null()) return {};
    std::string out = device + "  last seen " + s["last_seen"].get<std::string>() + " (" +
                      std::to_string(s["ago_s"].get<long long>()) + " s ago, " + std::to_string(s["records"].get<long long>()) +
                      " records)";
    const json& link = s["link"];
    out += "  link ";
    out += link.is_null() ? "-" : text_of(link["network"]) + " csq " + text_of(link["csq"]);
    const json& battery = s["battery"];
    out += "  battery ";
    if (battery.is_null()) {
        out += "-";
    } else {
        // Values are joined by slashes: 80, null and 75 print as "80%/-/75%".
        std::string soc;
        if (battery.contains("soc") && battery["soc"].is_array())
            for (const auto& v : battery["soc"]) soc += (soc.empty() ? "" : "/") + (v.is_null() ? "-" : text_of(v) + "%");
        out += soc.empty() ? "-" : soc;
        // A missing voltage is left out entirely, without a dash.
        if (battery.contains("pack_voltage_mv") && !battery["pack_voltage_mv"].is_null())
            out += " " + text_of(battery["pack_voltage_mv"]) + " mV";
    }
    // take writes either "text" or "cell" into each position, so "cell" exists whenever "text"
    // does not.
    const json& pos = s["position"];
    out += "  position ";
    if (pos.is_null()) out += "-";
    else if (pos.contains("text")) out += text_of(pos["text"]);
    else if (pos["cell"].is_object())
        out += "cell " + text_of(pos["cell"]["mcc"]) + "/" + text_of(pos["cell"]["mnc"]) + " id " +
               text_of(pos["cell"]["cell_id"]) + " tac " + text_of(pos["cell"]["tac"]);
    else out += "-";
    // box_model is left to summary; the line shows only the four versions.
    const json& fw = s["firmware"];
    out += "  firmware ";
    if (fw.is_null()) out += "-";
    else
        out += "gd32 " + text_of(fw["gd32"]) + " ble " + text_of(fw["ble"]) + " motor " + text_of(fw["motor"]) +
               " display " + text_of(fw["display"]);
    return out;
}

}  // namespace velora_cloud
