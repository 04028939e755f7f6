#include "cellular/nv_handle.h"

// Filled in with the NV check thread.
int check_default_nv() { return 0; }
