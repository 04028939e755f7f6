#include "factory/factory_test.h"

#include <cstdio>

// The factory line itself is started only by the launcher; start-up only marks the spot.
int factory_test_init() {
    printf("%d/%s **************** factory test init ****************\n", 70, "factory_test_init");
    return 1;
}
