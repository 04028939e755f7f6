#include "support/communication_mode.h"

#include <atomic>
#include <mutex>

namespace {

struct Mode {
    std::mutex write_mutex;
    std::atomic<CommunicationMode> flag{CommunicationMode::NORMAL};
};
// Never destroyed: detached threads read it until the process ends.
Mode& mode = *new Mode;

}  // namespace

CommunicationMode get_communication_mode() { return mode.flag.load(); }

void set_communication_mode(CommunicationMode next) {
    std::lock_guard guard(mode.write_mutex);
    mode.flag.store(next);
}
