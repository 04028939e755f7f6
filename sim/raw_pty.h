// The world's end of a serial line: one pseudo-terminal pair, opened the same way for the
// simulator's devices and for the tests' scripted peers, and linked in as the box's device node.
// Plain POSIX, no state of its own, so the test support can build it beside the simulator.
#pragma once

#include <optional>
#include <string>

#include "unique_fd.h"

namespace sim {

struct RawPty {
    UniqueFd master;
    // Keep it open while the line lives: the master then never sees a hang-up when the box closes
    // and reopens its port.
    UniqueFd slave;
    std::string slave_path;  // "/dev/pts/N"
    // What the box's device node links to: the slave as this process holds it. When the process
    // is gone the link leads nowhere, instead of to the next program given the same pts number.
    std::string link_target;  // "/proc/<pid>/fd/<slave>"
};

// A pty pair, both ends close-on-exec (no child the box or a test starts holds the line) and raw (no
// echo, no CR/NL translation, no signal or flow-control bytes) before anyone else can open it.
// nullopt with errno set on failure.
std::optional<RawPty> open_raw_pty();

// Links `link_path` to `target`, replacing a link or file already there and creating the folders
// above it. False with the reason in `error`.
bool link_device(const std::string& target, const std::string& link_path, std::string& error);

// Removes `link_path` while it still points at `target`; a later owner's link stays.
void unlink_device(const std::string& target, const std::string& link_path);

}  // namespace sim
