// Test image: a library that passes the loadability check and crashes at once in its entry point,
// as a broken update would. Built alone, without the service and its crash handler.
#include <cstdint>
#include <cstdio>

extern "C" __attribute__((visibility("default"))) void call_iotmain(const char* path) {
    printf("crash-entry image loaded from %s\n", path ? path : "?");
    fflush(stdout);
    volatile uintptr_t bad = 0x10;  // read at run time, so the compiler sees no constant to judge
    *reinterpret_cast<volatile int*>(bad) = 1;
}
