// The broker password of `velora-sim run --pass-file`: the first line of a regular file that only its
// owner may read, so the password never shows on a command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

// The longest file read; a password is far shorter.
inline constexpr size_t kPassFileMax = 4096;

// The password in a file's text: its first line (up to "\r" or "\n"); nothing when that is empty.
std::optional<std::string> pass_from_text(std::string_view text);

// Reads the password from `path` (no symlink, a regular file of mode 0600 or 0400). False with
// `error` set to a sentence naming the file when it cannot be used.
bool read_pass_file(const std::string& path, std::string& pass, std::string& error);

}  // namespace sim
