// The SDK facade: driver start-up and uniform access to GNSS, sensor, BLE and version data.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "power/rx820_handle.h"
#include "service/iot_common.h"
#include "support/device_api.h"

int init_iot();
int free_iot();
int init_iotsdk();
VELORA_EXPORT int init_cb(const iot_cb* cbs);
