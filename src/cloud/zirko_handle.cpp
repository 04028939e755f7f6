#include "cloud/zirko_handle.h"

// Filled in with the cloud receive queue.
void dev_yun_recv_handler(const char*, const void*, int) {}
int init_zirko_handle() { return 1; }
