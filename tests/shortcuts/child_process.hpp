#pragma once
// A child process with its standard input and output on pipes, read line by
// line with a deadline. Shared by the shortcut and media tests.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvane::testing {

// Variables to set, or (nullopt) to remove, in the child's environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write_line(const std::string& line);
    void close_stdin();
    // The next line without its line break; nullopt at end of output or when
    // nothing complete arrives within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Every remaining line until the child closes its output.
    std::vector<std::string> read_remaining_lines(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Exit status, or 128 + signal.
    int wait();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffer_;
    bool waited_ = false;
    int status_ = 0;
};

}  // namespace orvane::testing
