#include "factory/usart_ecu_handle.h"

// Filled in with the factory link.
int write_data_to_ecu(const void*, int) { return 0; }
int opencpu_ECU_recv_register(frame_recv_cb_t) { return 0; }
void dev_ECU_recv_handler(const char*, int) {}
int init_factory_usart() { return 0; }
