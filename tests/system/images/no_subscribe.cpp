// Test image: the service as built, except that every subscribe call fails, so it runs, connects
// and never becomes reachable by the cloud, as an update with a broken session would.
#include <chrono>
#include <cstdio>
#include <thread>

#include "cloud/mqtt_handle.h"

namespace {

int refuse(const char*) { return -1; }

__attribute__((constructor)) void break_subscriptions() {
    printf("velora image: no-subscribe\n");
    fflush(stdout);
    // After every constructor of the image has run (the session's state among them), long before
    // the data call is up.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        set_mqtt_subscribe_gate(refuse);
    }).detach();
}

}  // namespace
