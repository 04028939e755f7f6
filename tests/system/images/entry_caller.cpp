// Test image: a shared object that calls the service's entry point without defining it (an
// undefined reference in its dynamic symbols). The launcher could not run it.
extern "C" void call_iotmain(const char* path);

extern "C" __attribute__((visibility("default"))) void start_service(const char* path) { call_iotmain(path); }
