// Test helpers: a fresh sandbox per test, file helpers, and running code in a child process.
#pragma once

#include <functional>
#include <string>

namespace velora_test {

// A temporary sandbox root with the box's usual folders, exported as VELORA_ROOT for the
// service code of this process. Removed again when the test ends.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& box_path) const;  // "/iot/conf/x" -> "<root>/iot/conf/x"
    void write(const std::string& box_path, const std::string& content) const;
    std::string read(const std::string& box_path) const;
    bool exists(const std::string& box_path) const;

private:
    std::string root_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Runs fn in a forked child with stdout and stderr captured; returns the wait status.
struct ChildResult {
    int status = 0;       // raw wait status
    std::string output;   // stdout and stderr together
};
ChildResult run_in_child(const std::function<void()>& fn, int timeout_s = 30);

// Path of a file in the read-only shared test data: under $VELORA_SHARED_DATA when set, else under
// shared/data beside the project (or beside the folder that holds it, for a worktree).
std::string shared_data(const std::string& relative);
// What a test that needs the shared data fails with when `relative` is not there: a clone without
// the data reports failures, never a quiet success.
std::string shared_data_missing(const std::string& relative);

}  // namespace velora_test
