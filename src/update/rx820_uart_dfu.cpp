#include "update/rx820_uart_dfu.h"

#include <array>
#include <cstdio>

#include "bikebus/usart_lock_handle.h"
#include "ble/usart_mcu_handle.h"
#include "platform/platform.h"
#include "serial/bus_frame.h"
#include "serial/message_ids.h"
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

// ---- local update started from the bike bus --------------------------------------------------------

namespace {
constexpr const char* kBlePackage = "/iot/conf/ble_dfu_package.zip";
constexpr const char* kBlePort = "ttyHSL2";
}  // namespace

void handle_usb_update_ble_task() {
    // The BLE job of the OTA front on the package already stored on the box.
    const int err = uart_mcu_update(kBlePort, kBlePackage);
    if (err != 0)
        mlog(LOG_ERROR, "## ota_ble failed \r");
    else
        mlog(LOG_ERROR, "## ota_ble success \r");
    const uint8_t result = err == 0 ? 1 : 0;
    remove(platform::target_path(kBlePackage).c_str());

    const std::array<uint8_t, 1> data = {result};
    std::array<uint8_t, kFrameOverhead + data.size()> frame{};
    const size_t n = build_bus_frame(static_cast<uint8_t>(NodeAddress::UPDATER), static_cast<uint8_t>(NodeAddress::BOX),
                                     wire(MsgId::UPDATE), data, frame);
    write_data_to_GD(frame.data(), static_cast<int>(n));
}
