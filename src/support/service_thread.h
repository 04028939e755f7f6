// The one way the service starts a thread: every thread carries a name (at most 15 characters, the
// kernel's limit) so that top -H, gdb and the crash log tell which one it was.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <thread>

inline constexpr size_t kThreadNameMax = 15;

// Names the calling thread; a longer name is cut to kThreadNameMax characters.
void name_this_thread(const char* name);
// The calling thread's name into `out` (at least kThreadNameMax + 1 bytes); async-signal-safe.
void this_thread_name(char* out, size_t size);

// Starts `body` on a detached thread named `name`; `stack_size` 0 keeps the default stack. 0 when the
// thread runs (its id in `tid` if given), else the error number pthread_create gave.
int start_detached_service_thread(const char* name, std::function<void()> body, size_t stack_size = 0,
                                  pthread_t* tid = nullptr);

// A joinable thread named `name`, for the owner that waits for its thread to end.
std::thread start_joinable_service_thread(const char* name, std::function<void()> body);
