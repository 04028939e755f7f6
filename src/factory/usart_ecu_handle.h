// The factory station's serial link.
#pragma once

#include "platform/platform.h"
#include "service/iot_common.h"

int write_data_to_ecu(const void* data, int len);
int opencpu_ECU_recv_register(frame_recv_cb_t cb);
void dev_ECU_recv_handler(const char* frame, int len);

VELORA_EXPORT int init_factory_usart();
