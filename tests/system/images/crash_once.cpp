// Test image: the service plus a fault. When <root>/crash-once exists at load time it is removed
// and, about a second later, a thread writes through a bad pointer.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr uintptr_t kBadAddress = 0x10;

__attribute__((constructor)) void arm_crash_once() {
    const char* root = getenv("VELORA_ROOT");
    if (!root) return;
    const std::string trigger = std::string(root) + "/crash-once";
    if (unlink(trigger.c_str()) != 0) return;
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        volatile uintptr_t bad = kBadAddress;  // read at run time, so the compiler sees no constant to judge
        *reinterpret_cast<volatile int*>(bad) = 1;
    }).detach();
}

}  // namespace
