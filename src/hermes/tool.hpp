#pragma once
// Finding and running the agent's command-line tool `hermes`: the search
// directories (PATH first, then the usual install places), the child's PATH
// made of the same directories, and the runner's reading of the tool's text.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/process.hpp"
#include "lib/result.hpp"

namespace orvane::hermes::client {

constexpr std::string_view hermes_not_found_text =
    "Hermes CLI was not found. Install Hermes or add it to ~/.local/bin, /home/linuxbrew/.linuxbrew/bin, or "
    "/usr/local/bin, then restart Hey Orvane.";

// How long one run of the tool may take; a browser sign-in gets longer.
struct ToolDeadlines {
    std::chrono::milliseconds command{std::chrono::seconds(60)};
    std::chrono::milliseconds sign_in{std::chrono::minutes(10)};
};

// Paths compare by their components: repeated and trailing "/" and inner
// "." components make no difference; "" (the current directory) and "."
// stay apart, as do relative and absolute paths.
bool same_path(std::string_view a, std::string_view b);
void push_unique_path(std::vector<std::string>& list, std::string path);

// From the given PATH and HOME (raw bytes, none when unset).
std::vector<std::string> hermes_search_dirs(const std::optional<std::string>& path_variable,
                                            const std::optional<std::string>& home_variable);
// From this process's environment.
std::vector<std::string> hermes_search_dirs();

// The directory joined with "hermes"; the empty directory gives "./hermes",
// so the path that was found is the one run (a bare name would be searched
// for again).
std::string tool_path_in(std::string_view directory);

// The child's PATH: the directories joined with ":", leaving out only those
// that cannot be part of such a list (holding ":" or not UTF-8).
std::string child_path_variable(const std::vector<std::string>& directories);

std::optional<std::string> resolve_hermes_executable();

struct HermesCommand {
    std::vector<std::string> argv;  // the tool's path, then the arguments
    process::Options options;
};

// The tool's command without arguments, or the not-found text.
Result<HermesCommand> hermes_command();

// Runs the tool with an empty standard input and both streams captured; a
// stop ends it as a deadline would. Fails with the runner's cause alone (not
// found: the not-found text).
Result<process::Outcome> run_hermes_tool(const std::vector<std::string>& arguments, std::chrono::milliseconds deadline,
                                         std::stop_token stop = {});

// The tool's text: the trimmed standard output, else the trimmed standard error.
std::string tool_text(const process::Outcome& outcome);

// Runs the tool to completion: its text on exit code 0; otherwise its text,
// or "Hermes command failed." when it said nothing. Cannot start (or ran past
// the deadline, or was stopped): "failed to run Hermes: <cause>".
Result<std::string> run_hermes_command(const std::vector<std::string>& arguments,
                                       std::chrono::milliseconds deadline = ToolDeadlines{}.command,
                                       std::stop_token stop = {});

}  // namespace orvane::hermes::client
