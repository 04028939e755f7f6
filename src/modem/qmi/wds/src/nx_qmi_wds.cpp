/*
 * Maps each profile operation to one synchronous request on a shared client, with numbers sent as
 * decimal text. A query yields a typed profile or nullopt, while changes report only whether the
 * modem accepted them.
 */
#include "modem/qmi/wds/src/nx_qmi_wds.h"

#include "modem/nx_link_client.h"

namespace nx {
namespace {

constexpr int kWdsClientAttempts = 2;

ServiceClient& wds_client() {
    static auto* client = new ServiceClient("wds", kWdsClientAttempts);
    return *client;
}

}  // namespace

std::optional<WdsProfile> wds_query_profile(int profile) {
    auto fields = wds_client().request(link::req::kWdsQuery, {std::to_string(profile)});
    // The size is checked before any field is indexed; an unreadable PDP context then fails the
    // whole query.
    if (!fields || fields->size() < 5) return std::nullopt;
    auto pdp = link::to_number((*fields)[0]);
    if (!pdp) return std::nullopt;
    return WdsProfile{static_cast<int>(*pdp), (*fields)[1], (*fields)[2], (*fields)[3], (*fields)[4]};
}

bool wds_create_profile(int profile, int pdp_context) {
    return wds_client().request(link::req::kWdsCreate, {std::to_string(profile), std::to_string(pdp_context)}).has_value();
}

bool wds_delete_profile(int profile) {
    return wds_client().request(link::req::kWdsDelete, {std::to_string(profile)}).has_value();
}

bool wds_modify_profile(int profile, const std::string& apn, bool with_account, const std::string& user,
                        const std::string& password) {
    // Two fields without an account, four with one, so an omitted account differs from an empty
    // user name and password.
    std::vector<std::string> fields{std::to_string(profile), apn};
    if (with_account) {
        fields.push_back(user);
        fields.push_back(password);
    }
    return wds_client().request(link::req::kWdsModify, std::move(fields)).has_value();
}

}  // namespace nx
