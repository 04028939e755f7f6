#include "update/rx820_uart_dfu.h"

#include "ble/usart_mcu_handle.h"
#include "support/nuvix_common.h"
#include "update/dfu/delay_connect.h"
#include "update/dfu/dfu.h"
#include "update/dfu/logging.h"
#include "update/dfu/uart_slip.h"
#include "update/dfu_uart.h"

int uart_mcu_update(const char* port_name, const char* package) {
    dfu_clear_error();
    // The transfer goes on either way: a chip already in its bootloader does not answer the switch.
    if (switch_mcu_to_boot()) mlog(LOG_ERROR, "%d/%s  success.\n", __LINE__, __func__);

    int err = uart_slip_open(port_name);
    if (err != 0) {
        mlog(LOG_ERROR, " uart_slip_open err_code:%d \r\n", err);
    } else {
        err = dfu_send_package(package);
        mlog(LOG_ERROR, " dfu_send_package___ err_code:%d \r\n", err);
    }
    uart_slip_close();
    delay_connect(kDfuReopenPauseS);
    OpenMCUCom();  // the BLE link takes its line back, successful or not
    mlog(LOG_ERROR, "%d/%s ___ err_code:%d _____\r\n", __LINE__, __func__, err);
    return err;
}

