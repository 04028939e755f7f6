// The simulator's descriptors are owned as the service's are.
#pragma once

#include "support/unique_fd.h"

namespace sim {
using ::UniqueFd;
}  // namespace sim
