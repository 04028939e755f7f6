/*
 * Gives a test its own folder tree under the system's temporary folder, with helpers that map the
 * box's paths into it and read or write whole files. It also runs a function in a forked child,
 * collecting its output through a pipe, and finds the shared test data folder. The root is passed
 * on through the environment, which belongs to the whole process.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace velora_test {

Sandbox::Sandbox() {
    // mkdtemp writes the final name over the X's in place, so it needs this mutable string, which
    // then holds the root.
    std::string tmpl = (fs::temp_directory_path() / "velora-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* dir : {"iot/conf", "iot/lib", "iot/log", "proc", "sys", "dev", "etc", "media/ram", "tmp", "sim/bin"})
        fs::create_directories(fs::path(root_) / dir);
    // Replaces an earlier value: with two sandboxes alive, the one made last is the one
    // VELORA_ROOT names.
    setenv("VELORA_ROOT", root_.c_str(), 1);
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // The error code form does not throw on a file system error, as a destructor must not.
    fs::remove_all(root_, ec);
}

std::string Sandbox::path(const std::string& box_path) const {
    return box_path.starts_with('/') ? root_ + box_path : root_ + "/" + box_path;
}

void Sandbox::write(const std::string& box_path, const std::string& content) const {
    fs::create_directories(fs::path(path(box_path)).parent_path());
    write_file(path(box_path), content);
}

std::string Sandbox::read(const std::string& box_path) const { return read_file(path(box_path)); }

bool Sandbox::exists(const std::string& box_path) const { return fs::exists(path(box_path)); }

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

ChildResult run_in_child(const std::function<void()>& fn, int timeout_s) {
    int pipefd[2];
    if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    // Output still buffered at the fork would be copied into the child and turn up in the captured
    // text.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        dup2(pipefd[1], STDERR_FILENO);
        close(pipefd[0]);
        close(pipefd[1]);
        // SIGALRM ends a child that runs too long, unless fn handles it; the wait status then
        // shows the signal.
        alarm(timeout_s);
        fn();
        fflush(nullptr);
        // Skips the exit handlers and static destructors, which belong to the parent.
        _exit(0);
    }
    // While the parent held its own write end open, the read loop would not see the end of the
    // output.
    close(pipefd[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    // Waits only after reading to the end; a child that fills the pipe would otherwise block while
    // the parent waits for it.
    waitpid(pid, &r.status, 0);
    return r;
}

namespace {

std::string shared_data_dir() {
    if (const char* dir = getenv("VELORA_SHARED_DATA"); dir && *dir) return dir;
    const std::string beside = std::string(VELORA_SOURCE_DIR) + "/../shared/data";
    for (const std::string& dir : {beside, std::string(VELORA_SOURCE_DIR) + "/../../shared/data"})
        if (std::filesystem::is_directory(dir)) return dir;
    // With neither folder there, the first candidate is returned, so that the failure message can
    // name a path.
    return beside;
}

}  // namespace

std::string shared_data(const std::string& relative) { return shared_data_dir() + "/" + relative; }

std::string shared_data_missing(const std::string& relative) {
    return "shared test data missing: " + shared_data(relative) +
           " (the read-only folder shared/data beside the project; VELORA_SHARED_DATA=DIR names another)";
}

}  // namespace velora_test
