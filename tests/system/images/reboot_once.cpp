// Test image: the service plus a trigger. When <root>/reboot-once exists at load time it is removed
// and, about a second later, the service's own delayed reboot is started.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/nuvix_common.h"

namespace {

__attribute__((constructor)) void arm_reboot_once() {
    const char* root = getenv("VELORA_ROOT");
    if (!root) return;
    const std::string trigger = std::string(root) + "/reboot-once";
    if (unlink(trigger.c_str()) != 0) return;
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        reboot_system();
    }).detach();
}

}  // namespace
