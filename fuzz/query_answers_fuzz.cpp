// The cloud side's reading of extra-data and battery answers: any bytes, as a broker may deliver
// them, through the record and field decoders velora-cloud uses.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cloud/zirko_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    extra_response_t extra;
    if (unpack_extra_response(in, extra)) {
        const component_fields_t c = unpack_component_fields(extra);
        if (c.motor_model && c.motor_model->size() > kMcModel.size) __builtin_trap();
        (void)unpack_iccid(extra.iccid);
    }
    battery_response_t battery;
    if (unpack_battery_response(in, battery)) {
        const battery_fields_t b = unpack_battery_fields(std::span<const uint8_t, kBatteryResponseSize>(battery.info));
        if (b.serial_number && b.serial_number->size() > battery_field(BatteryField::SERIAL_NUMBER).size) __builtin_trap();
    }
    return 0;
}
