// Test image: a shared object that is nothing but the service's entry point, small enough for the
// bike-bus block transfer. Loaded, it only says so and waits: it is never meant to run a box.
#include <unistd.h>

#include <cstdio>

extern "C" __attribute__((visibility("default"))) void call_iotmain(const char* path) {
    printf("entry-only image loaded from %s\n", path ? path : "?");
    fflush(stdout);
    for (;;) pause();
}
