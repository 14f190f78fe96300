/*
 * Searches a list of directories for the `hermes` executable, runs it with captured output and
 * turns the outcome into text or a failure. The directory list is built from the environment with
 * duplicates removed, and it serves twice: its order decides which copy of the tool is found, and
 * it becomes the PATH of the child. No state is kept between calls, so each run reads the
 * environment and looks for the tool again. A missing tool keeps its own failure kind all the way
 * up, apart from other failures.
 */
#include "hermes/tool.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include "lib/text.hpp"

namespace orvane::hermes::client {

namespace {

// The components of a path as a list of texts: "/" for the root, "." only
// when the path begins with it, then the names (empty and "." ones left out).
std::vector<std::string_view> components(std::string_view path) {
    // The parts are views into `path`, so its text must outlive them. ".." stays an ordinary name
    // and links are not followed: "/a/../b" and "/b" differ, while "/usr//bin/" and "/usr/bin"
    // both give "/", "usr", "bin".
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) parts.push_back("/");
    else if (path == "." || path.starts_with("./")) parts.push_back(".");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (!name.empty() && name != ".") parts.push_back(name);
        start = end + 1;
    }
    return parts;
}

std::string join(std::string_view directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    if (directory.ends_with('/')) return std::string(directory) + std::string(name);
    return std::string(directory) + "/" + std::string(name);
}

std::optional<std::string> environment_bytes(const char* name) {
    // A variable set to nothing gives an empty string, not nullopt; for PATH that still yields one
    // entry, the current directory.
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to the tool counts, while a dangling link or a
    // directory named hermes does not.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

void push_unique_path(std::vector<std::string>& list, std::string path) {
    // The earlier spelling and position win, which keeps the search priority.
    for (const auto& known : list)
        if (same_path(known, path)) return;
    list.push_back(std::move(path));
}

std::vector<std::string> hermes_search_dirs(const std::optional<std::string>& path_variable,
                                            const std::optional<std::string>& home_variable) {
    std::vector<std::string> directories;
    if (path_variable) {
        std::string_view rest = *path_variable;
        for (;;) {
            const auto colon = rest.find(':');
            // Pushing before the end check keeps the last entry, and empty entries survive:
            // "/a::/b" gives "/a", "" and "/b".
            push_unique_path(directories, std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (home_variable) {
        push_unique_path(directories, join(*home_variable, ".local/bin"));
        push_unique_path(directories, join(*home_variable, "bin"));
    }
    // Homebrew on Linux (Linuxbrew) keeps its tools in its own prefix.
    for (const char* fixed : {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/opt/local/bin"})
        push_unique_path(directories, fixed);
    return directories;
}

std::vector<std::string> hermes_search_dirs() {
    return hermes_search_dirs(environment_bytes("PATH"), environment_bytes("HOME"));
}

std::string tool_path_in(std::string_view directory) { return join(directory.empty() ? "." : directory, "hermes"); }

std::string child_path_variable(const std::vector<std::string>& directories) {
    std::string joined;
    bool first = true;
    for (const auto& directory : directories) {
        // A directory from HOME may hold ":", and the child would read it as two entries.
        if (directory.find(':') != std::string::npos || !text::is_valid_utf8(directory)) continue;
        // The flag, not `joined.empty()`, decides on the separator, because an empty first
        // directory adds no text: "" and "/bin" must give ":/bin", not "/bin".
        if (!first) joined += ':';
        joined += directory;
        first = false;
    }
    return joined;
}

std::optional<std::string> resolve_hermes_executable() {
    for (const auto& directory : hermes_search_dirs()) {
        std::string candidate = tool_path_in(directory);
        if (is_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

Result<HermesCommand> hermes_command() {
    auto tool = resolve_hermes_executable();
    if (!tool) return fail(std::string(hermes_not_found_text), FailureKind::not_found);
    HermesCommand command;
    command.argv.push_back(std::move(*tool));
    // The tool and whatever it starts look in the directories it was found in.
    command.options.environment["PATH"] = child_path_variable(hermes_search_dirs());
    return command;
}

Result<process::Outcome> run_hermes_tool(const std::vector<std::string>& arguments, std::chrono::milliseconds deadline,
                                         std::stop_token stop) {
    ORVANE_TRY(command, hermes_command());
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.options.stdin_mode = process::Stream::null;
    command.options.stdout_mode = process::Stream::capture;
    command.options.stderr_mode = process::Stream::capture;
    command.options.deadline = deadline;
    command.options.stop = std::move(stop);
    return process::run(command.argv, command.options);
}

std::string tool_text(const process::Outcome& outcome) {
    std::string out = text::trimmed(text::decode_utf8_lossy(outcome.stdout_text));
    // Standard error counts only when standard output is blank, so warnings beside real output are
    // dropped.
    if (!out.empty()) return out;
    return text::trimmed(text::decode_utf8_lossy(outcome.stderr_text));
}

Result<std::string> run_hermes_command(const std::vector<std::string>& arguments, std::chrono::milliseconds deadline,
                                       std::stop_token stop) {
    auto outcome = run_hermes_tool(arguments, deadline, std::move(stop));
    if (!outcome.ok()) {
        // Passed on unchanged, so the caller still sees the kind and the install hint without a
        // prefix.
        if (outcome.error_kind() == FailureKind::not_found) return outcome.failure();
        return fail("failed to run Hermes: " + outcome.error());
    }
    std::string words = tool_text(outcome.value());
    // A silent success returns an empty string; only a failed run gets the stock sentence.
    if (outcome->success()) return words;
    if (words.empty()) return fail("Hermes command failed.");
    return fail(std::move(words));
}

}  // namespace orvane::hermes::client
