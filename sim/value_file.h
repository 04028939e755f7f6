// A small file that the service polls and the simulator replaces whole many times a device second
// (a sensor's value, the uptime). A reader sees the old text or the new one, never a mix, and a
// reader that keeps the old file open finds it unlinked, as after a rename over it.
//
// Renaming a fresh file over the old one does all that, but on ext4 each such rename forces the new
// file's data to disk (the replace-by-rename heuristic): milliseconds a write, which a fleet of
// simulators on one machine cannot afford. So the fresh file is swapped with the value in one atomic
// exchange of names, which ext4 does not take for a replacement, and the old file, now under the
// fresh one's name, is unlinked. Unchanged text is not written at all. Where the file system cannot
// exchange names, the fresh file is renamed over the value.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "support/unique_fd.h"

namespace sim {

class ValueFile {
public:
    explicit ValueFile(std::string path) : path_(std::move(path)) {}

    // The file holds `text` afterwards; false when it could not be written.
    bool write(std::string_view text) {
        if (written_ && text == last_) return true;
        if (!put(text)) return false;
        bool swapped = false;
        if (exchange_) {
            swapped = renameat2(AT_FDCWD, fresh_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0;
            if (!swapped && errno != ENOENT) exchange_ = false;  // a file system without the exchange
        }
        if (swapped) unlink(fresh_.c_str());
        else if (rename(fresh_.c_str(), path_.c_str()) != 0) return false;
        last_.assign(text);
        written_ = true;
        return true;
    }

    const std::string& path() const { return path_; }

private:
    bool put(std::string_view text) const {
        UniqueFd fd(open(fresh_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        return fd.get() >= 0 && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    std::string path_;
    std::string fresh_ = path_ + ".new";
    bool exchange_ = true;
    bool written_ = false;
    std::string last_;
};

}  // namespace sim
