// The modem layer's own log. It goes only to a callback; with none installed (as the service runs)
// the layer prints nothing of its own.
#pragma once

enum nx_log_level : int { NX_LOG_ERROR = 0, NX_LOG_INFO = 1, NX_LOG_DEBUG = 2 };

using nx_log_callback_t = void (*)(int level, const char* text);

void nx_log_set_callback(nx_log_callback_t callback);  // nullptr: silent again
void nx_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
