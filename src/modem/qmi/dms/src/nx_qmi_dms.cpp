#include "modem/qmi/dms/src/nx_qmi_dms.h"

#include "modem/nx_link_client.h"

namespace nx {
namespace {

constexpr int kDmsClientAttempts = 3;

// Never destroyed: a detached thread may still ask while the process ends.
ServiceClient& dms_client() {
    static auto* client = new ServiceClient("dms", kDmsClientAttempts);
    return *client;
}

}  // namespace

std::optional<DmsSerialNumbers> dms_get_serial_numbers() {
    auto fields = dms_client().request(link::req::kDmsSerial, {}, kSlowRequestTimeoutMs);
    if (!fields || fields->size() < 3) return std::nullopt;
    return DmsSerialNumbers{(*fields)[0], (*fields)[1], (*fields)[2]};
}

}  // namespace nx
