/*
 * Passes the pause, in whole seconds, to the platform clock.
 */
#include "update/dfu/delay_connect.h"

#include "platform/platform.h"

void delay_connect(unsigned seconds) { platform::clock::sleep_s(seconds); }
