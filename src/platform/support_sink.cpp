// The support helpers' paths and clock are the platform's: the sandbox mapping and the service time.
#include "platform/platform.h"
#include "support/paths_clock.h"

namespace platform {

void install_support_sink() {
    paths_clock::install({
        .target_path = target_path,
        .now = clock::now,
        .wall = clock::wall,
        .local = clock::local,
    });
}

}  // namespace platform
