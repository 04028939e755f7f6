// The device-function registry: the one table through which the service reaches the MQTT client,
// the three serial links and the inertial sensor without naming their implementations.
#pragma once

#include "config/iot_config.h"
#include "support/device_api.h"
