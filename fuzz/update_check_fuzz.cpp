// Any bytes as a file ordered for any target and model: the check a person runs before sending. A
// verdict is always given: accepted with no reason, or refused with one; never a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the target address, the second the model byte; the rest is the file.
    const auto subject = update_subject(data[0] % 10, data[1]);
    if (!subject) return 0;
    // A file in memory: nothing on the disk changes.
    const int fd = memfd_create("update_check_fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data + 2, size - 2) != static_cast<ssize_t>(size - 2)) {
        close(fd);
        return 0;
    }
    const UpdateFileCheck c = check_update_file(*subject, "/proc/self/fd/" + std::to_string(fd));
    close(fd);
    if (c.accepted != c.reason.empty()) abort();
    if (c.facts.empty()) abort();  // the part is always named
    return 0;
}
