// Cloud receive queue and dispatcher.
#pragma once

void dev_yun_recv_handler(const char* topic, const void* payload, int len);
int init_zirko_handle();
