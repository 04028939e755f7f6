// Low power, sleep and wake.
#pragma once

#include "platform/platform.h"

int init_lte_gpio();
int init_lna_gpio();
int init_can_gpio();

VELORA_EXPORT int init_lpm();
VELORA_EXPORT int mcu_force_disable_sleeping();
VELORA_EXPORT int get_lpm_status();
