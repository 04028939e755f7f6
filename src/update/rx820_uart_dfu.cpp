#include "update/rx820_uart_dfu.h"

#include "ble/usart_mcu_handle.h"
#include "support/nuvix_common.h"
#include "update/dfu/delay_connect.h"
#include "update/dfu/dfu.h"
#include "update/dfu/dfu_serial.h"
#include "update/dfu/logging.h"
#include "update/dfu/uart_slip.h"
#include "update/dfu_uart.h"

int uart_mcu_update(const char* port_name, const char* package) {
    dfu_clear_error();
    // A package that does not hold together never reaches the chip: it stays in its application, and
    // the BLE link (the power key line among it) goes on as before.
    DfuPackageCheck check;
    if (int err = dfu_check_package(package, check); err != kDfuOk) {
        mlog(LOG_ERROR, "%d/%s package refused, the chip is left alone: %s\r\n", __LINE__, __func__,
             dfu_last_error().c_str());
        return err;
    }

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
    // Sent is not done: only the new application answering with its version is.
    if (err == kDfuOk && !check_mcu_app_version(check.has_application ? &check.app_version : nullptr)) {
        if (check.has_application)
            dfu_error("The chip does not run the new application (version %u)!", check.app_version);
        else
            dfu_error("The chip does not run its application!");
        err = kDfuFailed;
    }
    OpenMCUCom();  // the BLE link takes its line back, successful or not
    mlog(LOG_ERROR, "%d/%s ___ err_code:%d _____\r\n", __LINE__, __func__, err);
    return err;
}
