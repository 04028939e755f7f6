// Factory test commands.
#pragma once

int factory_test_init();
