// Wireless data service: the modem's data profiles.
#pragma once

#include <optional>
#include <string>

namespace nx {

struct WdsProfile {
    int pdp_context = 0;
    std::string pdp_type;
    std::string apn;
    std::string user;
    std::string password;
};

std::optional<WdsProfile> wds_query_profile(int profile);    // message 0x2B
bool wds_create_profile(int profile, int pdp_context);       // message 0x27
bool wds_delete_profile(int profile);                        // message 0x29
// Message 0x28: the APN, and user name and password only when `with_account`.
bool wds_modify_profile(int profile, const std::string& apn, bool with_account, const std::string& user,
                        const std::string& password);

}  // namespace nx
