/*
 * Answers the IMEI query from the modem's serial numbers. The mutex is held across the modem call,
 * so concurrent callers wait, and after one complete reply the modem is no longer asked.
 */
#include "modem/dev/nx_dev.h"

#include <mutex>
#include <optional>

#include "modem/nx_text.h"
#include "modem/qmi/dms/src/nx_qmi_dms.h"

namespace {

struct Dev {
    std::mutex mutex;
    std::optional<nx::DmsSerialNumbers> cached;  // kept only once all three numbers are known
};
Dev dev;

}  // namespace

int NX_DEV_GetImei(char* out, int size) {
    if (!out) return -1;
    std::lock_guard lock(dev.mutex);
    if (!dev.cached) {
        std::optional<nx::DmsSerialNumbers> serials = nx::dms_get_serial_numbers();
        if (!serials) return -1;
        // An incomplete reply still serves this call.
        if (!serials->imei.empty() && !serials->meid.empty() && !serials->esn.empty()) dev.cached = serials;
        nx::copy_text(out, size, serials->imei);
        return 0;
    }
    nx::copy_text(out, size, dev.cached->imei);
    return 0;
}
