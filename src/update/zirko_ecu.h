// Motor-controller firmware update.
#pragma once

int init_zirko_ecu();
