// Test image: the service plus a fault. When <root>/crash-once exists at load time it is removed
// and, about a second later, a thread writes through a bad pointer. <root>/use-after-free-once
// likewise makes a thread read a freed block: a fault only a sanitizer build notices and reports.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr uintptr_t kBadAddress = 0x10;

bool take_trigger(const char* root, const char* name) { return unlink((std::string(root) + "/" + name).c_str()) == 0; }

void write_through_bad_pointer() {
    volatile uintptr_t bad = kBadAddress;  // read at run time, so the compiler sees no constant to judge
    *reinterpret_cast<volatile int*>(bad) = 1;
}

void read_freed_block() {
    int* block = new int[4]{1, 2, 3, 4};
    int* volatile dangling = block;  // the compiler sees no use after the delete to judge
    delete[] block;
    volatile int sink = dangling[1];
    (void)sink;
}

__attribute__((constructor)) void arm_crash_once() {
    const char* root = getenv("VELORA_ROOT");
    if (!root) return;
    void (*fault)() = nullptr;
    if (take_trigger(root, "crash-once"))
        fault = write_through_bad_pointer;
    else if (take_trigger(root, "use-after-free-once"))
        fault = read_freed_block;
    if (!fault) return;
    std::thread([fault] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        fault();
    }).detach();
}

}  // namespace
