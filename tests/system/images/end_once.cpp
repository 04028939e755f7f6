// Test image: the service plus a trigger for the two ends of its own making that are not a reboot.
// When <root>/reload-once exists at load time it is removed and, about a second later, the service
// reloads itself (restarts the BLE chip, then ends with status 0 after its delay); <root>/poweroff-once
// likewise starts the repeated power-off.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/system_actions.h"
#include "support/nuvix_common.h"

namespace {

bool take_trigger(const char* root, const char* name) { return unlink((std::string(root) + "/" + name).c_str()) == 0; }

__attribute__((constructor)) void arm_end_once() {
    const char* root = getenv("VELORA_ROOT");
    if (!root) return;
    void (*end)() = nullptr;
    if (take_trigger(root, "reload-once"))
        end = reload_app;
    else if (take_trigger(root, "poweroff-once"))
        end = poweroff_system;
    if (!end) return;
    std::thread([end] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        end();
    }).detach();
}

}  // namespace
