/*
 * Starts named threads and sets or reads the calling thread's name. The detached path packs name
 * and body into a heap record that passes to the new thread; the joinable path captures both in a
 * lambda. Either way the thread names itself first, then runs the body.
 */
#include "support/service_thread.h"

#include <sys/prctl.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

// Takes ownership of the record first, so it is freed once the body returns.
void* run(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    name_this_thread(start->name.c_str());
    start->body();
    return nullptr;
}

}  // namespace

void name_this_thread(const char* name) {
    // The system call refuses longer names instead of cutting them; the zeroed 16th byte
    // terminates a full copy.
    std::array<char, kThreadNameMax + 1> cut{};
    if (name) strncpy(cut.data(), name, kThreadNameMax);
    pthread_setname_np(pthread_self(), cut.data());
}

void this_thread_name(char* out, size_t size) {
    if (!out || size == 0) return;
    std::array<char, kThreadNameMax + 1> name{};
    // prctl is one system call, where pthread_getname_np may open a file: safe in a signal handler.
    if (prctl(PR_GET_NAME, name.data(), 0, 0, 0) != 0) name[0] = '\0';
    size_t n = strnlen(name.data(), kThreadNameMax);
    // A short buffer gets a cut name: size 8 keeps 7 characters.
    if (n >= size) n = size - 1;
    memcpy(out, name.data(), n);
    out[n] = '\0';
}

int start_detached_service_thread(const char* name, std::function<void()> body, size_t stack_size, pthread_t* tid) {
    auto start = std::make_unique<Start>(Start{name ? name : "", std::move(body)});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
    pthread_t id{};
    const int rc = pthread_create(&id, &attr, run, start.get());
    pthread_attr_destroy(&attr);
    // On failure run never starts, so start still frees the record.
    if (rc != 0) return rc;
    start.release();  // the thread owns it now
    if (tid) *tid = id;
    return 0;
}

std::thread start_joinable_service_thread(const char* name, std::function<void()> body) {
    return std::thread([name = std::string(name ? name : ""), body = std::move(body)] {
        name_this_thread(name.c_str());
        body();
    });
}
