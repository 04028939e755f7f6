// Test image: the service as built, plus a line at load time naming this build, so a test sees the
// box come back on this library after an upgrade.
#include <cstdio>

namespace {

__attribute__((constructor)) void announce() {
    printf("velora image: ota-next\n");
    fflush(stdout);
}

}  // namespace
