// The subsystems' calls into the layers above them, wired when the library loads so that every
// thread, and every test that starts one, finds them in place.
#include "bikebus/usart_lock_handle.h"
#include "cellular/lte_handle.h"
#include "cloud/rx820_handle.h"
#include "gnss/gps_handle.h"
#include "motion/sensor_handle.h"
#include "platform/system_actions.h"
#include "power/lpm_handle.h"
#include "support/nuvix_common.h"

namespace {

void wake_when_bike_on_or_moved() {
    if (get_BikeOnStatus() == 1 || get_ebike_move_status() == 1) {
        lowPower_ctl(0);
        set_ebike_move_status(0);
    }
}

void close_bike_link() { close_lock_uart_task(); }

void open_bike_link() {
    open_lock_uart_task();
    com_uart_read_thread_create();
}

bool install_upcalls() {
    system_exec_at.install(exec_at);
    gps_wake_check.install(wake_when_bike_on_or_moved);
    motion_low_power_ctl.install(lowPower_ctl);
    motion_low_power_status.install(get_lowPower_status);
    motion_event_report.install(post_iot_event_trigger_message);
    low_power_tell_bike.install(set_LowPowerStatus);
    low_power_close_bike_link.install(close_bike_link);
    low_power_open_bike_link.install(open_bike_link);
    return true;
}

}  // namespace

// Named by the link of every program built on the static library, so that this object is always in.
extern "C" const bool velora_upcalls_installed = install_upcalls();
