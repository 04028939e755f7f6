#include "gnss/rx820_gps.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "modem/nx_link_client.h"

namespace {

namespace link = nx::link;

constexpr int kLocClientAttempts = 1;  // the location library opens its client once

// Allocated when navigation starts, freed when it stops: after that no indication has a slot to
// land in.
struct LocClient {
    nmea::SentenceSlots slots;
};

struct Location {
    std::mutex nmea_mutex;  // the client record and its slots
    std::unique_ptr<LocClient> client;
    nmea::GsvCollector gsv;  // written under nmea_mutex; handed to the parser by its finish flag
};
// Never destroyed: the indication thread may still deliver while the process ends.
Location& loc = *new Location;

void on_indication(const link::Message& m) {
    if (m.name == link::ind::kLocNmea && !m.fields.empty()) rx820_loc_nmea_ind(m.fields.front());
}

nx::ServiceClient& loc_service() {
    // Lives for the process: indication threads may still hold on to it.
    static auto* client = new nx::ServiceClient("loc", kLocClientAttempts, link::ind::kLocNmea, on_indication);
    return *client;
}

std::vector<std::string> session_fields(LocMsg msg) {
    return {std::to_string(static_cast<unsigned>(msg)), std::to_string(kLocSessionId)};
}

}  // namespace

int rx820_loc_start_navigation() {
    std::lock_guard lock(loc.nmea_mutex);
    if (loc.client) {
        printf("%d/%s gps has been started.\n", __LINE__, __func__);
        return -1;
    }
    auto client = std::make_unique<LocClient>();
    // The first request opens the client (and asks for the NMEA indications).
    if (!loc_service().request(link::req::kLocStart, session_fields(LocMsg::StartReq))) {
        printf("%d/%s locClientOpen or start request failed\n", __LINE__, __func__);
        return -1;
    }
    loc.client = std::move(client);
    return 0;
}

int rx820_loc_stop_navigation() {
    {
        std::lock_guard lock(loc.nmea_mutex);
        if (!loc.client) {
            printf("%d/%s gps not start.\n", __LINE__, __func__);
            return -1;
        }
    }
    if (!loc_service().request(link::req::kLocStop, session_fields(LocMsg::StopReq)))
        printf("%d/%s stop request failed\n", __LINE__, __func__);
    std::lock_guard lock(loc.nmea_mutex);
    loc.client.reset();
    return 0;
}

bool rx820_loc_navigating() {
    std::lock_guard lock(loc.nmea_mutex);
    return loc.client != nullptr;
}

int rx820_loc_get_nmea_info(char* buffer) {
    if (!buffer) return -1;
    std::lock_guard lock(loc.nmea_mutex);
    if (!loc.client) return -1;
    std::span<char, kNmeaInfoSize> out(buffer, kNmeaInfoSize);
    std::fill(out.begin(), out.end(), '\0');
    loc.client->slots.copy_to(out);
    return 0;
}

void rx820_loc_nmea_ind(std::string_view sentence) {
    std::lock_guard lock(loc.nmea_mutex);
    if (!loc.client) return;
    nmea::Slot slot{};
    if (!loc.client->slots.store(sentence, &slot)) return;
    if (slot != nmea::Slot::GSV) return;
    std::optional<nmea::Checksum> refused;
    loc.gsv.rx820_get_all_gpgsv_data(sentence, &refused);
    if (refused) print_crc_mismatch(*refused);
}

int rx820_get_all_gpgsv_data(std::string_view sentence) {
    std::lock_guard lock(loc.nmea_mutex);
    std::optional<nmea::Checksum> refused;
    const int r = loc.gsv.rx820_get_all_gpgsv_data(sentence, &refused);
    if (refused) print_crc_mismatch(*refused);
    return r;
}

void print_crc_mismatch(const nmea::Checksum& sums) {
    printf("%d:%s .. crc:%02x/%02x\n", __LINE__, "check_data_invalid", sums.computed, sums.received);
}

nmea::GsvCollector& rx820_gsv_collector() { return loc.gsv; }
