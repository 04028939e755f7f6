// A small file that the service polls and the simulator replaces whole many times a device second
// (a sensor's value, the uptime). A reader sees the old text or the new one, never a mix.
//
// Renaming a fresh file over the old one would do, but on ext4 each such rename forces the new file's
// data to disk (the replace-by-rename heuristic): milliseconds a write, which a fleet of simulators
// on one machine cannot afford. Instead the new text goes into one of two spare files kept beside the
// value, which is then swapped with the value in one atomic exchange of names: no file is made or
// freed, nothing goes to disk. The spare written is the one the value left two replacements ago, so a
// reader that opened the value just before a swap still has a replacement's time to read it.
// Unchanged text is not written at all. Where the file system cannot exchange names, a fresh file
// is renamed over the value as before.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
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
        const std::string& spare = spares_[turn_];
        turn_ ^= 1U;
        if (!put(spare, text, exchange_)) return false;
        bool swapped = false;
        if (exchange_) {
            swapped = renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0;
            if (!swapped && errno != ENOENT) exchange_ = false;  // a file system without the exchange
        }
        if (!swapped && rename(spare.c_str(), path_.c_str()) != 0) return false;
        last_.assign(text);
        written_ = true;
        return true;
    }

    const std::string& path() const { return path_; }

private:
    // In place when the spare is kept (truncating to nothing first would also force it to disk).
    static bool put(const std::string& file, std::string_view text, bool in_place) {
        UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (in_place ? 0 : O_TRUNC), 0644));
        if (fd.get() < 0) return false;
        if (pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
        return ftruncate(fd.get(), static_cast<off_t>(text.size())) == 0;
    }

    std::string path_;
    std::array<std::string, 2> spares_{path_ + ".new0", path_ + ".new1"};
    unsigned turn_ = 0;
    bool exchange_ = true;
    bool written_ = false;
    std::string last_;
};

}  // namespace sim
