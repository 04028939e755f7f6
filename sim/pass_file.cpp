/*
 * Checks and reads one open descriptor, so the file tested is the file read, then keeps the text
 * before the first line break.
 */
#include "pass_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"

namespace sim {

std::optional<std::string> pass_from_text(std::string_view text) {
    // The read loop appends whole chunks and can end up to 255 bytes past the limit; this drops
    // the excess.
    text = text.substr(0, std::min(text.size(), kPassFileMax));
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

bool read_pass_file(const std::string& path, std::string& pass, std::string& error) {
    struct stat st{};
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read the password file " + path;
        return false;
    }
    // Any group or other bit is enough to refuse: 0640 & 077 leaves 040.
    if ((st.st_mode & 077) != 0) {
        error = path + " is readable by others (chmod 600 it)";
        return false;
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while (text.size() < kPassFileMax && (n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    const auto found = pass_from_text(text);
    if (!found) {
        error = path + " holds no password";
        return false;
    }
    pass = *found;
    return true;
}

}  // namespace sim
