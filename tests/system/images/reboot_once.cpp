// Test image: the service plus a trigger. When <root>/reboot-once exists at load time it is removed
// and, about a second later, the service's own delayed reboot is started. <root>/reboot-always does
// the same on every start and stays.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/system_actions.h"
#include "support/nuvix_common.h"

namespace {

__attribute__((constructor)) void arm_reboot_once() {
    const char* root = getenv("VELORA_ROOT");
    if (!root) return;
    const std::string once = std::string(root) + "/reboot-once";
    const std::string always = std::string(root) + "/reboot-always";
    if (unlink(once.c_str()) != 0 && access(always.c_str(), F_OK) != 0) return;
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        reboot_system();
    }).detach();
}

}  // namespace
