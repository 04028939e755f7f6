// Test image: a library whose entry point hangs before the service would start anything (no
// watch, no session), as an update stuck in its start-up would.
#include <unistd.h>

#include <cstdio>

extern "C" __attribute__((visibility("default"))) void call_iotmain(const char* path) {
    printf("hang-entry image loaded from %s\n", path ? path : "?");
    fflush(stdout);
    for (;;) pause();
}
