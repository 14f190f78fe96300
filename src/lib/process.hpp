#pragma once
// Runs a child process from an argument vector, never through a shell.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace orvane::process {

enum class Stream { inherit, capture, null };

struct Options {
    Stream stdin_mode = Stream::null;  // captured input is not offered
    Stream stdout_mode = Stream::capture;
    Stream stderr_mode = Stream::capture;
    // Variables set or replaced in the child's environment (e.g. PATH).
    std::map<std::string, std::string> environment;
    // When set, the child runs in a process group of its own; once the
    // deadline passes the group gets SIGTERM, and SIGKILL `kill_grace` later,
    // and the run fails with "timed out after <N> seconds".
    std::optional<std::chrono::milliseconds> deadline;
    std::chrono::milliseconds kill_grace{2'000};
    // How much of each captured stream is kept: a child that prints without
    // end would otherwise hold memory without end. Past it the first and the
    // last halves are kept, with a line between them saying how many bytes
    // were left out.
    std::size_t max_output_bytes = 1024 * 1024;
    // When it can be stopped, the child runs in a group of its own too; once
    // stop is requested the group is ended as after a deadline, and the run
    // fails with "stopped before it finished" (at once when asked before the
    // child started).
    std::stop_token stop;
};

struct Outcome {
    std::optional<int> exit_code;  // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
    std::string stdout_text;  // raw bytes
    std::string stderr_text;
    bool success() const { return exit_code && *exit_code == 0; }
    // "exit status: 1" or "signal: 9 (SIGKILL)".
    std::string status_text() const;
};

// Starts argv[0] (searched on PATH when it has no slash) and waits for it.
// The run ends when the child exits: output still in its pipes is read, but
// a descendant that keeps them open is not waited for.
// Fails with the operating system's cause when it cannot be started, and
// with "argument contains a NUL byte" rather than cutting an argument short.
Result<Outcome> run(const std::vector<std::string>& argv, const Options& options = {});

// Starts a child and does not wait for it: its standard streams are
// /dev/null, it gets no other descriptor of ours, it leads a session of its
// own (so it outlives us and our terminal), and it is reaped in the
// background so it never lingers as a zombie.
Status spawn_detached(const std::vector<std::string>& argv, const Options& options = {});

// Why a run that was stopped failed.
constexpr std::string_view stopped_text = "stopped before it finished";

// "timed out after 60 seconds" ("0.5 seconds" for a deadline under a second).
std::string timed_out_text(std::chrono::milliseconds deadline);

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace orvane::process
