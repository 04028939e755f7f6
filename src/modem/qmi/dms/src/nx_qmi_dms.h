// Device management service: the modem's serial numbers.
#pragma once

#include <optional>
#include <string>

namespace nx {

struct DmsSerialNumbers {
    std::string imei;
    std::string meid;
    std::string esn;
};

// Serial-number request (message 0x25).
std::optional<DmsSerialNumbers> dms_get_serial_numbers();

}  // namespace nx
