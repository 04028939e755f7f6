// velora-cloud fleet: one line per box seen on the broker, for an operator, from the records the
// boxes send: when each was last heard, its link (tidy records), its batteries (tidy and battery
// records), its position (a GNSS fix or the serving cell, tidy records) and its firmware versions
// (extra-data answers).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora_cloud {

class FleetTable {
public:
    // One message as decode_message gives it, arrived when this machine's clock read `host_utc`;
    // true when it is the first record of a box not seen before. Requests (the cloud's own
    // messages) and undecodable payloads are not the box's word and are left out.
    bool take(const nlohmann::ordered_json& decoded, long long host_utc);

    std::vector<std::string> devices() const;  // in IMEI order
    // The box's summary as one JSON object: device, last_seen (and ago_s at `now`), records, link,
    // battery, position, firmware; a part no record told yet is null.
    nlohmann::ordered_json summary(const std::string& device, long long now) const;
    // The same as one line of text.
    std::string line(const std::string& device, long long now) const;

private:
    struct Box {
        long long last_seen = 0;
        long long records = 0;
        nlohmann::ordered_json link;      // null until a tidy record
        nlohmann::ordered_json battery;   // soc and pack voltage of the last tidy record
        nlohmann::ordered_json packs;     // battery_data by pack address
        nlohmann::ordered_json position;  // the last tidy record's fix or cell
        nlohmann::ordered_json firmware;  // null until an extra-data answer
    };
    std::map<std::string, Box> boxes_;
};

}  // namespace velora_cloud
